#include "namedfeature.h"

#include <cmath>
#include <numbers>

namespace kdx::view {

using kdx::features::Kind;
using kdx::features::kK95;

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;

double expanded(const kdx::features::Feature &f, double u) { return f.u.known ? kK95 * u : -1; }

} // namespace

bool has_direction(Kind k) { return k != Kind::Point && k != Kind::Sphere; }
bool has_radius(Kind k) { return k == Kind::Circle || k == Kind::Sphere || k == Kind::Cylinder || k == Kind::Cone; }

double form_value(const kdx::features::Feature &f) { return f.form.minimum_zone ? *f.form.minimum_zone : f.form.range(); }
double u95_position(const kdx::features::Feature &f) { return expanded(f, f.u.position); }
double u95_direction_deg(const kdx::features::Feature &f) { return expanded(f, f.u.direction * kDeg); }
double u95_radius(const kdx::features::Feature &f) { return expanded(f, f.u.radius); }
double u95_half_angle_deg(const kdx::features::Feature &f) { return expanded(f, f.u.half_angle * kDeg); }
double u95_form(const kdx::features::Feature &f) { return expanded(f, f.u.form); }

Judged judge_feature(const NamedFeature &nf) {
    Judged j;
    if (!nf.tolerance) return j;
    j.toleranced = true;
    const auto &f = nf.feature;
    const auto &t = *nf.tolerance;
    if (t.form) {
        if (f.kind == Kind::Point) {
            j.judgement.why = "a point has no form";
            return j;
        }
        j.characteristic = "form";
        j.value = form_value(f);
        j.u95 = u95_form(f);
    } else if (f.kind == Kind::Circle || f.kind == Kind::Cylinder || f.kind == Kind::Sphere) {
        j.characteristic = "diameter";
        j.value = 2 * f.radius;
        const double u = u95_radius(f);
        j.u95 = u < 0 ? -1 : 2 * u;
    } else if (f.kind == Kind::Cone) {
        j.characteristic = "angle";
        j.value = 2 * f.half_angle * kDeg;
        const double u = u95_half_angle_deg(f);
        j.u95 = u < 0 ? -1 : 2 * u;
    } else {
        j.judgement.why = std::string("a ") + kdx::features::kind_name(f.kind) + " has no size";
        return j;
    }
    j.judgement = kdx::features::judge(t, j.value, j.u95);
    return j;
}

Judged judge_relation(const NamedRelation &r) {
    Judged j;
    j.characteristic = r.angle ? "angle" : "distance";
    j.value = r.value.ok ? r.value.value : NAN;
    j.u95 = r.value.ok && r.value.known ? r.value.expanded() : -1;
    if (!r.tolerance) return j;
    j.toleranced = true;
    j.judgement = kdx::features::judge(*r.tolerance, j.value, j.u95);
    if (!r.value.ok && !r.value.error.empty()) j.judgement.why = r.value.error;
    return j;
}

} // namespace kdx::view
