// Form by minimum zone (ISO 1101's default): the narrowest zone of the
// element's shape that holds every point.  Exact geometry from CGAL.
#pragma once

#include <Eigen/Dense>
#include <span>
#include <stop_token>
#include <string>

namespace kdx::features {

struct Flatness {
    bool ok = false;
    std::string error;
    double width = 0;                                // mm
    Eigen::Vector3d normal = Eigen::Vector3d::Zero(); // of the two planes
};

// The smallest distance between two parallel planes that hold all points.
// A stop requested through `stop` ends the search early, without a zone:
// the caller no longer wants it.
Flatness minimum_zone_flatness(std::span<const Eigen::Vector3d> points, std::stop_token stop = {});

struct Roundness {
    bool ok = false;
    std::string error;
    double width = 0; // outer minus inner radius, mm
    Eigen::Vector2d centre = Eigen::Vector2d::Zero();
    double inner = 0, outer = 0;
};

// The narrowest annulus (two concentric circles) that holds all points of
// the plane.  `start` is a centre near the answer, the least-squares one.
Roundness minimum_zone_roundness(std::span<const Eigen::Vector2d> points, const Eigen::Vector2d &start,
                                 std::stop_token stop = {});

// The roundness of a circle in space, given by a fit of it (its centre and
// its plane's normal): the narrowest annulus of the points projected into
// that plane, about the centre to start with.  The zone alone, for a
// circle whose least-squares fit is already known.
Roundness minimum_zone_roundness(std::span<const Eigen::Vector3d> points, const Eigen::Vector3d &centre,
                                 const Eigen::Vector3d &normal, std::stop_token stop = {});

} // namespace kdx::features
