#include "kdxseam/pointcov.h"

#include <cfenv>
#include <limits>

#include <Eigen/Dense>

namespace kdx {
namespace {

PointCovariance covariance_of(const Geometry &g, const Vector3 &point) {
    PointCovariance out;
    const Eigen::Vector3d p(point.v[0], point.v[1], point.v[2]);
    const Eigen::Vector3d base[3] = {{0, 0, 0}, {g.base.d12, 0, 0}, {g.base.p3x, g.base.p3y, 0}};
    // Rows of A: unit vectors from each base to the point, the derivatives
    // of the cord lengths by the point; J = dP/dr is A's inverse.
    Eigen::Matrix3d a;
    for (int c = 0; c < 3; ++c) {
        const Eigen::Vector3d d = p - base[c];
        const double r = d.norm();
        if (!(r > 0)) {
            out.z_gain = std::numeric_limits<double>::infinity();
            return out;
        }
        a.row(c) = d.transpose() / r;
    }
    Eigen::Matrix3d j;
    double det = 0;
    bool invertible = false;
    a.computeInverseAndDetWithCheck(j, det, invertible, 1e-12);
    if (!invertible) {
        // On the bases' plane the three spheres touch: z is not determined.
        out.z_gain = std::numeric_limits<double>::infinity();
        return out;
    }
    Eigen::Vector3d variance, scale;
    for (int c = 0; c < 3; ++c) {
        scale[c] = g.scale[c];
        variance[c] = g.scale[c] * g.scale[c] / 12.0;
    }
    const Eigen::Matrix3d cov = j * variance.asDiagonal() * j.transpose();
    const Eigen::Matrix3d factor = j * scale.asDiagonal();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            out.cov[r][c] = cov(r, c);
            out.factor[r][c] = factor(r, c);
        }
    out.z_gain = j.row(2).norm();
    out.determined = cov.allFinite() && factor.allFinite();
    return out;
}

} // namespace

PointCovariance count_rounding_covariance(const Geometry &g, const Vector3 &point) noexcept {
    // The caller's floating-point status is its own: this is not a measure.
    std::fenv_t env;
    std::feholdexcept(&env);
    const PointCovariance out = covariance_of(g, point);
    std::fesetenv(&env);
    return out;
}

} // namespace kdx
