/*
 * Predicts how accurately points can be measured over a box above the base triangle, and gives the
 * fit one Jacobian row per bar pose. Both linearise the point model at fixed counts and treat the
 * rounding of the counts as a separate covariance. Where that rounding cannot be determined it is
 * infinite, so predict reports an unbounded error there instead of a good one.
 */
#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kdxseam/pointcov.h"
#include "priors.h"

namespace kdx::cal {

Volume working_volume(const Params &p) {
    Eigen::Vector3d b[3];
    Volume v;
    if (!bases_of(p, b)) return v;
    const Eigen::Vector3d c = (b[0] + b[1] + b[2]) / 3.0;
    const double dmax = std::max({p[3], p[4], p[5]});
    v.x0 = c.x() - 0.375 * dmax;
    v.x1 = c.x() + 0.375 * dmax;
    v.y0 = c.y() - 0.375 * dmax;
    v.y1 = c.y() + 0.375 * dmax;
    v.z0 = 200.0;
    // Keeps the box at least 100 mm high: a 2000 mm longest distance gives a top of 1200, a 400 mm
    // one 300 rather than 240.
    v.z1 = std::max(v.z0 + 100.0, 0.6 * dmax);
    return v;
}

Eigen::Matrix3d rounding_covariance(const Params &p, const Eigen::Vector3d &x) {
    kdx::Geometry geo;
    for (int c = 0; c < 3; ++c) {
        geo.scale[c] = p[c];
        geo.top[c] = p[6 + c];
    }
    const double inf = std::numeric_limits<double>::infinity();
    if (kdx::base_from_distances(p[3], p[4], p[5], geo.base) != 0) return Eigen::Matrix3d::Constant(inf);
    const kdx::PointCovariance pc = kdx::count_rounding_covariance(geo, Vector3{{x.x(), x.y(), x.z()}});
    if (!pc.determined) return Eigen::Matrix3d::Constant(inf);
    // The seam's array is row-major, Eigen's default is not; returning by value copies it before
    // pc goes away.
    return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&pc.cov[0][0]);
}

double bound95(const Eigen::Matrix3d &cov) { return 2.0 * std::sqrt(cov.trace()); }

bool bar_row(const Params &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b, Row9 &j, double &var) {
    Matrix39 ga, gb;
    if (!point_model(p, a, ga) || !point_model(p, b, gb)) return false;
    const Eigen::Vector3d u = (a - b).normalized();
    // A length changes only by the ends' relative motion along the bar, so shifts common to both
    // cancel.
    j = u.transpose() * (ga - gb);
    var = u.dot((rounding_covariance(p, a) + rounding_covariance(p, b)) * u);
    return j.allFinite() && var > 0;
}

Prediction predict(const Params &p, const Matrix9 &cov, const Volume &v, int n) {
    Prediction out;
    out.volume = v;
    std::vector<double> errs;
    for (int ix = 0; ix < n; ++ix)
        for (int iy = 0; iy < n; ++iy)
            for (int iz = 0; iz < n; ++iz) {
                // n must be at least 2, as n - 1 divides; both faces of the box are sampled.
                const Eigen::Vector3d x{v.x0 + (v.x1 - v.x0) * ix / (n - 1), v.y0 + (v.y1 - v.y0) * iy / (n - 1),
                                        v.z0 + (v.z1 - v.z0) * iz / (n - 1)};
                Matrix39 g;
                if (!point_model(p, x, g)) continue;
                const Eigen::Matrix3d rounding = rounding_covariance(p, x);
                const double e = bound95(g * cov * g.transpose() + rounding);
                const double f = bound95(rounding);
                errs.push_back(e);
                if (e > out.worst) {
                    out.worst = e;
                    out.worst_at = x;
                }
                out.floor = std::max(out.floor, f);
            }
    if (errs.empty()) return out;
    std::sort(errs.begin(), errs.end());
    // Nearest rank, zero-based: 343 points give ceil(325.85) - 1 = 325.
    out.p95 = errs[std::min(errs.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * errs.size())) - 1)];
    out.ok = true;
    return out;
}

} // namespace kdx::cal
