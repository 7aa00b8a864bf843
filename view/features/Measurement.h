// The measuring program on top of the points: the features the user fits
// and constructs, their tolerances and verdicts, the part frame, and their
// sidecar file beside the measurement file.  Features follow the file:
// those defined on point numbers refit as the points arrive or change.
//
// For exports and the report: features() holds every feature with its
// name, result (in the measuring frame), tolerance and, through
// FeatureSet::judge, its verdict; frame() is the frame everything is shown
// in (frame().name says which); partFrame() the part frame when one is set.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "Document.h"
#include "featureset.h"
#include "namedfeature.h"
#include "sidecar.h"

namespace kdx::view {

// The feature model's vocabulary, as the window speaks it.
namespace fx = kdx::features;
namespace sidecar = kdx::features::sidecar;
using kdx::features::AlignmentDef;
using kdx::features::Construct;
using kdx::features::FeatureDef;
using kdx::features::FeatureSet;
using kdx::features::Measured;
using kdx::features::ModelNominal;
using kdx::features::NamedFeature;
using kdx::features::NamedRelation;
using kdx::features::NominalPoint;
using kdx::features::NumberRange;
using kdx::features::Relation;
using kdx::features::Residual;
using kdx::features::format_ranges;
using kdx::features::format_tolerance;
using kdx::features::parse_ranges;
using kdx::features::parse_tolerance;
using kdx::features::points_of;
using kdx::features::ToleranceSpec;

class Session;
class ViewPrompts;

class Measurement : public QObject {
    Q_OBJECT
public:
    // A plane's minimum zone as the two planes that bound it: the points p
    // with lo <= normal.p <= hi.  Points that arrive within it leave the
    // zone as it is (the zone of more points is never narrower, and this
    // one still holds them all), so none is computed for them.
    struct Band {
        fx::Vec3 normal = fx::Vec3::UnitZ();
        double lo = 0, hi = 0;
        bool holds(const fx::Vec3 &p) const {
            const double h = normal.dot(p);
            return h >= lo && h <= hi;
        }
        // The band of a zone `width` wide across `normal` over its points,
        // drawn in by kSlack on each side so that rounding never lets a
        // point outside the zone pass; none when the planes through the
        // outermost points are wider than the zone by more than kSlack.
        static std::optional<Band> of(const fx::Vec3 &normal, double width, std::span<const fx::Vec3> pts);
        static constexpr double kSlack = 1e-9; // mm
    };

    Measurement(Document &doc, Session &session, ViewPrompts &prompts, QWidget *dialog_parent);

    const FeatureSet &features() const { return set_; }
    const Document &document() const { return doc_; }
    // The frame the table, the views and the features are shown in.
    const kdx::features::Frame &frame() const { return set_.shown_frame(); }
    // The part frame, when an alignment gave one (even while not shown).
    const kdx::features::Alignment &partFrame() const { return set_.aligned(); }
    // "measuring frame", or "part frame (3-2-1: …)".
    QString frameTitle() const;

    // Fits a feature of `kind` to the selected points; false, with the
    // reason through the prompts, when nothing was added.  A large
    // selection is fitted on a worker: the feature is added at once, and
    // taken away again, with the reason, if its points give no element.
    bool fitSelection(kdx::features::Kind kind);
    bool construct(Construct c, int a, int b);
    void remove(int i);
    bool rename(int i, const QString &name);
    // Point numbers of a fitted feature, "20-35,40": they may be still to come.
    bool setPoints(int i, const QString &ranges);
    // Nominal (empty: none) and tolerance text (empty: none).
    bool setNominal(int i, const QString &text);
    bool setTolerance(int i, const QString &text);
    bool align321(const QString &primary, const QString &secondary, const QString &secondary_to,
                  const QString &origin, bool flip_z, bool flip_x);
    // Best fit to the nominal points of a CSV file (name,x,y,z).
    bool alignBestFit(const QString &csv_file);
    void clearAlignment();
    void showPartFrame(bool on);
    // Nominals from the part's model, by feature name, or why a feature
    // has none; features not named get none.  Not saved: they follow the
    // model and its alignment.
    struct FromModel {
        std::string name;
        std::optional<ModelNominal> nominal;
        std::string why;
    };
    void setModelNominals(const std::vector<FromModel> &found);

    // Which features the table has selected (drawn highlighted).
    const std::vector<int> &selected() const { return selected_; }
    void setSelected(std::vector<int> rows);

    // The sidecar: where, and whether it is written on every change.
    QString sidecarPath() const;
    // Empty while the definitions are saved; else why not (a refused file).
    const QString &sidecarProblem() const { return sidecar_problem_; }
    // The features file was refused and is kept as it is until the user
    // chooses to save over it (saveOverRefusedSidecar).
    bool sidecarLocked() const { return sidecar_locked_; }
    // Writes the definitions over a sidecar that was refused, keeping its
    // old bytes as .bak; from then on every change is saved again.
    bool saveOverRefusedSidecar();
    // Refits every feature, as after a definition changed: at once, but
    // those on more than the inline fit limit's points on a worker, which
    // have no result until it answers (Measured::fitting; so have the
    // constructions on them, and a part frame they set up).  The minimum
    // zones follow from the worker.
    void refitNow();
    // The refit that arriving lines scheduled, at once (for the tests).
    void refitPending();

    // Minimum zones of more points than this are computed on a worker;
    // meanwhile the least-squares result is shown with the zone of earlier
    // points, if any.
    void setInlineZoneLimit(std::size_t points) { inline_zone_limit_ = points; }
    // Features on more lines than this are fitted on a worker: as lines
    // arrive, the earlier result shown meanwhile; when everything is
    // refitted, none.
    void setInlineFitLimit(std::size_t points) { inline_fit_limit_ = points; }
    // How often feature i's points changed, and of which of those changes
    // the zone shown is (equal: the zone is of the points shown).
    std::pair<quint64, quint64> zoneGenerations(int i) const {
        if (i < 0 || std::size_t(i) >= slots_.size()) return {0, 0};
        return {slots_[std::size_t(i)].gen, slots_[std::size_t(i)].shown_gen};
    }
    // Fits running on workers, also those no longer wanted.
    int zonesRunning() const;
    // How many fits were started on workers (for the tests: lines arriving
    // while one runs start one more, not one each).
    quint64 zonesStarted() const { return started_; }
    // How many minimum zones were computed, at once or by workers whose
    // answer was taken in; points that arrive within the zone shown need none.
    quint64 zonesComputed() const { return computed_; }
    // Waits for every worker and takes in what it gives, until none runs
    // (for the tests: the window's own loop does this as it goes).
    void settle();
    // Waits for every worker (closing, or another file).
    void waitForZones();
    ~Measurement() override;

signals:
    // The features or their results changed (rows may come and go).
    void changed();
    // A minimum zone came from the worker and is shown, or the one shown
    // was found to hold the newest points.
    void zoneShown(int feature);
    // The frame shown changed: coordinates everywhere change.
    void frameChanged();
    void selectedChanged();
    void sidecarStatusChanged();
    // Nominals from the model came: verdicts may change, nothing else.
    void nominalsChanged();

private:
    void fileChanged(const QString &path);
    void scheduleRefit();
    void scheduleLines(long first, long last);
    // `settled`: a feature whose whole result came from a worker.
    void refitDone(const std::vector<int> &refitted, int settled = -1);
    void zones(const std::vector<int> &refitted);
    struct Done;
    class Gathered;
    // The minimum zone of feature i's newest points on a worker, and their
    // least-squares fit too when the one shown is of earlier points.
    void startZone(int i);
    // The whole fit of feature i (the form's noise) on a worker, once the
    // least-squares result and zone shown are of its newest points.
    void startNoise(int i);
    void maybeNoise(int i);
    void zoneFinished(int i, const std::shared_ptr<const Done> &done);
    void noiseFinished(int i, const std::shared_ptr<const Done> &done);
    // Feature i's points as they are now, without copying them.
    Gathered &gathered(int i);
    void newEpoch();
    void edited(); // a definition changed: refit and save
    void save();
    sidecar::Data toSidecar() const;
    void fromSidecar(const sidecar::Data &d);
    void error(const QString &title, const QString &text);

    Document &doc_;
    Session &session_;
    ViewPrompts &prompts_;
    QWidget *parent_;
    FeatureSet set_;
    std::vector<int> selected_;
    QString file_;
    bool sidecar_locked_ = false;
    QString sidecar_problem_;
    QTimer refit_timer_;
    bool was_part_ = false;
    // What the scheduled refit covers: everything, or lines first..last.
    bool refit_all_ = false;
    long lines_first_ = 0, lines_last_ = -1;

    // One slot per feature.  `gen` counts the changes of its points; each
    // result says which change it is of, and one is shown only when newer
    // than the one shown.  One zone and one whole fit per feature run at a
    // time: points that arrive meanwhile wait for it to end, and the next
    // one starts from the newest.  `epoch` changes when the definitions or
    // the file change: results of an older epoch are dropped.
    struct ZoneSlot {
        quint64 gen = 0, shown_gen = 0;
        quint64 fit_gen = 0;  // the change whose least-squares result is shown
        quint64 full_gen = 0; // the change whose whole fit (zone and form's noise) is shown
        quint64 floor = 0;    // results of earlier changes are of other points: never shown
        std::optional<double> shown;
        bool zone_running = false, noise_running = false;
        std::stop_source noise_stop; // the whole fit under way, no longer wanted once the points change
        std::shared_ptr<Gathered> points; // none: read anew when needed
        // The zone shown as a band over the first band_points of the
        // reading `band_serial` of the points, whose change band_gen is.
        std::optional<Band> band;
        quint64 band_serial = 0, band_gen = 0;
        std::size_t band_points = 0;
    };
    // Whether feature i's points that arrived since its zone was shown all
    // lie within it: the zone shown is then of its newest points too.
    bool zoneHolds(int i);
    // The zone shown is of feature i's newest points: `announce` the
    // verdict it may decide (changed()), unless the caller does.
    void zoneHeld(int i, bool announce = true);
    void takeBand(ZoneSlot &z, const Done &d);
    std::vector<ZoneSlot> slots_;
    quint64 started_ = 0;
    quint64 computed_ = 0;
    quint64 epoch_ = 0;
    // The exact zone of even a hundred points can take tens of
    // milliseconds (points on a grid in one plane are its worst case), so
    // only a handful is worked out on the window's thread.
    std::size_t inline_zone_limit_ = 8;
    std::size_t inline_fit_limit_ = 5000;
    // The feature added from a large selection whose first fit, on a
    // worker, decides whether it stays.
    std::string adding_;
    // Takes feature i away when it is that one and its fit failed.
    bool dropFailedAddition(int i);
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

} // namespace kdx::view
