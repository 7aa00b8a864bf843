// The shape a feature is drawn as, over the extent of the points it was
// fitted to.  Computed once when the feature is (re)fitted; the window's
// views and the DXF export both draw from it, so that they show one shape.
#pragma once

#include <array>
#include <span>

#include "fit.h"
#include "frame.h"

namespace kdx::features {

struct Outline {
    Kind kind = Kind::Point;
    // False for a line, plane, cylinder or cone without points: it has no
    // extent to draw over.
    bool drawable = false;
    // Point: the point.  Circle, sphere: the centre.  Line: one end.
    // Cylinder, cone: the axis' end at the narrow side of the extent.
    Vec3 a = Vec3::Zero();
    // Line: the other end.  Cylinder, cone: the axis' other end.
    Vec3 b = Vec3::Zero();
    // Circle: its normal.  Cylinder, cone: along the axis from a to b.
    Vec3 normal = Vec3::Zero();
    // Circle, sphere: the radius.  Cylinder, cone: the radius at a and at b
    // (a cone whose apex lies within the extent ends at its apex).
    double ra = 0, rb = 0;
    // Plane: the smallest rectangle that holds the points projected onto
    // the plane, in order around.
    std::array<Vec3, 4> corners{};
    // Where the feature's name goes.
    Vec3 label = Vec3::Zero();
};

// `points` in the same frame as `f`.
Outline outline_of(const Feature &f, std::span<const Vec3> points);

// The same outline in another frame.
Outline in_frame(const Outline &o, const Frame &frame);

} // namespace kdx::features
