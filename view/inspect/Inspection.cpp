/*
 * Keeps the comparison of the measured points with the model up to date as the model, the pose,
 * the points or the settings change. Loading, alignment, deviations and nominals each have a Job:
 * the object's thread copies the inputs, a worker computes, and a finished handler back on the
 * object's thread stores the result and emits the signals. A new model or pose moves the display
 * mesh into the measuring frame and then calls recompute(). Starting a job first calls stop() on
 * its predecessor, whose future waits in orphans() until it ends.
 */
#include "Inspection.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kdx::view {

// Filled on the worker and passed by shared pointer, so the finished handler can move the model
// and mesh out without copying them.
struct Inspection::LoadResult {
    insp::Loaded loaded;
    DisplayMesh mesh;
    QString checksum;
};

// `entries` is filled before the worker starts, the rest by the worker. A deviation's index points
// into `entries`, which gives the document's entry.
struct Inspection::DevResult {
    insp::Deviations d;
    DeviationSummary summary;
    std::vector<int> entries;
};

namespace {

// Triangles the views draw at most; see DisplayMesh.
constexpr std::size_t kDisplayTriangles = 40000;

// A burst of refits and deviations asks for the nominals once.
constexpr int kNominalsMs = 100;

// Gives an empty string when the file cannot be opened or read; openModel() still accepts the
// model then.
QString sha256_of(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f)) return {};
    return QString::fromLatin1(h.result().toHex());
}

// Futures of jobs that were superseded: they stop soon; the destructor
// waits for them.
std::vector<QFuture<void>> &orphans() {
    // One list for the whole process, without a lock: stop(), release() and the destructor have to
    // run on the same thread.
    static std::vector<QFuture<void>> o;
    return o;
}

// The points' covariances from count rounding, as it reaches each of them.
std::vector<Mat3> covariances(const std::vector<kdx::points::Quality> &qualities) {
    // No qualities give no covariances; an empty list is how "uncertainty unknown" reaches the
    // fits.
    std::vector<Mat3> out;
    out.reserve(qualities.size());
    for (const kdx::points::Quality &q : qualities) out.push_back(q.covariance());
    return out;
}

// A model that is no longer shown is freed on a worker: a million
// triangles and their search trees take tens of milliseconds to free.
void release(std::optional<insp::Model> old) {
    if (!old) return;
    // The lambda is mutable because the captured optional would otherwise be const and could not
    // be reset. The future is kept so that the destructor waits for this job too.
    orphans().push_back(QtConcurrent::run([m = std::move(old)]() mutable { m.reset(); }));
}

} // namespace

Inspection::Inspection(Document &doc, QObject *parent) : QObject(parent), doc_(doc) {
    // New lines while following a file: the deviations again, at most a
    // few times a second.
    again_.setSingleShot(true);
    again_.setInterval(kAgainMs);
    connect(&again_, &QTimer::timeout, this, &Inspection::recompute);
    nominals_again_.setSingleShot(true);
    nominals_again_.setInterval(kNominalsMs);
    connect(&nominals_again_, &QTimer::timeout, this, &Inspection::startNominals);
    connect(&doc_, &Document::appended, this, [this] {
        // A running timer is left alone. Restarting it on lines that come every 100 ms would put
        // off the 300 ms timeout for as long as they keep coming.
        if (model_ && !again_.isActive()) again_.start();
    });
    connect(&doc_, &Document::reset, this, [this] {
        // Other points: the old deviations belong to none of them.
        dev_ = {};
        summary_ = {};
        dev_entry_.clear();
        entry_dev_.clear();
        // Sent before recompute(), which returns silently without a model and otherwise reports
        // only when the worker is done; listeners drop the old values at once.
        emit deviationsChanged();
        recompute();
    });
}

Inspection::~Inspection() {
    // The four jobs are told to cancel before the first wait, so they wind down side by side
    // instead of one after another.
    stop(load_);
    stop(align_);
    stop(dev_job_);
    stop(nominal_job_);
    for (QFuture<void> &f : orphans()) f.waitForFinished();
    orphans().clear();
}

// Cancels a job and forgets it without blocking. A null watcher is what "idle" means to loading(),
// aligning(), computing() and waitIdle(). busyChanged is left to the callers.
template <typename T>
void Inspection::stop(Job<T> &job) {
    if (!job.watcher) return;
    if (job.cancel) job.cancel->store(true);
    // Once disconnected, the finished handler cannot run for this job, even if its result is
    // already there.
    job.watcher->disconnect(this);
    // Deleting the watcher does not end the worker's function, so its future is kept here for the
    // destructor.
    orphans().push_back(QFuture<void>(job.watcher->future()));
    job.watcher->deleteLater();
    job.watcher = nullptr;
    // Finished futures are dropped here, or the list would grow with each superseded job.
    std::erase_if(orphans(), [](const QFuture<void> &f) { return f.isFinished(); });
}

void Inspection::openModel(const QString &path) {
    stop(load_);
    load_.cancel = std::make_shared<std::atomic<bool>>(false);
    // The handler keeps this number and ignores its result if a newer load has begun since.
    const unsigned gen = ++load_.generation;
    const std::string file = QFile::encodeName(path).toStdString();
    auto cancel = load_.cancel;
    // Progress from the worker, a step of a hundredth at a time.
    auto last = std::make_shared<std::atomic<int>>(-1);
    // The destructor waits for the worker: `this` outlives it, and what is
    // posted to it after it is gone is dropped.
    Inspection *self = this;
    // Runs on the worker. 0.421 and 0.429 both give step 42, so the second is dropped; starting
    // from -1 lets step 0 through. The queued call emits the signal on the object's thread.
    auto report = [self, last](double f) {
        const int step = static_cast<int>(f * 100);
        if (step == last->exchange(step)) return;
        QMetaObject::invokeMethod(self, [self, f] { emit self->loadProgress(f); }, Qt::QueuedConnection);
    };
    load_.watcher = new QFutureWatcher<std::shared_ptr<LoadResult>>(this);
    connect(load_.watcher, &QFutureWatcherBase::finished, this, [this, gen, path] {
        if (gen != load_.generation || !load_.watcher) return;
        const std::shared_ptr<LoadResult> r = load_.watcher->result();
        load_.watcher->deleteLater();
        load_.watcher = nullptr;
        emit busyChanged();
        // Tested before the missing model: a cancelled load has no model either and would
        // otherwise be reported as a failure.
        if (r->loaded.cancelled) {
            emit loadCancelled();
            return;
        }
        if (!r->loaded.model) {
            emit loadFinished(false, QString::fromStdString(r->loaded.error));
            return;
        }
        // The pose, its method and the tolerance are kept; only what was computed from the old
        // model is replaced or cleared below.
        release(std::exchange(model_, std::move(r->loaded.model)));
        // The serial goes into the key of startNominals(), so a new model is asked even if the
        // pose and the features are the same.
        ++model_serial_;
        path_ = QFileInfo(path).absoluteFilePath();
        checksum_ = r->checksum;
        mesh_ = std::move(r->mesh);
        dev_ = {};
        summary_ = {};
        dev_entry_.clear();
        entry_dev_.clear();
        placeMesh();
        emit modelChanged();
        emit loadFinished(true, {});
        recompute();
    });
    // The future is set after the handler is connected, so that a very quick job's finished signal
    // is not missed.
    load_.watcher->setFuture(QtConcurrent::run([file, path, cancel, report] {
        auto r = std::make_shared<LoadResult>();
        insp::LoadOptions opt;
        // A raw pointer into the flag: the lambda's own `cancel` keeps it alive after a later
        // openModel() has replaced load_.cancel.
        opt.progress.cancel = cancel.get();
        opt.progress.report = report;
        r->loaded = insp::load_model(file, opt);
        if (r->loaded.model && !cancel->load()) {
            r->checksum = sha256_of(path);
            r->mesh = display_mesh(r->loaded.model->triangulation(), kDisplayTriangles);
        }
        // Asked again because the cancel may have come during the checksum or the display mesh.
        if (cancel->load()) {
            r->loaded.model.reset();
            r->loaded.cancelled = true;
        }
        return r;
    }));
    emit loadStarted();
    emit busyChanged();
}

void Inspection::cancelLoad() {
    if (!load_.watcher) return;
    // stop() cuts off the finished handler, so the signals it would have sent are emitted here.
    stop(load_);
    ++load_.generation;
    emit busyChanged();
    emit loadCancelled();
}

QString Inspection::modelSummary() const {
    if (!model_) return tr("No model. File ▸ Open model…");
    const insp::Model &m = *model_;
    // Both strings go into one arg() call, so a file name that contains "%2" is not itself filled
    // in.
    QString s = tr("%1 — %2, %n face(s), ", nullptr, static_cast<int>(m.faces().size()))
                    .arg(QFileInfo(path_).fileName(), QString::fromLatin1(insp::format_name(m.format())));
    s += tr("%1 triangles").arg(m.triangulation().triangles.size());
    if (mesh_.simplified()) s += tr(" (%1 drawn)").arg(mesh_.triangles.size());
    s += tr(", unit %1%2").arg(QString::fromStdString(m.unit()), m.unit_assumed() ? tr(" (assumed)") : QString());
    return s;
}

// The pose carries a measured p to m = R p + t, so the mesh goes back by p = Rᵀ (m - t). With R
// the identity and t = (10, 0, 0), a vertex at (12, 0, 0) is shown at (2, 0, 0). Normals only
// turn. mesh_ itself stays in the model's frame, so repeated poses add up no rounding.
void Inspection::placeMesh() {
    const Mat3 back = pose_.rotation.transpose();
    shown_vertices_.resize(mesh_.vertices.size());
    for (std::size_t i = 0; i < mesh_.vertices.size(); ++i)
        shown_vertices_[i] = back * (mesh_.vertices[i] - pose_.translation);
    shown_normals_.resize(mesh_.normals.size());
    for (std::size_t i = 0; i < mesh_.normals.size(); ++i) shown_normals_[i] = back * mesh_.normals[i];
}

void Inspection::collectPoints(std::vector<Vec3> &pts, std::vector<kdx::points::Quality> &qualities,
                               std::vector<int> &entries) const {
    // A hundred thousand points and more: copied as they are, in one
    // allocation each; their covariances are worked out on the worker.
    const auto &es = doc_.set.entries();
    pts.reserve(es.size());
    entries.reserve(es.size());
    bool known = true;
    for (std::size_t i = 0; i < es.size(); ++i) {
        // Positions in `pts` and in the document part here: with entry 1 of four illegal,
        // `entries` is {0, 2, 3} and point 1 is entry 2.
        if (es[i].illegal) continue;
        pts.push_back(es[i].p);
        entries.push_back(static_cast<int>(i));
        known = known && es[i].q.known && std::isfinite(es[i].q.radius95);
    }
    // Covariances for all points or none: a point without one has no
    // known uncertainty, and neither has the fit through it.
    if (known) {
        qualities.reserve(entries.size());
        for (const int e : entries) qualities.push_back(es[std::size_t(e)].q);
    }
}

void Inspection::align(Start start, const Eigen::Isometry3d &part_frame) {
    if (start == Start::Faces || start == Start::Pairs) return;
    insp::Pose from;
    // Only PartFrame fills `from`; the measuring frame's start keeps the default Pose, and Auto
    // does not use it.
    if (start == Start::PartFrame) {
        from.rotation = part_frame.linear();
        from.translation = part_frame.translation();
    }
    const QString what = start == Start::Auto        ? tr("Automatic alignment")
                         : start == Start::PartFrame ? tr("Best fit from the part frame")
                                                     : tr("Best fit from the measuring frame");
    startAlign(what, [from, start](const insp::Model &model, const std::vector<Vec3> &pts, const std::vector<Mat3> &covs,
                                   const std::vector<long> &, const insp::AlignOptions &o) {
        return start == Start::Auto ? insp::auto_align(model, pts, covs, o) : insp::best_fit(model, pts, covs, from, o);
    });
}

void Inspection::alignOnFaces(const FaceFrameRequest &r) {
    auto face = [](const NominalRequest &n) { return insp::FaceFeature{n.name, n.fitted, n.points}; };
    insp::FaceFeatures f{face(r.primary), face(r.secondary), std::nullopt, face(r.origin)};
    if (r.secondary_to) f.secondary_to = face(*r.secondary_to);
    const QString what = r.then_best_fit ? tr("3-2-1 on the model's faces, then best fit")
                                         : tr("3-2-1 on the model's faces");
    // The pose and its covariance are copied as they are now, since they are where the search for
    // the faces begins; the worker does not touch the members.
    startAlign(what, [f = std::move(f), at = pose_, at_cov = pose_cov_, then = r.then_best_fit](
                         const insp::Model &model, const std::vector<Vec3> &pts, const std::vector<Mat3> &covs,
                         const std::vector<long> &, const insp::AlignOptions &o) {
        insp::FaceNominalOptions no;
        no.tip_radius = o.tip_radius;
        no.progress.cancel = o.progress.cancel;
        insp::Alignment a = insp::align_321_on_model(model, at, at_cov, f, no);
        // A failed 3-2-1 is returned as it is, with its own error. If the best fit after it fails,
        // the pose from before both steps stays.
        if (!a.ok || !then) return a;
        insp::Alignment b = insp::best_fit(model, pts, covs, a.pose, o);
        // This name differs from "3-2-1 faces", so startAlign()'s handler describes the result by
        // its residual and not by its features.
        b.method = "3-2-1 faces + best-fit";
        return b;
    });
}

void Inspection::alignByPairs(const QString &path) {
    const std::string file = QFile::encodeName(path).toStdString();
    startAlign(tr("Best fit from point pairs"),
               [file](const insp::Model &model, const std::vector<Vec3> &pts, const std::vector<Mat3> &covs,
                      const std::vector<long> &numbers, const insp::AlignOptions &o) {
                   // The numbers ascend: the points are in the file's order.
                   auto index_of = [&numbers](long n) -> std::optional<std::size_t> {
                       // With the numbers 3, 5, 8, looking for 5 gives index 1; looking for 6
                       // stops at 8, which differs, so there is none. An illegal point's number is
                       // not in the list and is not found either.
                       const auto it = std::lower_bound(numbers.begin(), numbers.end(), n);
                       if (it == numbers.end() || *it != n) return std::nullopt;
                       return static_cast<std::size_t>(it - numbers.begin());
                   };
                   std::vector<insp::PointPair> pairs;
                   insp::Alignment a;
                   a.method = "best-fit";
                   if (!insp::read_pairs(file, index_of, pairs, a.error)) return a;
                   return insp::best_fit_from_pairs(model, pts, covs, pairs, o);
               });
}

QString Inspection::poseUncertaintyText(const insp::Alignment &a) const {
    // Without a covariance the alignment's first note that mentions the uncertainty serves as the
    // explanation.
    if (!a.cov) {
        for (const std::string &n : a.notes)
            if (n.find("uncertainty") != std::string::npos) return QString::fromStdString(n);
        return tr("the pose's uncertainty is not known");
    }
    // How far the pose's uncertainty moves the model's corners, at most,
    // along any one direction.
    const auto &v = model_->triangulation().vertices;
    // The box starts inside out, so the first vertex sets both ends.
    Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
    for (const Vec3 &p : v) {
        lo = lo.cwiseMin(p);
        hi = hi.cwiseMax(p);
    }
    double most = 0;
    // The bits of c choose the corner: c = 5 is high x, low y, high z. Corners of the bounding box
    // are enough, because the variance along a direction is a convex function of the position and
    // so is largest at a corner.
    for (int c = 0; c < 8 && !v.empty(); ++c) {
        const Vec3 y((c & 1) ? hi.x() : lo.x(), (c & 2) ? hi.y() : lo.y(), (c & 4) ? hi.z() : lo.z());
        Eigen::Matrix<double, 3, 6> j;
        // A small turn w and shift t move y by w x y + t.
        j.leftCols<3>() << 0, y.z(), -y.y(), -y.z(), 0, y.x(), y.y(), -y.x(), 0;
        // The turn takes the first three columns and the shift the last three; the covariance has
        // to be in the same order.
        j.rightCols<3>() = Mat3::Identity();
        const Mat3 c3 = j * *a.cov * j.transpose();
        // The largest eigenvalue of a point's 3x3 covariance is its variance along the worst
        // direction. A variance of 0.0001 mm² gives a deviation of 0.01 mm, which is then
        // multiplied by kK95.
        most = std::max(most, Eigen::SelfAdjointEigenSolver<Mat3>(c3).eigenvalues().maxCoeff());
    }
    return tr("its uncertainty moves the model's corners by at most ±%1 mm (95%, in any one direction)")
        .arg(formatMm(kdx::features::kK95 * std::sqrt(std::max(most, 0.0)), 4));
}

// Shared by the three ways to align: it copies the points, runs `work` on them and takes over the
// pose only on success. Without a model it does nothing and emits nothing.
void Inspection::startAlign(const QString &what, AlignWork work) {
    if (!model_) return;
    stop(align_);
    std::vector<Vec3> pts;
    std::vector<kdx::points::Quality> qualities;
    std::vector<int> entries;
    collectPoints(pts, qualities, entries);
    std::vector<long> numbers;
    numbers.reserve(entries.size());
    // Parallel to `pts`: numbers[k] belongs to point k, which is what lets alignByPairs() turn a
    // number into an index.
    for (const int e : entries) numbers.push_back(doc_.set.entries()[std::size_t(e)].number);
    align_.cancel = std::make_shared<std::atomic<bool>>(false);
    const unsigned gen = ++align_.generation;
    align_.watcher = new QFutureWatcher<insp::Alignment>(this);
    connect(align_.watcher, &QFutureWatcherBase::finished, this, [this, gen, what] {
        if (gen != align_.generation || !align_.watcher) return;
        const insp::Alignment a = align_.watcher->result();
        align_.watcher->deleteLater();
        align_.watcher = nullptr;
        emit busyChanged();
        if (!a.ok) {
            emit alignFailed(a.cancelled ? tr("The alignment was cancelled.")
                                         : tr("%1 failed: %2").arg(what, QString::fromStdString(a.error)));
            return;
        }
        // The covariance is replaced together with the pose, even by none, so that it does not
        // describe an earlier pose.
        pose_ = a.pose;
        pose_cov_ = a.cov;
        method_ = QString::fromStdString(a.method);
        if (a.method == "3-2-1 faces")
            alignment_text_ = tr("%1 (%2 points in its features); %3")
                                  .arg(what)
                                  .arg(a.points)
                                  .arg(poseUncertaintyText(a));
        else
            alignment_text_ = tr("%1: residual RMS %2 mm over %3 points").arg(what, formatMm(a.rms, 4)).arg(a.points);
        if (a.runner_up_rms)
            alignment_text_ += tr("; the next best pose leaves %1 mm").arg(formatMm(*a.runner_up_rms, 4));
        placeMesh();
        emit poseChanged();
        recompute();
    });
    // The worker gets its own copy, because model_ may be replaced or released while it runs.
    const insp::Model model = *model_;
    auto cancel = align_.cancel;
    const double tip = tip_radius_;
    align_.watcher->setFuture(QtConcurrent::run([model, pts = std::move(pts), qualities = std::move(qualities),
                                                 numbers = std::move(numbers), cancel, tip, work = std::move(work)] {
        const std::vector<Mat3> covs = covariances(qualities);
        insp::AlignOptions o;
        o.tip_radius = tip;
        o.progress.cancel = cancel.get();
        // Checked once for all kinds of alignment, so `work` is not called without points.
        if (pts.empty()) {
            insp::Alignment a;
            a.error = "there are no points";
            return a;
        }
        return work(model, pts, covs, numbers, o);
    }));
    emit busyChanged();
}

// One job's handler can start another, as an alignment starts the deviations, so this goes round
// until no watcher and no timer is left.
void Inspection::waitIdle() {
    QCoreApplication::sendPostedEvents();
    while (load_.watcher || align_.watcher || dev_job_.watcher || nominal_job_.watcher || again_.isActive() ||
           nominals_again_.isActive()) {
        // A pending timer is not waited for: it is stopped and its work started at once.
        if (again_.isActive()) {
            again_.stop();
            recompute();
        }
        // Nominals are held back while deviations are being computed; a later round starts them.
        if (nominals_again_.isActive() && !dev_job_.watcher) {
            nominals_again_.stop();
            startNominals();
        }
        if (load_.watcher) load_.watcher->waitForFinished();
        if (align_.watcher) align_.watcher->waitForFinished();
        if (dev_job_.watcher) dev_job_.watcher->waitForFinished();
        if (nominal_job_.watcher) nominal_job_.watcher->waitForFinished();
        // Waiting ends the computation but runs no handler. The handlers run when these events are
        // delivered, and they clear the watchers that the loop tests.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

void Inspection::setPose(const insp::Pose &p, const QString &method) {
    pose_ = p;
    // Only the pose is handed in, so its uncertainty is unknown from here on.
    pose_cov_.reset();
    method_ = method;
    alignment_text_ = tr("Pose kept from before (%1)").arg(method);
    placeMesh();
    emit poseChanged();
    recompute();
}

void Inspection::setTolerance(double t) {
    // Setting the same value again starts no new computation.
    if (t == tolerance_) return;
    tolerance_ = t;
    // colourOf() uses the new tolerance at once, while the verdicts have to wait for the worker.
    emit coloursChanged();
    recompute(); // the verdicts
}

void Inspection::setTipRadius(double r) {
    if (r == tip_radius_) return;
    tip_radius_ = r;
    recompute();
}

// Null for an entry out of range, for one appended since the last result and for one without a
// deviation, such as an illegal point. The pointer goes stale when the next result or a reset
// replaces dev_.
const insp::Deviation *Inspection::deviationOf(int entry) const {
    if (entry < 0 || std::size_t(entry) >= entry_dev_.size() || entry_dev_[entry] < 0) return nullptr;
    return &dev_.points[std::size_t(entry_dev_[entry])];
}

// The limits count as inside: at a tolerance of 0.1, both 0.1 and -0.1 are green.
QColor Inspection::colourOf(double d) const {
    if (d > tolerance_) return aboveColour();
    if (d < -tolerance_) return belowColour();
    return insideColour();
}

// Replaces a computation still running. The old deviations stay readable until the new ones
// arrive, and without a model nothing happens.
void Inspection::recompute() {
    if (!model_) return;
    stop(dev_job_);
    auto job = std::make_shared<DevResult>();
    std::vector<Vec3> pts;
    std::vector<kdx::points::Quality> qualities;
    collectPoints(pts, qualities, job->entries);
    dev_job_.cancel = std::make_shared<std::atomic<bool>>(false);
    const unsigned gen = ++dev_job_.generation;
    dev_job_.watcher = new QFutureWatcher<std::shared_ptr<DevResult>>(this);
    connect(dev_job_.watcher, &QFutureWatcherBase::finished, this, [this, gen] {
        if (gen != dev_job_.generation || !dev_job_.watcher) return;
        std::shared_ptr<DevResult> r = dev_job_.watcher->result();
        dev_job_.watcher->deleteLater();
        dev_job_.watcher = nullptr;
        if (r->d.cancelled) return;
        dev_ = std::move(r->d);
        summary_ = std::move(r->summary);
        dev_entry_ = std::move(r->entries);
        // Sized by the document as it is now: entries appended while the worker ran get -1 until
        // the next run.
        entry_dev_.assign(doc_.set.entries().size(), -1);
        for (std::size_t k = 0; k < dev_.points.size(); ++k) {
            // Goes from the deviation to its point and on to the entry. With entry 1 illegal, a
            // deviation of index 1 belongs to entry 2, so entry_dev_[2] becomes k.
            const int e = dev_entry_[dev_.points[k].index];
            if (std::size_t(e) < entry_dev_.size()) entry_dev_[std::size_t(e)] = static_cast<int>(k);
        }
        emit busyChanged();
        emit deviationsChanged();
    });
    insp::DeviationOptions o;
    o.tip_radius = tip_radius_;
    o.tolerance = tolerance_;
    o.progress.cancel = dev_job_.cancel.get();
    const insp::Model model = *model_;
    const insp::Pose pose = pose_;
    const std::optional<insp::PoseCov> pose_cov = pose_cov_;
    auto cancel = dev_job_.cancel;
    dev_job_.watcher->setFuture(QtConcurrent::run([model, pts = std::move(pts), qualities = std::move(qualities), pose,
                                                   pose_cov, o, cancel, job] {
        job->d = insp::deviations(model, pts, covariances(qualities), pose, pose_cov, o);
        // The tolerance was set above, so the optional holds a value here.
        if (!job->d.cancelled) job->summary = summarise(job->d, *o.tolerance);
        return job;
    }));
    emit busyChanged();
}

void Inspection::setNominalSource(std::function<std::vector<NominalRequest>()> gather) {
    gather_ = std::move(gather);
    scheduleNominals();
}

void Inspection::scheduleNominals() {
    // Like again_, a running timer is not restarted, so a steady stream of changes cannot put the
    // request off. Without a source nothing is scheduled.
    if (gather_ && !nominals_again_.isActive()) nominals_again_.start();
}

void Inspection::startNominals() {
    if (!gather_) return;
    auto answers = std::make_shared<NominalAnswers>();
    // "none" is the method until an alignment succeeds or setPose() gives another.
    if (!model_ || method_ == QStringLiteral("none")) {
        // Nothing to find: what was found before goes.
        stop(nominal_job_);
        ++nominal_job_.generation;
        // With the key cleared, the next real request is not mistaken for a repeat, although
        // listeners have just been told to drop their nominals.
        nominal_key_.clear();
        nominal_names_.clear();
        if (model_) answers->none = "the points are not aligned to the model: align them in the Deviations panel";
        emit nominalsFound(answers);
        return;
    }
    // Called on this object's thread, so only the finished copies go to the worker.
    std::vector<NominalRequest> reqs = gather_();
    // What the answers depend on; the same again is not asked again.
    // (The tolerance is the answers' general one.)
    std::vector<double> key = {double(model_serial_), tip_radius_, tolerance_, pose_cov_ ? 1.0 : 0.0};
    key.insert(key.end(), pose_.rotation.data(), pose_.rotation.data() + 9);
    key.insert(key.end(), pose_.translation.data(), pose_.translation.data() + 3);
    std::string names;
    for (const NominalRequest &r : reqs) {
        const kdx::features::Feature &f = r.fitted;
        // The line break keeps the names apart: "ab", "c" and "a", "bc" would otherwise give the
        // same text.
        names += r.name + '\n';
        // Of the points only their number goes in; the fitted values stand for the rest.
        key.insert(key.end(), {double(f.kind), double(r.points.size()), f.point.x(), f.point.y(), f.point.z(),
                               f.direction.x(), f.direction.y(), f.direction.z(), f.radius, f.half_angle});
    }
    // Returns before stop(), so a repeat leaves the running job alone. The key is stored when a
    // job starts, not when it ends.
    if (key == nominal_key_ && names == nominal_names_) return;
    nominal_key_ = std::move(key);
    nominal_names_ = std::move(names);
    stop(nominal_job_);
    nominal_job_.cancel = std::make_shared<std::atomic<bool>>(false);
    const unsigned gen = ++nominal_job_.generation;
    nominal_job_.watcher = new QFutureWatcher<std::shared_ptr<NominalAnswers>>(this);
    connect(nominal_job_.watcher, &QFutureWatcherBase::finished, this, [this, gen] {
        if (gen != nominal_job_.generation || !nominal_job_.watcher) return;
        const std::shared_ptr<NominalAnswers> r = nominal_job_.watcher->result();
        nominal_job_.watcher->deleteLater();
        nominal_job_.watcher = nullptr;
        emit nominalsFound(r);
    });
    insp::FaceNominalOptions o;
    o.tip_radius = tip_radius_;
    o.progress.cancel = nominal_job_.cancel.get();
    nominal_job_.watcher->setFuture(QtConcurrent::run([model = *model_, pose = pose_, cov = pose_cov_,
                                                       reqs = std::move(reqs), o, cancel = nominal_job_.cancel,
                                                       answers] {
        for (const NominalRequest &r : reqs) {
            // Checked between features, so a superseded job ends early; its partial answers are
            // not delivered, as stop() has disconnected its watcher.
            if (cancel->load()) break;
            answers->found.emplace_back(r.name, insp::face_nominal(model, pose, cov, r.fitted, r.points, o));
        }
        return answers;
    }));
}

} // namespace kdx::view
