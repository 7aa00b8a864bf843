// Relations between features and constructions from them, each with its
// uncertainty propagated from the features' covariances.
//
// Point-like inputs are a point, or a circle's or sphere's centre (any
// feature's `point`); line-like inputs are a line or the axis of a
// cylinder or cone (its point and direction); planes are planes (a
// circle's plane also serves).  The propagation is the GUM's first order:
// with the result's sensitivities c to both features' parameters, u^2 =
// c' C c; the sensitivities are central differences with steps a thousandth
// of each parameter's own standard uncertainty, so they are taken where the
// result is linear.  C holds the features' own covariances as independent
// and the setup's share that both hold (Uncertainty::setup) as correlated:
// it moves both features together.
#pragma once

#include <string>

#include "fit.h"

namespace kdx::features {

struct Value {
    bool ok = false;
    std::string error;
    double value = 0;   // mm, or degrees for angles
    bool known = false; // the uncertainty is known (both features have theirs)
    double u = 0;       // standard uncertainty, same unit
    double expanded() const { return kK95 * u; }
    // What the value is, where a relation has more than one reading (the
    // distance between two axes); empty otherwise.
    std::string what;
};

// The two readings of line_line_distance, as Value::what gives them.
inline constexpr const char *kShortestBetweenAxes = "shortest distance between the axes";
inline constexpr const char *kBetweenAxesAtMidpoint = "distance between the axes at the features' midpoint";

// Signed: positive on the side the plane's normal points to.
Value point_plane_distance(const Feature &point, const Feature &plane);
Value point_line_distance(const Feature &point, const Feature &line);
// The distance between two lines or axes.  Where they cross within reach
// of the features, the shortest distance between them.  Where they are
// parallel within their uncertainty (the angle between them no larger
// than its 95% uncertainty), or would come closest far outside the
// features (farther from the features' midpoint than the features' extent
// along the axes and the distance between them), the shortest distance
// says nothing about the part: then the distance between the axes in the
// plane across them at the midpoint between the features, over their
// extent (axial_min..axial_max), as arm and CMM programs give it.
// Value::what says which.
Value line_line_distance(const Feature &a, const Feature &b);
// Degrees in [0, 90]: lines and planes have no sign.
Value line_line_angle(const Feature &a, const Feature &b);
Value plane_plane_angle(const Feature &a, const Feature &b);
Value line_plane_angle(const Feature &line, const Feature &plane);
Value centre_distance(const Feature &a, const Feature &b);

struct Construction {
    bool ok = false;
    std::string error;
    Feature feature;
};

Construction intersect_line_plane(const Feature &line, const Feature &plane);
// The line's point is the one nearest the two planes' points' midpoint.
Construction intersect_planes(const Feature &a, const Feature &b);
Construction midpoint(const Feature &a, const Feature &b);

} // namespace kdx::features
