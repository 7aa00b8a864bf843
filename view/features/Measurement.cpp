#include "Measurement.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>
#include <cmath>
#include <list>

#include "Session.h"
#include "ViewPrompts.h"
#include "kdxseam/files.h"

namespace kdx::view {

namespace fx = kdx::features;

// The zones running on workers; each watcher lives until its worker ends,
// also when its result is no longer wanted.
// A whole fit from a worker, and what it was fitted to.
struct Measurement::Fitted {
    fx::FitResult r;
    fx::FitInput in;
};

struct Measurement::Workers {
    using Watcher = QFutureWatcher<std::shared_ptr<const Measurement::Fitted>>;
    std::list<Watcher *> running; // of this epoch
    std::list<Watcher *> orphans; // of an earlier one: waited for, never applied
};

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
        for (auto *w : *list) {
            w->disconnect();
            w->waitForFinished();
            delete w;
        }
        list->clear();
    }
    for (ZoneSlot &z : slots_) z.running = false;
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
    const std::string err = set_.add_fit(kind, doc_.set, doc_.selection());
    if (!err.empty()) {
        error(tr("Nothing fitted"), tr("No %1 was added: %2.").arg(QString::fromLatin1(fx::kind_name(kind)),
                                                                    QString::fromStdString(err)));
        return false;
    }
    edited();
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
    const std::string err = set_.rename(i, name.toStdString());
    if (!err.empty()) {
        error(tr("Not renamed"), tr("The feature keeps its name: %1.").arg(QString::fromStdString(err)));
        return false;
    }
    edited();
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

namespace {
fx::FitOptions least_squares() {
    fx::FitOptions o;
    o.minimum_zone = false;
    o.form_noise = false;
    return o;
}
} // namespace

void Measurement::refitNow() {
    refit_timer_.stop();
    refit_all_ = false;
    lines_last_ = lines_first_ - 1;
    set_.refit(doc_.set, least_squares());
    std::vector<int> all(set_.items().size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = int(i);
    refitDone(all);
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
        ZoneSlot &z = slots_[std::size_t(i)];
        ++z.gen;
        if (!z.running) startZone(i);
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
        const Measured &m = set_.items()[std::size_t(i)];
        // The form's noise floor and interval (a Monte Carlo of refits) come
        // from the worker's whole fit, for every feature with uncertainties.
        const bool noise = m.ok && m.f.u.known && m.def.construct == Construct::None;
        if (!m.zone_pending) {
            if (noise && !z.running) startZone(i);
            continue;
        }
        if (m.f.n <= inline_zone_limit_) {
            // Few points: the zone costs less than a worker's round trip.
            const std::vector<fx::Vec3> pts = points_of(m.def, doc_.set);
            fx::FitOptions zone_only;
            zone_only.form_noise = false;
            const fx::FitResult r = fx::fit(m.def.kind, pts, {}, zone_only);
            z.shown = r.ok ? r.feature.form.minimum_zone : std::nullopt;
            z.shown_gen = z.gen;
            set_.set_minimum_zone(i, z.shown, true);
            if (noise && !z.running) startZone(i);
            continue;
        }
        // Until the worker answers, the zone of earlier points stays.
        if (z.shown) set_.set_minimum_zone(i, z.shown, false);
        if (!z.running) startZone(i);
    }
}

void Measurement::startZone(int i) {
    ZoneSlot &z = slots_[std::size_t(i)];
    const Measured &m = set_.items()[std::size_t(i)];
    z.running = true;
    const quint64 epoch = epoch_, gen = z.gen;
    // The worker has its own copy of the points: nothing it reads changes.
    auto in = std::make_shared<fx::FitInput>(fx::fit_input(m.def, doc_.set));
    auto *w = new Workers::Watcher;
    workers_->running.push_back(w);
    connect(w, &QFutureWatcherBase::finished, this, [this, w, i, epoch, gen] {
        workers_->running.remove(w);
        const std::shared_ptr<const Fitted> done = w->result();
        w->deleteLater();
        zoneFinished(i, epoch, gen, done);
    });
    w->setFuture(QtConcurrent::run([in]() -> std::shared_ptr<const Fitted> {
        auto done = std::make_shared<Fitted>();
        done->r = fx::fit(in->kind, in->points, in->covariances);
        done->in = std::move(*in);
        return done;
    }));
}

void Measurement::zoneFinished(int i, quint64 epoch, quint64 gen, const std::shared_ptr<const Fitted> &done) {
    if (epoch != epoch_ || std::size_t(i) >= slots_.size()) return;
    ZoneSlot &z = slots_[std::size_t(i)];
    z.running = false;
    if (gen > z.shown_gen || (gen > z.full_gen && gen >= z.fit_gen)) {
        const std::optional<double> width = done->r.ok ? done->r.feature.form.minimum_zone : std::nullopt;
        if (gen > z.shown_gen) {
            z.shown = width;
            z.shown_gen = gen;
        }
        if (gen >= z.fit_gen) {
            // Newer than the least-squares result shown, or of the same
            // points: the whole fit replaces it.
            z.fit_gen = z.full_gen = gen;
            refitDone(set_.apply_fit(i, done->r, done->in, doc_.set), i);
        } else {
            set_.set_minimum_zone(i, width, false);
            emit changed();
        }
        emit zoneShown(i);
    }
    // Points came meanwhile: the newest ones next.
    if (z.gen != z.shown_gen || z.gen != z.full_gen) startZone(i);
}

void Measurement::newEpoch() {
    // Results under way belong to other definitions or another file.
    ++epoch_;
    for (auto *w : workers_->running) {
        w->disconnect();
        connect(w, &QFutureWatcherBase::finished, this, [this, w] {
            workers_->orphans.remove(w);
            w->deleteLater();
        });
        workers_->orphans.push_back(w);
    }
    workers_->running.clear();
    slots_.clear();
}

void Measurement::edited() {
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
