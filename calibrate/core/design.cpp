#include "design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kdxseam/pointcov.h"
#include "priors.h"

namespace kdx::cal {

bool bases_of(const Params &p, Eigen::Vector3d base[3]) {
    const double d12 = p[3], d23 = p[4], d31 = p[5];
    if (!(d12 > 0)) return false;
    const double p3x = (d31 * d31 - d23 * d23 + d12 * d12) / (2.0 * d12);
    const double yy = d31 * d31 - p3x * p3x;
    if (!(yy > 0)) return false;
    base[0] = {0, 0, 0};
    base[1] = {d12, 0, 0};
    base[2] = {p3x, std::sqrt(yy), 0};
    return true;
}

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
    v.z1 = std::max(v.z0 + 100.0, 0.6 * dmax);
    return v;
}

bool point_model(const Params &p, const Eigen::Vector3d &x, Matrix39 &g) {
    Eigen::Vector3d b[3];
    if (!bases_of(p, b) || !(x.z() > 0)) return false;
    const double d12 = p[3], d23 = p[4], d31 = p[5];
    const double p3x = b[2].x(), p3y = b[2].y();
    // The third base moves with the distances.
    const double dp3x[3] = {1.0 - p3x / d12, -d23 / d12, d31 / d12};
    double dp3y[3];
    for (int k = 0; k < 3; ++k) dp3y[k] = ((k == 2 ? d31 : 0.0) - p3x * dp3x[k]) / p3y;

    // |P - B_c|^2 = r_c^2 at fixed counts: (P - B_c) . dP = r_c dr_c + (P - B_c) . dB_c.
    Eigen::Matrix3d a;
    double r[3], n[3];
    for (int c = 0; c < 3; ++c) {
        a.row(c) = (x - b[c]).transpose();
        r[c] = (x - b[c]).norm();
        n[c] = (r[c] - p[6 + c]) / p[c];
        if (!(n[c] > 0)) return false;
    }
    Eigen::Matrix<double, 3, kParams> rhs = Eigen::Matrix<double, 3, kParams>::Zero();
    for (int c = 0; c < 3; ++c) {
        rhs(c, c) = r[c] * n[c] * p[c] / 1000.0; // dr = n ds, ds = s / 1000 per unit
        rhs(c, 6 + c) = r[c];                    // dr = dt
    }
    rhs(1, 3) = (x - b[1]).x();                  // dB2 / dd12 = (1, 0, 0)
    for (int k = 0; k < 3; ++k) rhs(2, 3 + k) = (x - b[2]).x() * dp3x[k] + (x - b[2]).y() * dp3y[k];
    const Eigen::PartialPivLU<Eigen::Matrix3d> lu(a);
    if (!(std::fabs(a.determinant()) > 1e-9 * r[0] * r[1] * r[2])) return false;
    g = lu.solve(rhs);
    return g.allFinite();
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
    return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(&pc.cov[0][0]);
}

double bound95(const Eigen::Matrix3d &cov) { return 2.0 * std::sqrt(cov.trace()); }

bool bar_row(const Params &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b, Row9 &j, double &var) {
    Matrix39 ga, gb;
    if (!point_model(p, a, ga) || !point_model(p, b, gb)) return false;
    const Eigen::Vector3d u = (a - b).normalized();
    j = u.transpose() * (ga - gb);
    var = u.dot((rounding_covariance(p, a) + rounding_covariance(p, b)) * u);
    return j.allFinite() && var > 0;
}

Matrix9 prior_information(const Priors &pr, const Params &p) {
    // Rows of the priors' Jacobian in fit units, each over its deviation.
    Eigen::Matrix<double, kPriorRows, kParams> j = Eigen::Matrix<double, kPriorRows, kParams>::Zero();
    for (int c = 0; c < 3; ++c) {
        const double ds = p[c] / 1000.0;
        j(c, c) = pr.bar_counts[c] * ds / pr.sigma_bar[c];
        j(3 + c, c) = pr.base_counts[c] * ds / pr.sigma_base[c];
        j(3 + c, 3 + c) = -1.0 / pr.sigma_base[c];
        j(6 + c, 6 + c) = 1.0 / pr.sigma_top[c];
    }
    return j.transpose() * j;
}

Prediction predict(const Params &p, const Matrix9 &cov, const Volume &v, int n) {
    Prediction out;
    out.volume = v;
    std::vector<double> errs;
    for (int ix = 0; ix < n; ++ix)
        for (int iy = 0; iy < n; ++iy)
            for (int iz = 0; iz < n; ++iz) {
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
    out.p95 = errs[std::min(errs.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * errs.size())) - 1)];
    out.ok = true;
    return out;
}

} // namespace kdx::cal
