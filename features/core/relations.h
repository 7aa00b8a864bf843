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
// result is linear.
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
};

// Signed: positive on the side the plane's normal points to.
Value point_plane_distance(const Feature &point, const Feature &plane);
Value point_line_distance(const Feature &point, const Feature &line);
// Shortest distance between two lines, skew or parallel.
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
