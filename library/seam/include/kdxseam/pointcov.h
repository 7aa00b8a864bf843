// How well the geometry determines a point from its counts alone.  Each
// count is known to +-1/2 (a uniform error of variance 1/12 count^2), so
// each cord length to scale/sqrt(12); the point's covariance is J D J^T, J
// the Jacobian of the point by the three cord lengths and D their
// variances.  This is the one place that covariance is computed, and the
// one place of the factor F = J diag(scale) by which the rounding itself
// reaches the point: its error is F u, u uniform in [-1/2, 1/2]^3 (counts),
// and J D J^T = F F^T / 12.
#pragma once

#include "kdxseam/trilateration.h"

namespace kdx {

struct PointCovariance {
    bool determined = false; // false on the bases' plane, where J does not exist
    double cov[3][3] = {};   // mm^2
    double factor[3][3] = {}; // mm per count: column c is the point's move for one count on cord c
    double z_gain = 0;       // mm of z per mm of cord error, at most (|row 3 of J|)
};

// Leaves the caller's floating-point status as it was.
PointCovariance count_rounding_covariance(const Geometry &g, const Vector3 &point) noexcept;

} // namespace kdx
