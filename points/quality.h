// How well the instrument's geometry determines a point.
//
// The point's own covariance is the seam's (kdx::count_rounding_covariance:
// +-1/2 count on each cord), independent from point to point.  The setup's
// uncertainty adds J C J^T (setupcov.h), which every point shares.  The 95%
// radius is the radius of the sphere around the point that holds 95% of a
// normal distribution with both.  For pure quantization it is slightly
// conservative: uniform errors have shorter tails than the normal
// distribution.
#pragma once

#include <string>

#include <Eigen/Core>

#include "mline.h"
#include "setup.h"

namespace kdx::points {

// One is kept with every point of a file: the flags side by side, so that
// it holds no padding between its numbers.
struct Quality {
    double radius95 = 0;  // mm: the sphere that holds the point with 95%; infinite on the base plane
    double z_gain = 0;    // mm of z per mm of cord error, at most
    // Count rounding alone, as it reaches the point: the seam's factor F
    // (row-major, mm per count), the point's error being F u with u uniform
    // in [-1/2, 1/2]^3, one count's rounding per cord.  Its covariance is
    // F F^T / 12 (covariance()).  What a fit may weigh the points by and
    // simulate their noise with; the setup's share is common to all of them
    // and goes in as one term (setupcov.h), never point by point.  Floats:
    // nine of them take less room than the covariance's six doubles, and
    // hold it to a few parts in 10^7, far below what an uncertainty needs.
    float factor[9] = {};
    bool known = false;   // a setup was there to compute it
    bool near_plane = false;
    bool with_setup = false; // radius95 holds the setup's share too

    Eigen::Matrix3f rounding() const { return Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(factor); }
    Eigen::Matrix3d covariance() const {
        const Eigen::Matrix3d f = rounding().cast<double>();
        return f * f.transpose() / 12.0;
    }
};

// z is called poorly determined when a cord error can move it this many
// times over.
constexpr double kNearPlaneGain = 5.0;

Quality assess(const Setup &s, const Vec3 &p);

// The 95% quantile of sum(lambda_i * Z_i^2), Z_i standard normal, for the
// covariance with these traces: c1 = tr S, c2 = tr S^2, c3 = tr S^3.
double radius95_squared(double c1, double c2, double c3);

// Plain explanation for the flags column; empty when there is nothing to say.
std::string explain(const Quality &q);

double distance(const Vec3 &a, const Vec3 &b);
// 95% half-width of a distance between two independent points.
double distance_u95(const Quality &a, const Quality &b, const Vec3 &pa, const Vec3 &pb);
// The same with the setup's share, which the two points have in common: it
// grows with the distance (J_a - J_b is small for close points).  Without a
// known term, as above.
double distance_u95(const Setup &s, const Vec3 &pa, const Vec3 &pb);
// Angle at `vertex`, degrees; NaN when an arm has zero length.
double angle_deg(const Vec3 &a, const Vec3 &vertex, const Vec3 &c);

enum class Grade { Unknown, Good, Fair, Poor };
struct Thresholds {
    double good = 0.05; // mm: green up to this 95% radius
    double fair = 0.2;  // mm: amber up to this, red above
};
Grade grade(const Quality &q, const Thresholds &t);

} // namespace kdx::points
