/*
 * Turns a fitted feature's standard uncertainties into 95% figures, angles in degrees, and tells
 * which kinds carry a direction or a radius.
 */
#include "namedfeature.h"

#include <cmath>
#include <numbers>

namespace kdx::features {

using kdx::features::Kind;
using kdx::features::kK95;

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;

// f.u.known decides before u is used, so whatever the field holds while unknown does not get out;
// -1 cannot be mistaken for a real uncertainty.
double expanded(const kdx::features::Feature &f, double u) { return f.u.known ? kK95 * u : -1; }

} // namespace

bool has_direction(Kind k) { return k != Kind::Point && k != Kind::Sphere; }
bool has_radius(Kind k) { return k == Kind::Circle || k == Kind::Sphere || k == Kind::Cylinder || k == Kind::Cone; }

double u95_position(const kdx::features::Feature &f) { return expanded(f, f.u.position); }
double u95_direction_deg(const kdx::features::Feature &f) { return expanded(f, f.u.direction * kDeg); }
double u95_radius(const kdx::features::Feature &f) { return expanded(f, f.u.radius); }
double u95_half_angle_deg(const kdx::features::Feature &f) { return expanded(f, f.u.half_angle * kDeg); }
double u95_form(const kdx::features::Feature &f) { return expanded(f, f.u.form); }

} // namespace kdx::features
