/*
 * Ties the inspection and the measurement together through callbacks. The inspection pulls its
 * requests through a source that reads the current features on each call; a change signal from
 * either side schedules another search. The answers arrive by signal, are matched to features by
 * name, get their source and detail texts here, and go to the measurement in one batch.
 */
#include "ModelNominals.h"

#include <QCoreApplication>

#include "Inspection.h"
#include "Measurement.h"

namespace kdx::view {

namespace {

constexpr double kDeg = 180.0 / 3.14159265358979323846;

QString tr(const char *s) { return QCoreApplication::translate("ModelNominals", s); }

// What the face is and what the tip's centre runs on, in words.
std::string detail_of(const insp::FaceNominal &n, double tip) {
    const fx::Feature &s = n.shape;
    QString face = tr("face %1, a %2").arg(n.face_id).arg(QString::fromLatin1(insp::face_type_name(n.face_type)));
    QString size;
    switch (s.kind) {
    case fx::Kind::Circle:
    case fx::Kind::Cylinder:
    case fx::Kind::Sphere: size = QStringLiteral("⌀ ") + formatMm(2 * n.face_radius, 4) + tr(" mm"); break;
    // The shape holds half the opening angle in radians, the text gives the full angle in degrees:
    // 0.5236 rad prints as 60°.
    case fx::Kind::Cone: size = QStringLiteral("∠ ") + formatMm(2 * s.half_angle * kDeg, 3) + QStringLiteral("°"); break;
    default: break;
    }
    QString text = size.isEmpty() ? face : tr("%1 of %2").arg(face, size);
    // A cone is left out because its radius changes along the axis, so no single diameter
    // describes the centre's path. For the round kinds face_radius is the face itself and s.radius
    // the surface the centre runs on.
    if (tip > 0 && s.kind != fx::Kind::Cone) {
        text += s.kind == fx::Kind::Plane
                    ? tr("; the tip's centre runs %1 mm off it").arg(formatMm(tip, 4))
                    : tr("; the tip's centre (radius %1 mm) runs on ⌀ %2 mm").arg(formatMm(tip, 4), formatMm(2 * s.radius, 4));
    }
    return text.toStdString();
}

} // namespace

void linkModelNominals(Inspection &ins, Measurement &m) {
    ins.setNominalSource([&m] {
        std::vector<Inspection::NominalRequest> out;
        for (const Measured &x : m.features().items()) {
            // Lines and points have nothing a face could give.
            if (!x.ok || x.def.construct != Construct::None || x.f.kind == fx::Kind::Line || x.f.kind == fx::Kind::Point)
                continue;
            out.push_back({x.def.name, x.f, points_of(x.def, m.document().set)});
        }
        return out;
    });
    // The source holds a reference to m, so it is replaced by an empty one when m goes. The
    // handler touches only ins, since m is already being destroyed when this signal comes.
    QObject::connect(&m, &QObject::destroyed, &ins, [&ins] { ins.setNominalSource({}); });
    QObject::connect(&m, &Measurement::changed, &ins, &Inspection::scheduleNominals);
    // After the model, its pose, the tip, the tolerance or the points changed.
    QObject::connect(&ins, &Inspection::deviationsChanged, &ins, &Inspection::scheduleNominals);
    QObject::connect(&ins, &Inspection::nominalsFound, &m, [&ins, &m](std::shared_ptr<const Inspection::NominalAnswers> a) {
        std::vector<Measurement::FromModel> found;
        // A general reason goes to each feature in the table, including those the source left out
        // of its request.
        if (!a->none.empty())
            for (const Measured &x : m.features().items()) found.push_back({x.def.name, std::nullopt, a->none});
        for (const auto &[name, n] : a->found) {
            // Starts as an answer without a nominal, carrying only the reason; a face that was
            // found adds the nominal below.
            Measurement::FromModel f{name, std::nullopt, n.why};
            if (n.ok) {
                ModelNominal mn;
                mn.source = "model face " + std::to_string(n.face_id);
                mn.detail = detail_of(n, ins.tipRadius());
                mn.nominal.shape = n.shape;
                mn.nominal.position_u = n.position_u;
                mn.general = ins.tolerance();
                f.nominal = std::move(mn);
            }
            found.push_back(std::move(f));
        }
        m.setModelNominals(found);
    });
}

} // namespace kdx::view
