// Signed deviations of measured points from the model's surface, with
// their uncertainty and the verdict against a tolerance.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model.h"
#include "tolerance.h"

namespace kdx::inspect {

// Where the measured points lie in the model's frame: a measured point x
// is at rotation * x + translation.
struct Pose {
    Mat3 rotation = Mat3::Identity();
    Vec3 translation = Vec3::Zero();
    Vec3 apply(const Vec3 &x) const { return rotation * x + translation; }
};

// The pose's six parameters: small rotations about the model's x, y, z axes
// (rad, applied after the pose) and the translation (mm), with their 6x6
// covariance.
using PoseCov = Eigen::Matrix<double, 6, 6>;

// Rotation angles (rad) such that rotation = Rz(c) * Ry(b) * Rx(a).
Vec3 rotation_angles(const Mat3 &r);

struct DeviationOptions {
    // The points are the probe tip's centre; its radius is taken off along
    // the normal.  0 for a pointed tip.
    double tip_radius = 0;
    // Symmetric tolerance +-t on every deviation; none: no verdict.
    std::optional<double> tolerance;
    // Points beyond this distance from the model's box are refused as a
    // whole (a wrong model, unit or alignment), mm.
    double max_gap = 1000;
    unsigned threads = 0; // 0: the machine's cores
    Progress progress;
};

struct Deviation {
    std::size_t index = 0;       // into the points given
    std::size_t face = 0;        // index into Model::faces()
    double deviation = 0;        // mm, positive outside the material
    double u95 = -1;             // mm, 95% half-width; negative: not known
    Vec3 foot = Vec3::Zero();    // nearest point of the surface, model frame
    Vec3 normal = Vec3::Zero();  // outward there
    std::optional<features::Verdict> verdict; // with a tolerance
};

struct Deviations {
    bool ok = false;
    bool cancelled = false;
    std::string error;
    std::vector<Deviation> points;
};

// `covariances` empty or one 3x3 (mm^2, measuring frame) per point;
// `pose_cov` the alignment's, when known.
Deviations deviations(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                      const Pose &pose, const std::optional<PoseCov> &pose_cov, const DeviationOptions &opt = {});

// Refuses points that lie metres from the model: "" when near enough.
std::string check_points_near(const Model &model, std::span<const Vec3> points, const Pose &pose, double max_gap);

// The nearest surface point of every point (model frame), in parallel;
// false when cancelled.
bool nearest_all(const Model &model, std::span<const Vec3> model_points, std::vector<SurfacePoint> &out,
                 unsigned threads, const Progress &progress, bool exact = true);

} // namespace kdx::inspect
