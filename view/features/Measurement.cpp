#include "Measurement.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <cmath>

#include "Session.h"
#include "ViewPrompts.h"
#include "kdxseam/files.h"

namespace kdx::view {

namespace fx = kdx::features;

Measurement::Measurement(Document &doc, Session &session, ViewPrompts &prompts, QWidget *dialog_parent)
    : doc_(doc), session_(session), prompts_(prompts), parent_(dialog_parent) {
    // Points come in bursts, one per poll: one refit after each.
    refit_timer_.setSingleShot(true);
    refit_timer_.setInterval(0);
    connect(&refit_timer_, &QTimer::timeout, this, &Measurement::refitNow);
    connect(&session_, &Session::fileChanged, this, &Measurement::fileChanged);
    connect(&session_, &Session::setupChanged, this, &Measurement::scheduleRefit);
    connect(&doc_, &Document::reset, this, &Measurement::scheduleRefit);
    connect(&doc_, &Document::appended, this, [this](int first, int end) {
        const auto &es = doc_.set.entries();
        if (first < end && set_.touches(es[first].number, es[end - 1].number)) scheduleRefit();
    });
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
    if (!set_.items().empty()) refit_timer_.start();
}

void Measurement::refitNow() {
    refit_timer_.stop();
    set_.refit(doc_.set);
    emit changed();
    // A frame on features moves with them.
    if (set_.part_frame_shown() || was_part_ != set_.part_frame_shown()) emit frameChanged();
    was_part_ = set_.part_frame_shown();
}

void Measurement::edited() {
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
