#include "Measurement.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QCoreApplication>
#include <QtConcurrent/qtconcurrenttask.h>
#include <algorithm>
#include <cmath>
#include <list>

#include "Session.h"
#include "ViewPrompts.h"
#include "kdxseam/files.h"
#include "minzone.h"
#include "setupshare.h"

namespace kdx::view {

namespace fx = kdx::features;

// A feature's points and how count rounding reaches them (their
// covariances follow) as workers read them: in
// blocks that nothing writes once a worker may hold them.  A new line
// copies at most the last block, and handing the points to a worker copies
// none, so the window's thread never copies a large feature's points.
class Measurement::Gathered {
public:
    static constexpr std::size_t kBlock = 4096;
    struct Block {
        std::vector<fx::Vec3> p;
        std::vector<fx::Mat3f> c; // while every point's rounding is known
    };
    using Blocks = std::vector<std::shared_ptr<const Block>>;

    Gathered(const FeatureDef &d, const PointSet &set) : ranges_(d.points), kind_(d.kind), serial_(next_serial()) {
        const fx::FitInput in = fx::fit_input(d, set);
        covs_ = in.rounding.size() == in.points.size();
        for (std::size_t i = 0; i < in.points.size(); ++i) {
            Block &b = open();
            b.p.push_back(in.points[i]);
            if (covs_) b.c.push_back(in.rounding[i]);
        }
        n_ = in.points.size();
        numbers_ = in.missing + n_;
        next_ = set.entries().size();
    }
    // Entries [first, end) were added to `set`; false when they do not
    // follow those read (read anew then).
    bool append(const PointSet &set, std::size_t first, std::size_t end) {
        if (first != next_) return false;
        // As fx::fit_input reads them: every range that holds the number.
        for (std::size_t i = first; i < end; ++i) {
            const Entry &e = set.entries()[i];
            if (e.illegal) continue;
            for (const NumberRange &r : ranges_) {
                if (e.number < r.first || e.number > r.last) continue;
                Block &b = open();
                b.p.push_back(e.p);
                if (covs_ && e.q.known && std::isfinite(e.q.radius95)) b.c.push_back(e.q.rounding());
                else covs_ = false;
                ++n_;
            }
        }
        next_ = end;
        return true;
    }
    // Which reading of the points this is: a zone's band holds points of one.
    quint64 serial() const { return serial_; }
    std::size_t size() const { return n_; }
    // Whether points [from, size()) all lie within the band.
    bool inside(const Band &band, std::size_t from) const {
        for (std::size_t k = from; k < n_; ++k)
            if (!band.holds(blocks_[k / kBlock]->p[k % kBlock])) return false;
        return true;
    }
    // What a worker reads: the blocks, shared.
    struct Snapshot {
        fx::Kind kind = fx::Kind::Plane;
        Blocks blocks;
        std::size_t n = 0, missing = 0;
        bool covs = false;
        quint64 serial = 0;
        // The points (and their rounding, when wanted and known) in one piece.
        fx::FitInput flatten(bool with_covs) const {
            fx::FitInput in;
            in.kind = kind;
            in.missing = missing;
            in.points.reserve(n);
            for (const auto &b : blocks) in.points.insert(in.points.end(), b->p.begin(), b->p.end());
            if (with_covs && covs) {
                in.rounding.reserve(n);
                for (const auto &b : blocks) in.rounding.insert(in.rounding.end(), b->c.begin(), b->c.end());
            }
            return in;
        }
    };
    Snapshot snapshot() const {
        Snapshot s;
        s.kind = kind_;
        s.blocks.assign(blocks_.begin(), blocks_.end());
        s.n = n_;
        s.missing = numbers_ - n_;
        s.covs = covs_;
        s.serial = serial_;
        return s;
    }

private:
    // The block new points go to: a fresh one when the last is full, a copy
    // of it when a worker may be reading it.
    Block &open() {
        if (blocks_.empty() || blocks_.back()->p.size() >= kBlock) {
            blocks_.push_back(std::make_shared<Block>());
            blocks_.back()->p.reserve(kBlock);
        } else if (blocks_.back().use_count() > 1) {
            blocks_.back() = std::make_shared<Block>(*blocks_.back());
        }
        return *blocks_.back();
    }

    std::vector<NumberRange> ranges_;
    fx::Kind kind_;
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t n_ = 0, numbers_ = 0, next_ = 0;
    bool covs_ = true;
    quint64 serial_;
    static quint64 next_serial() {
        static quint64 last = 0; // the window's thread alone makes them
        return ++last;
    }
};

// What a worker gives: the zone of one change of a feature's points, and
// the fit it is of when the worker fitted too.
struct Measurement::Done {
    quint64 epoch = 0, gen = 0;
    bool fitted = false;
    fx::FitDone fit; // with its outline, made there too
    std::optional<double> zone;
    bool zone_computed = false; // else the zone shown when it started, still of these points
    // The zone as a band over the first `points` of reading `serial`.
    std::optional<Band> band;
    quint64 serial = 0;
    std::size_t points = 0;
};

struct Measurement::Workers {
    using Watcher = QFutureWatcher<std::shared_ptr<const Measurement::Done>>;
    struct Run {
        Watcher *w;
        std::stop_source stop;
    };
    std::list<Run> running; // of this epoch
    std::list<Run> orphans; // of an earlier one: stopped where they can be, waited for, never applied
};

namespace {

// The minimum zone of a fitted plane's or circle's points; none for the
// other kinds, or when stopped.  A plane's comes with its band.
struct Zone {
    std::optional<double> width;
    std::optional<Measurement::Band> band;
};

Zone zone_of(const fx::Feature &f, std::span<const fx::Vec3> pts, std::stop_token stop) {
    Zone z;
    if (f.kind == fx::Kind::Plane) {
        const fx::Flatness fl = fx::minimum_zone_flatness(pts, stop);
        if (!fl.ok) return z;
        z.width = fl.width;
        z.band = Measurement::Band::of(fl.normal, fl.width, pts);
    } else if (f.kind == fx::Kind::Circle) {
        // Its zone is of the points projected into the fitted plane, which
        // moves with every point: no band holds for the next fit.
        const fx::Roundness rd = fx::minimum_zone_roundness(pts, f.point, f.direction, stop);
        if (rd.ok) z.width = rd.width;
    }
    return z;
}

fx::FitOptions least_squares() {
    fx::FitOptions o;
    o.minimum_zone = false;
    o.form_noise = false;
    return o;
}

// Slow work first in line: the zone the user waits for before the form's noise.
constexpr int kZonePriority = 1, kNoisePriority = 0;

} // namespace

std::optional<Measurement::Band> Measurement::Band::of(const fx::Vec3 &normal, double width, std::span<const fx::Vec3> pts) {
    if (pts.empty() || !(normal.norm() > 0) || !std::isfinite(width)) return std::nullopt;
    Band b;
    b.normal = normal.normalized();
    b.lo = INFINITY;
    b.hi = -INFINITY;
    for (const fx::Vec3 &p : pts) {
        const double h = b.normal.dot(p);
        b.lo = std::min(b.lo, h);
        b.hi = std::max(b.hi, h);
    }
    if (!(b.hi - b.lo <= width + kSlack)) return std::nullopt;
    b.lo += kSlack;
    b.hi -= kSlack;
    return b;
}

Measurement::Measurement(Document &doc, Session &session, ViewPrompts &prompts, QWidget *dialog_parent)
    : doc_(doc), session_(session), prompts_(prompts), parent_(dialog_parent), workers_(std::make_unique<Workers>()) {
    // Points come in bursts, one per poll: one refit after each.
    refit_timer_.setSingleShot(true);
    refit_timer_.setInterval(0);
    connect(&refit_timer_, &QTimer::timeout, this, &Measurement::refitPending);
    connect(&session_, &Session::fileChanged, this, &Measurement::fileChanged);
    connect(&session_, &Session::setupChanged, this, &Measurement::scheduleRefit);
    connect(&doc_, &Document::reset, this, [this] {
        // The file was written anew: no zone of its old lines is shown.
        newEpoch();
        scheduleRefit();
    });
    connect(&doc_, &Document::appended, this, [this](int first, int end) {
        const auto &es = doc_.set.entries();
        if (first >= end) return;
        // The points handed to workers follow the file; read anew if they cannot.
        for (ZoneSlot &z : slots_)
            if (z.points && !z.points->append(doc_.set, std::size_t(first), std::size_t(end))) z.points.reset();
        const long lo = es[first].number, hi = es[end - 1].number;
        if (set_.touches(std::min(lo, hi), std::max(lo, hi))) scheduleLines(std::min(lo, hi), std::max(lo, hi));
    });
}

Measurement::~Measurement() { waitForZones(); }

int Measurement::zonesRunning() const { return int(workers_->running.size() + workers_->orphans.size()); }

void Measurement::waitForZones() {
    // Nothing they give is applied any more: the results are of this epoch only.
    ++epoch_;
    for (auto *list : {&workers_->running, &workers_->orphans}) {
        for (auto &run : *list) run.stop.request_stop();
        for (auto &run : *list) {
            run.w->disconnect();
            run.w->waitForFinished();
            delete run.w;
        }
        list->clear();
    }
    for (ZoneSlot &z : slots_) z.zone_running = z.noise_running = false;
}

void Measurement::settle() {
    while (zonesRunning() > 0) {
        std::vector<Workers::Watcher *> all;
        for (auto *list : {&workers_->running, &workers_->orphans})
            for (auto &run : *list) all.push_back(run.w);
        for (auto *w : all) w->waitForFinished();
        // Their answers (which may start the next ones) are events of this thread.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QString Measurement::frameTitle() const {
    if (!set_.part_frame_shown()) return tr("measuring frame");
    const AlignmentDef &a = set_.alignment();
    if (a.method == AlignmentDef::Method::BestFit)
        return tr("part frame (best fit to %1)").arg(QFileInfo(QString::fromStdString(a.nominals_file)).fileName());
    QString sec = QString::fromStdString(a.secondary);
    if (!a.secondary_to.empty()) sec += "→" + QString::fromStdString(a.secondary_to);
    return tr("part frame (3-2-1: %1, %2, %3)")
        .arg(QString::fromStdString(a.primary), sec, QString::fromStdString(a.origin));
}

void Measurement::error(const QString &title, const QString &text) { prompts_.error(parent_, title, text); }

bool Measurement::fitSelection(fx::Kind kind) {
    // Tens of thousands of points take tens of milliseconds to fit: the
    // window's thread leaves them to the worker that refits the feature.
    const std::string err = set_.add_fit(kind, doc_.set, doc_.selection(), inline_fit_limit_);
    if (!err.empty()) {
        error(tr("Nothing fitted"), tr("No %1 was added: %2.").arg(QString::fromLatin1(fx::kind_name(kind)),
                                                                    QString::fromStdString(err)));
        return false;
    }
    edited();
    if (set_.items().back().fitting) adding_ = set_.items().back().def.name;
    setSelected({int(set_.items().size()) - 1});
    return true;
}

bool Measurement::construct(Construct c, int a, int b) {
    const std::string err = set_.add_construction(c, a, b);
    if (!err.empty()) {
        error(tr("Nothing constructed"), tr("No feature was added: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    edited();
    setSelected({int(set_.items().size()) - 1});
    return true;
}

void Measurement::remove(int i) {
    set_.remove(i);
    selected_.clear();
    emit selectedChanged();
    edited();
}

bool Measurement::rename(int i, const QString &name) {
    const std::string was = set_.items()[std::size_t(i)].def.name;
    const std::string err = set_.rename(i, name.toStdString());
    if (!err.empty()) {
        error(tr("Not renamed"), tr("The feature keeps its name: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    // A name changes no result: nothing is refitted, so no large feature
    // goes blank while its worker fits it again.
    if (was == adding_) adding_ = set_.items()[std::size_t(i)].def.name;
    save();
    emit changed();
    emit frameChanged(); // its title names the features
    return true;
}

bool Measurement::setPoints(int i, const QString &text) {
    std::vector<NumberRange> r;
    std::string why;
    if (set_.items()[i].def.construct != Construct::None) {
        error(tr("Points not changed"), tr("A constructed feature has no points of its own."));
        return false;
    }
    if (!parse_ranges(text.toStdString(), r, why)) {
        error(tr("Points not changed"), tr("“%1” is no list of point numbers such as 20-35,40: %2.")
                                            .arg(text, QString::fromStdString(why)));
        return false;
    }
    set_.set_points(i, std::move(r));
    edited();
    return true;
}

bool Measurement::setNominal(int i, const QString &text) {
    ToleranceSpec t = set_.items()[i].def.tol;
    const QString s = text.trimmed();
    if (s.isEmpty()) {
        t.nominal.reset();
    } else {
        bool ok = false;
        const double v = QLocale::c().toDouble(QString(s).replace(',', '.'), &ok);
        const fx::Kind k = set_.items()[i].def.kind;
        const bool sized = k == fx::Kind::Circle || k == fx::Kind::Sphere || k == fx::Kind::Cylinder || k == fx::Kind::Cone;
        if (!ok || !std::isfinite(v)) {
            error(tr("Nominal not set"), tr("“%1” is not a number.").arg(s));
            return false;
        }
        if (!sized) {
            error(tr("Nominal not set"),
                  tr("A %1 has no size to compare with a nominal: give only a tolerance, which is then judged on its form.")
                      .arg(QString::fromLatin1(fx::kind_name(k))));
            return false;
        }
        t.nominal = v;
    }
    set_.set_tolerance(i, t);
    edited();
    return true;
}

bool Measurement::setTolerance(int i, const QString &text) {
    ToleranceSpec t = set_.items()[i].def.tol;
    if (text.trimmed().isEmpty()) {
        t.minus.reset();
        t.plus.reset();
    } else {
        double minus = 0, plus = 0;
        std::string why;
        if (!parse_tolerance(text.toStdString(), minus, plus, why)) {
            error(tr("Tolerance not set"), QString::fromStdString(why) + ".");
            return false;
        }
        t.minus = minus;
        t.plus = plus;
    }
    set_.set_tolerance(i, t);
    edited();
    return true;
}

bool Measurement::align321(const QString &primary, const QString &secondary, const QString &secondary_to,
                           const QString &origin, bool flip_z, bool flip_x) {
    AlignmentDef d;
    d.method = AlignmentDef::Method::ThreeTwoOne;
    d.primary = primary.toStdString();
    d.secondary = secondary.toStdString();
    d.secondary_to = secondary_to.toStdString();
    d.origin = origin.toStdString();
    d.flip_z = flip_z;
    d.flip_x = flip_x;
    const std::string err = set_.set_alignment(d, doc_.set);
    if (!err.empty()) {
        error(tr("No part frame"), tr("The 3-2-1 alignment gives no frame: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    edited();
    return true;
}

bool Measurement::alignBestFit(const QString &csv_file) {
    std::string text, err;
    if (!kdx::read_regular_file(QFile::encodeName(csv_file).toStdString(), 16u << 20, text, err)) {
        error(tr("No part frame"), tr("The nominal points were not read: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    AlignmentDef d;
    d.method = AlignmentDef::Method::BestFit;
    d.nominals_file = QFileInfo(csv_file).absoluteFilePath().toStdString();
    if (!read_nominals(text, d.nominals, err)) {
        error(tr("No part frame"), tr("%1: %2.").arg(csv_file, QString::fromStdString(err)));
        return false;
    }
    err = set_.set_alignment(d, doc_.set);
    if (!err.empty()) {
        error(tr("No part frame"), tr("The best fit gives no frame: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    edited();
    return true;
}

void Measurement::clearAlignment() {
    set_.set_alignment({}, doc_.set);
    set_.show_part_frame(false);
    edited();
}

void Measurement::showPartFrame(bool on) {
    if (on == set_.part_frame_chosen()) return;
    set_.show_part_frame(on);
    edited();
}

void Measurement::setModelNominals(const std::vector<FromModel> &found) {
    for (std::size_t i = 0; i < set_.items().size(); ++i) {
        const std::string &name = set_.items()[i].def.name;
        const auto it = std::find_if(found.begin(), found.end(), [&](const FromModel &f) { return f.name == name; });
        if (it == found.end()) set_.set_model_nominal(int(i), std::nullopt, {});
        else set_.set_model_nominal(int(i), it->nominal, it->why);
    }
    emit nominalsChanged();
}

void Measurement::setSelected(std::vector<int> rows) {
    if (rows == selected_) return;
    selected_ = std::move(rows);
    emit selectedChanged();
}

QString Measurement::sidecarPath() const {
    return file_.isEmpty() ? QString() : QFile::decodeName(QByteArray::fromStdString(sidecar::path_for(QFile::encodeName(file_).toStdString())));
}

void Measurement::scheduleRefit() {
    if (set_.items().empty()) return;
    refit_all_ = true;
    refit_timer_.start();
}

void Measurement::scheduleLines(long first, long last) {
    if (lines_first_ > lines_last_) {
        lines_first_ = first;
        lines_last_ = last;
    } else {
        lines_first_ = std::min(lines_first_, first);
        lines_last_ = std::max(lines_last_, last);
    }
    refit_timer_.start();
}

void Measurement::refitNow() {
    refit_timer_.stop();
    refit_all_ = false;
    lines_last_ = lines_first_ - 1;
    // Large features are fitted on a worker; until it answers they, and
    // what is made from them, have no result.
    std::vector<int> larger;
    set_.refit(doc_.set, least_squares(), inline_fit_limit_, &larger);
    slots_.resize(set_.items().size());
    // The points may be others than those read (another setup): read anew,
    // and nothing under way for the earlier ones is shown.
    for (ZoneSlot &z : slots_) {
        z.points.reset();
        z.floor = z.gen + 1;
    }
    std::vector<char> on_worker(slots_.size(), 0);
    for (const int i : larger) {
        ZoneSlot &z = slots_[std::size_t(i)];
        ++z.gen;
        z.noise_stop.request_stop();
        z.shown.reset();
        z.band.reset();
        on_worker[std::size_t(i)] = 1;
        // One that runs now is of earlier points: the next starts when it ends.
        if (!z.zone_running) startZone(i);
    }
    std::vector<int> rest;
    for (std::size_t i = 0; i < on_worker.size(); ++i)
        if (!on_worker[i]) rest.push_back(int(i));
    refitDone(rest);
}

void Measurement::refitPending() {
    if (refit_all_) return refitNow();
    refit_timer_.stop();
    if (lines_first_ > lines_last_) return;
    const long first = lines_first_, last = lines_last_;
    lines_last_ = lines_first_ - 1;
    std::vector<int> larger;
    const std::vector<int> r = set_.refit_lines(doc_.set, first, last, least_squares(), inline_fit_limit_, &larger);
    slots_.resize(set_.items().size());
    for (const int i : larger) {
        // Fitted on a worker; one that runs now is followed by one of these points.
        ZoneSlot &z = slots_[std::size_t(i)];
        ++z.gen;
        z.noise_stop.request_stop();
        if (zoneHolds(i)) zoneHeld(i);
        if (!z.zone_running) startZone(i);
    }
    if (!r.empty()) refitDone(r);
}

void Measurement::refitDone(const std::vector<int> &refitted, int settled) {
    std::vector<int> rest;
    for (const int i : refitted)
        if (i != settled) rest.push_back(i);
    zones(rest);
    emit changed();
    // A frame on features moves with them.
    if (set_.part_frame_shown() || was_part_ != set_.part_frame_shown()) emit frameChanged();
    was_part_ = set_.part_frame_shown();
}

void Measurement::zones(const std::vector<int> &refitted) {
    slots_.resize(set_.items().size());
    for (const int i : refitted) {
        ZoneSlot &z = slots_[std::size_t(i)];
        z.fit_gen = ++z.gen;
        // A whole fit under way is of earlier points now.
        z.noise_stop.request_stop();
        const Measured &m = set_.items()[std::size_t(i)];
        if (!m.zone_pending) {
            maybeNoise(i);
            continue;
        }
        if (m.f.n <= inline_zone_limit_) {
            // Few points: the zone costs less than a worker's round trip.
            const std::vector<fx::Vec3> pts = points_of(m.def, doc_.set);
            z.shown = zone_of(m.f, pts, {}).width;
            z.shown_gen = z.gen;
            z.band.reset();
            ++computed_;
            set_.set_minimum_zone(i, z.shown, true);
            maybeNoise(i);
            continue;
        }
        if (zoneHolds(i)) {
            zoneHeld(i, false); // refitDone announces the change
            maybeNoise(i);
            continue;
        }
        // Until the worker answers, the zone of earlier points stays.
        if (z.shown) set_.set_minimum_zone(i, z.shown, false);
        if (!z.zone_running) startZone(i);
    }
}

bool Measurement::zoneHolds(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    if (!z.band || !z.shown || !z.points || z.points->serial() != z.band_serial || z.points->size() < z.band_points)
        return false;
    // Only the points since the band's: a few per poll.
    if (!z.points->inside(*z.band, z.band_points)) {
        z.band.reset();
        return false;
    }
    z.band_points = z.points->size();
    z.band_gen = z.gen;
    return true;
}

void Measurement::zoneHeld(int i, bool announce) {
    ZoneSlot &z = slots_[std::size_t(i)];
    z.shown_gen = z.gen;
    // The zone is that of the points last fitted too (those of an earlier
    // change, all within it): the form shown is decided.
    const bool was_pending = set_.items()[std::size_t(i)].zone_pending;
    set_.set_minimum_zone(i, z.shown, true);
    if (announce && was_pending) emit changed();
    emit zoneShown(i);
}

void Measurement::takeBand(ZoneSlot &z, const Done &d) {
    if (d.band && z.points && z.points->serial() == d.serial) {
        z.band = d.band;
        z.band_serial = d.serial;
        z.band_points = d.points;
        z.band_gen = d.gen;
    } else {
        z.band.reset();
    }
}

Measurement::Gathered &Measurement::gathered(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    if (!z.points) z.points = std::make_shared<Gathered>(set_.items()[std::size_t(i)].def, doc_.set);
    return *z.points;
}

void Measurement::startZone(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    const Measured &m = set_.items()[std::size_t(i)];
    z.zone_running = true;
    ++started_;
    auto done = std::make_shared<Done>();
    done->epoch = epoch_;
    done->gen = z.gen;
    // The least-squares result shown is of earlier points: fit these too.
    done->fitted = z.fit_gen != z.gen;
    // The zone shown holds these points: only their fit is to do.
    const bool zone_known = z.shown_gen == z.gen;
    if (zone_known) done->zone = z.shown;
    const fx::Feature shown = m.f;
    std::stop_source stop;
    auto *w = new Workers::Watcher;
    workers_->running.push_back({w, stop});
    connect(w, &QFutureWatcherBase::finished, this, [this, w, i] {
        workers_->running.remove_if([w](const Workers::Run &r) { return r.w == w; });
        const std::shared_ptr<const Done> d = w->result();
        w->deleteLater();
        zoneFinished(i, d);
    });
    w->setFuture(QtConcurrent::task([snap = gathered(i).snapshot(), done, shown, zone_known, token = stop.get_token()] {
                     const fx::FitInput in = snap.flatten(done->fitted);
                     done->serial = snap.serial;
                     done->points = snap.n;
                     if (token.stop_requested()) return std::shared_ptr<const Done>(done);
                     fx::FitResult r;
                     if (done->fitted) r = fx::fit(snap.kind, in.points, in.errors(), least_squares());
                     if (!zone_known && (!done->fitted || r.ok)) {
                         const Zone zone = zone_of(done->fitted ? r.feature : shown, in.points, token);
                         done->zone = zone.width;
                         done->band = zone.band;
                         done->zone_computed = true;
                     }
                     if (done->fitted) {
                         if (r.ok) r.feature.form.minimum_zone = done->zone;
                         // The outline too: the window's thread only takes it in.
                         done->fit = fx::fit_done(std::move(r), in);
                     }
                     return std::shared_ptr<const Done>(done);
                 })
                     .withPriority(kZonePriority)
                     .spawn());
}

void Measurement::zoneFinished(int i, const std::shared_ptr<const Done> &d) {
    if (d->epoch != epoch_ || std::size_t(i) >= slots_.size()) return;
    ZoneSlot &z = slots_[std::size_t(i)];
    z.zone_running = false;
    computed_ += d->zone_computed;
    if (d->gen < z.floor) {
        // Of the points before everything was refitted (another setup): dropped.
    } else if (d->fitted && d->gen > z.fit_gen) {
        // Newer than the least-squares result shown: the fit and its zone
        // replace it.  The zone shown may be of newer points already (they
        // lay within it), and is then the same zone.
        z.fit_gen = d->gen;
        if (d->gen >= z.shown_gen) {
            z.shown_gen = d->gen;
            z.shown = d->zone;
            if (d->zone_computed) takeBand(z, *d);
        }
        refitDone(set_.apply_fit(i, d->fit, doc_.set), i);
        if (dropFailedAddition(i)) return; // everything is refitted without it
        emit zoneShown(i);
    } else if (d->gen > z.shown_gen) {
        z.shown = d->zone;
        z.shown_gen = d->gen;
        if (d->zone_computed) takeBand(z, *d);
        set_.set_minimum_zone(i, z.shown, d->gen == z.fit_gen);
        emit changed();
        emit zoneShown(i);
    }
    // Points came meanwhile: within the zone shown, only their fit is still
    // to do; otherwise the newest ones' zone next.
    if (z.gen != z.shown_gen && zoneHolds(i)) zoneHeld(i);
    if (z.gen != z.shown_gen || z.gen != z.fit_gen) startZone(i);
    else maybeNoise(i);
}

bool Measurement::dropFailedAddition(int i) {
    const Measured &m = set_.items()[std::size_t(i)];
    if (adding_.empty() || m.def.name != adding_) return false;
    adding_.clear();
    if (m.ok) return false;
    const QString kind = QString::fromLatin1(fx::kind_name(m.def.kind)), why = QString::fromStdString(m.error);
    remove(i);
    error(tr("Nothing fitted"), tr("No %1 was added: %2.").arg(kind, why));
    return true;
}

void Measurement::maybeNoise(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    const Measured &m = set_.items()[std::size_t(i)];
    // The form's noise floor and interval (a Monte Carlo of refits) for
    // every feature with uncertainties, once what is shown is of its newest
    // points: while they keep arriving, it would be of earlier ones.
    const bool wanted = m.ok && m.f.u.known && m.def.construct == Construct::None;
    const bool current = z.fit_gen == z.gen && (z.shown_gen == z.gen || !m.zone_pending);
    if (wanted && current && z.full_gen != z.gen && !z.noise_running && !z.zone_running) startNoise(i);
}

void Measurement::startNoise(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    z.noise_running = true;
    ++started_;
    auto done = std::make_shared<Done>();
    done->epoch = epoch_;
    done->gen = z.gen;
    done->fitted = true;
    z.noise_stop = std::stop_source();
    auto *w = new Workers::Watcher;
    workers_->running.push_back({w, z.noise_stop});
    connect(w, &QFutureWatcherBase::finished, this, [this, w, i] {
        workers_->running.remove_if([w](const Workers::Run &r) { return r.w == w; });
        const std::shared_ptr<const Done> d = w->result();
        w->deleteLater();
        noiseFinished(i, d);
    });
    w->setFuture(QtConcurrent::task([snap = gathered(i).snapshot(), done, token = z.noise_stop.get_token(),
                                     term = doc_.set.setup().term] {
                     // Not started before the points changed: nothing to do.
                     if (token.stop_requested()) {
                         done->fitted = false;
                         return std::shared_ptr<const Done>(done);
                     }
                     const fx::FitInput in = snap.flatten(true);
                     fx::FitResult r = fx::fit(snap.kind, in.points, in.errors());
                     // The setup's share, one correlated term, as kordavex-fit adds it.
                     if (r.ok) fx::add_setup_share(r.feature, snap.kind, in.points, term);
                     done->zone = r.ok ? r.feature.form.minimum_zone : std::nullopt;
                     done->fit = fx::fit_done(std::move(r), in);
                     return std::shared_ptr<const Done>(done);
                 })
                     .withPriority(kNoisePriority)
                     .spawn());
}

void Measurement::noiseFinished(int i, const std::shared_ptr<const Done> &d) {
    if (d->epoch != epoch_ || std::size_t(i) >= slots_.size()) return;
    ZoneSlot &z = slots_[std::size_t(i)];
    z.noise_running = false;
    // Only of the points shown: of earlier ones it is dropped, and the next
    // one starts once what is shown is of the newest.
    if (d->fitted && d->gen == z.gen && d->gen > z.full_gen) {
        z.fit_gen = z.full_gen = z.shown_gen = d->gen;
        z.shown = d->zone;
        // The same points' zone: the band still bounds it, unless it is of others.
        if (z.band_gen != d->gen) z.band.reset();
        refitDone(set_.apply_fit(i, d->fit, doc_.set), i);
        emit zoneShown(i);
    }
    maybeNoise(i);
}

void Measurement::newEpoch() {
    // Results under way belong to other definitions or another file: they
    // stop where they can, and are never applied.
    ++epoch_;
    for (auto &run : workers_->running) {
        run.stop.request_stop();
        Workers::Watcher *w = run.w;
        w->disconnect();
        connect(w, &QFutureWatcherBase::finished, this, [this, w] {
            workers_->orphans.remove_if([w](const Workers::Run &r) { return r.w == w; });
            w->deleteLater();
        });
        workers_->orphans.push_back(run);
    }
    workers_->running.clear();
    slots_.clear();
}

void Measurement::edited() {
    // An edit made while a new feature's first fit runs keeps it, whatever
    // that fit says: the row then gives the reason.
    adding_.clear();
    newEpoch();
    refitNow();
    save();
}

void Measurement::save() {
    if (file_.isEmpty() || sidecar_locked_) return;
    const QString path = sidecarPath();
    // Nothing defined and nothing there: no file to litter the folder.
    if (set_.items().empty() && set_.alignment().method == AlignmentDef::Method::None && !QFileInfo::exists(path))
        return;
    const QString before = sidecar_problem_;
    std::string why;
    if (!sidecar::save(QFile::encodeName(path).toStdString(), toSidecar(), false, why))
        sidecar_problem_ = tr("Features not saved: %1").arg(QString::fromStdString(why));
    else sidecar_problem_.clear();
    if (before != sidecar_problem_) emit sidecarStatusChanged();
}

bool Measurement::saveOverRefusedSidecar() {
    if (file_.isEmpty()) return false;
    std::string why;
    if (!sidecar::save(QFile::encodeName(sidecarPath()).toStdString(), toSidecar(), true, why)) {
        error(tr("Features not saved"), QString::fromStdString(why));
        return false;
    }
    sidecar_locked_ = false;
    sidecar_problem_.clear();
    emit sidecarStatusChanged();
    return true;
}

void Measurement::fileChanged(const QString &path) {
    newEpoch();
    file_ = path;
    set_.clear();
    adding_.clear();
    selected_.clear();
    sidecar_locked_ = false;
    sidecar_problem_.clear();
    sidecar::Data d;
    std::string read_why;
    switch (sidecar::load(QFile::encodeName(sidecarPath()).toStdString(), d, read_why)) {
    case sidecar::Load::Absent: break;
    case sidecar::Load::Read: fromSidecar(d); break;
    case sidecar::Load::Refused:
        const QString why = QString::fromStdString(read_why);
        sidecar_locked_ = true;
        sidecar_problem_ = tr("Features file not read, and kept as it is: %1").arg(why);
        error(tr("Features not read"),
              tr("The features defined on this file were not read:\n%1\n\nThe file is kept as it is; what you define "
                 "now is not saved over it until you choose Fit ▸ Save features over the unreadable file.")
                  .arg(why));
        break;
    }
    emit selectedChanged();
    emit sidecarStatusChanged();
    refitNow();
    emit frameChanged();
}

sidecar::Data Measurement::toSidecar() const {
    sidecar::Data d;
    for (const Measured &m : set_.items()) d.features.push_back(m.def);
    d.alignment = set_.alignment();
    d.part_frame = set_.part_frame_chosen();
    return d;
}

void Measurement::fromSidecar(const sidecar::Data &d) {
    for (const FeatureDef &def : d.features) set_.add_def(def);
    // The features have no results yet: the frame follows with the first refit.
    set_.restore_alignment(d.alignment);
    set_.show_part_frame(d.part_frame);
}

} // namespace kdx::view
