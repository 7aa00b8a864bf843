// The points against the part's model: the model (read on a worker), the
// pose that carries the measured points into its frame, the tolerance, and
// every point's deviation.  Loading, alignment and deviations run on
// workers and come back by signal; only the newest request's result is
// kept.  The window draws and lists what this holds.
#pragma once

#include <QColor>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Document.h"
#include "align.h"
#include "deviation.h"
#include "displaymesh.h"
#include "facenominal.h"
#include "summary.h"
#include "model.h"

namespace kdx::view {

namespace insp = kdx::inspect;
using Mat3 = Eigen::Matrix3d;

class Inspection : public QObject {
    Q_OBJECT
public:
    // Faces and Pairs need more than a start: the window asks for it and
    // calls alignOnFaces or alignByPairs.
    enum class Start { PartFrame, Identity, Auto, Faces, Pairs };

    explicit Inspection(Document &doc, QObject *parent = nullptr);
    ~Inspection() override; // stops and waits for the workers

    // Reads the model on a worker; the one shown stays until it is read.
    void openModel(const QString &path);
    void cancelLoad();
    bool loading() const { return load_.watcher != nullptr; }

    bool hasModel() const { return model_.has_value(); }
    const insp::Model *model() const { return model_ ? &*model_ : nullptr; }
    const QString &modelPath() const { return path_; }
    // SHA-256 of the model file as read, hex.
    const QString &checksum() const { return checksum_; }
    QString modelSummary() const;
    const DisplayMesh &displayMesh() const { return mesh_; }
    // The display mesh in the measuring frame, through the pose.
    const std::vector<Vec3> &displayVertices() const { return shown_vertices_; }
    const std::vector<Vec3> &displayNormals() const { return shown_normals_; }

    // Best fit of all points to the model from a start; `part_frame`
    // carries measured points into the part frame, which is then taken as
    // the model's.  The pose stays as it was when the fit fails.
    void align(Start start, const Eigen::Isometry3d &part_frame);
    // 3-2-1 on the model's faces (align.h): each feature's face found with
    // the pose as it is now, then optionally the best fit of all points
    // from there.  The pose stays as it was when it fails.
    struct NominalRequest;
    struct FaceFrameRequest;
    void alignOnFaces(const FaceFrameRequest &r);
    // Best fit from the point pairs of a file of lines "N x y z" (N: the
    // point's number, its line in the measurement file).
    void alignByPairs(const QString &path);
    const insp::Pose &pose() const { return pose_; }
    const std::optional<insp::PoseCov> &poseCovariance() const { return pose_cov_; }
    const QString &alignmentText() const { return alignment_text_; }
    const QString &alignmentMethod() const { return method_; }
    // A pose kept from before (the sidecar): used as it is.
    void setPose(const insp::Pose &p, const QString &method);
    bool aligning() const { return align_.watcher != nullptr; }

    void setTolerance(double t);
    double tolerance() const { return tolerance_; }
    void setTipRadius(double r);
    double tipRadius() const { return tip_radius_; }

    // The newest deviations; empty without a model or points.
    const insp::Deviations &deviations() const { return dev_; }
    // Their histogram, worst points and faces, made on the worker too.
    const DeviationSummary &summary() const { return summary_; }
    // The deviation of an entry of the document, or null.
    const insp::Deviation *deviationOf(int entry) const;
    // The entry a deviation belongs to.
    int entryOf(const insp::Deviation &d) const { return dev_entry_[d.index]; }
    bool computing() const { return dev_job_.watcher != nullptr; }
    // Green within the tolerance, red above it, blue below.
    QColor colourOf(double deviation) const;
    static QColor insideColour() { return {40, 170, 70}; }
    static QColor aboveColour() { return {215, 40, 40}; }
    static QColor belowColour() { return {40, 90, 220}; }

    // Starts the deviations over (new points, a new pose or tolerance).
    void recompute();

    // Nominals from the model's faces for fitted features (facenominal.h),
    // found on a worker.  `gather` gives the features' points when asked;
    // scheduleNominals asks soon, once for a burst of changes, and only the
    // newest request's answers come back by nominalsFound.
    struct NominalRequest {
        std::string name;
        kdx::features::Feature fitted; // measuring frame
        std::vector<Vec3> points;
    };
    struct FaceFrameRequest {
        NominalRequest primary, secondary;
        std::optional<NominalRequest> secondary_to; // the secondary is then a centre
        NominalRequest origin;
        bool then_best_fit = false;
    };
    struct NominalAnswers {
        // Why no feature has a nominal from the model (not aligned); empty
        // with no answers: there is no model.
        std::string none;
        std::vector<std::pair<std::string, insp::FaceNominal>> found; // by the feature's name
    };
    void setNominalSource(std::function<std::vector<NominalRequest>()> gather);
    void scheduleNominals();
    // Blocks until every worker has reported (tests and scripted runs).
    void waitIdle();

signals:
    void loadStarted();
    void loadProgress(double fraction);
    // ok false: `error` says why, and nothing else changed.
    void loadFinished(bool ok, const QString &error);
    // Cancelled by the user: nothing changed either.
    void loadCancelled();
    void modelChanged();
    void poseChanged();
    void alignFailed(const QString &error);
    void deviationsChanged();
    // Colours changed without new deviations (the tolerance).
    void coloursChanged();
    void busyChanged();
    void nominalsFound(std::shared_ptr<const Inspection::NominalAnswers> answers);

private:
    struct LoadResult;
    struct DevResult;
    template <typename T>
    struct Job {
        QFutureWatcher<T> *watcher = nullptr;
        std::shared_ptr<std::atomic<bool>> cancel;
        unsigned generation = 0;
    };
    template <typename T>
    void stop(Job<T> &job);
    void placeMesh();
    // The points that are not illegal, their entries, and their qualities
    // when every one has a known uncertainty (else none).
    void collectPoints(std::vector<Vec3> &pts, std::vector<kdx::points::Quality> &qualities,
                       std::vector<int> &entries) const;
    void startNominals();
    // Runs `work` on a worker with the points as they are now (and their
    // numbers); the newest request wins.
    using AlignWork = std::function<insp::Alignment(const insp::Model &, const std::vector<Vec3> &,
                                                    const std::vector<Mat3> &, const std::vector<long> &,
                                                    const insp::AlignOptions &)>;
    void startAlign(const QString &what, AlignWork work);
    QString poseUncertaintyText(const insp::Alignment &a) const;

    Document &doc_;
    std::optional<insp::Model> model_;
    QString path_, checksum_;
    DisplayMesh mesh_;
    std::vector<Vec3> shown_vertices_, shown_normals_;
    insp::Pose pose_;
    std::optional<insp::PoseCov> pose_cov_;
    QString method_ = QStringLiteral("none"), alignment_text_;
    double tolerance_ = 0.1;
    double tip_radius_ = 0;
    insp::Deviations dev_;
    DeviationSummary summary_;
    std::vector<int> dev_entry_;   // per deviation's index: the entry
    std::vector<int> entry_dev_;   // per entry: index into dev_.points, or -1
    Job<std::shared_ptr<LoadResult>> load_;
    Job<insp::Alignment> align_;
    Job<std::shared_ptr<DevResult>> dev_job_;
    static constexpr int kAgainMs = 300;
    QTimer again_;
    std::function<std::vector<NominalRequest>()> gather_;
    Job<std::shared_ptr<NominalAnswers>> nominal_job_;
    QTimer nominals_again_;
    unsigned model_serial_ = 0;
    // What the last nominals were found for: asked again only when it changes.
    std::vector<double> nominal_key_;
    std::string nominal_names_;
};

} // namespace kdx::view
