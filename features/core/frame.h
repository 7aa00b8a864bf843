// The part's own frame: 3-2-1 alignment on features, or a best fit to
// nominal points, and the transform that shows points and features in
// either frame.
#pragma once

#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "fit.h"

namespace kdx::features {

// A rigid transform from the measuring frame to a named frame.
struct Frame {
    std::string name = "measuring";
    Eigen::Isometry3d from_measuring = Eigen::Isometry3d::Identity();

    Vec3 point(const Vec3 &measuring) const { return from_measuring * measuring; }
    Vec3 vector(const Vec3 &measuring) const { return from_measuring.linear() * measuring; }
    // The feature in this frame; its covariance turns with it.
    Feature feature(const Feature &measuring) const;
    // The same transform the other way: from this frame to the measuring one.
    Frame inverse() const;
};

struct Alignment {
    bool ok = false;
    std::string error;
    Frame frame;
    std::vector<double> residuals; // best fit: each point's distance from its nominal, mm
    double rms = 0;
};

// 3-2-1: the primary plane's normal is z (flipped with flip_z), the
// secondary direction projected into the plane is x (flipped with flip_x),
// and the origin is the tertiary point projected onto the primary plane, so
// that the plane is z = 0.
//   secondary: a line or an axis (its direction), or
//   secondary_from -> secondary_to: two points or centres.
Alignment align_321(const Feature &primary, const Feature &secondary, const Feature &origin, bool flip_z = false,
                    bool flip_x = false, const std::string &name = "part");
Alignment align_321(const Feature &primary, const Feature &secondary_from, const Feature &secondary_to,
                    const Feature &origin, bool flip_z = false, bool flip_x = false,
                    const std::string &name = "part");

// Rotation and translation (no scaling) that carry the measured points
// best onto their nominals, Eigen::umeyama's least squares.
Alignment align_best_fit(const std::vector<Vec3> &measured, const std::vector<Vec3> &nominal,
                         const std::string &name = "part");

} // namespace kdx::features
