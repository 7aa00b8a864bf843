#include "setupmodel.h"

#include <cmath>

#include <Eigen/Dense>

namespace kdx::points {

const char *const kSetupParamNames[kSetupParams] = {"scale 1", "scale 2", "scale 3", "d12", "d23", "d31", "t1", "t2", "t3"};
const char *const kSetupParamUnits[kSetupParams] = {"mm/count", "mm/count", "mm/count", "mm", "mm", "mm", "mm", "mm", "mm"};

SetupParams setup_params(const kdx::ParameterRecord &r) {
    return {r.scale[0], r.scale[1], r.scale[2], r.d12, r.d23, r.d31, r.t[0], r.t[1], r.t[2]};
}

bool bases_of(const SetupParams &p, Eigen::Vector3d base[3]) {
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

PointModel::PointModel(const SetupParams &p) : p_(p) {
    Eigen::Vector3d b[3];
    if (!bases_of(p, b)) return;
    for (int c = 0; c < 3; ++c) b_.col(c) = b[c];
    const double d12 = p[3], d23 = p[4], d31 = p[5];
    const double p3x = b[2].x(), p3y = b[2].y();
    // The third base moves with the distances.
    dp3x_[0] = 1.0 - p3x / d12;
    dp3x_[1] = -d23 / d12;
    dp3x_[2] = d31 / d12;
    for (int k = 0; k < 3; ++k) dp3y_[k] = ((k == 2 ? d31 : 0.0) - p3x * dp3x_[k]) / p3y;
    ok_ = true;
}

bool PointModel::equations(const Eigen::Vector3d &x, Equations &e) const {
    if (!ok_ || !(x.z() > 0)) return false;
    const SetupParams &p = p_;
    // |P - B_c|^2 = r_c^2 at fixed counts: (P - B_c) . dP = r_c dr_c + (P - B_c) . dB_c.
    for (int c = 0; c < 3; ++c) {
        e.a.row(c) = (x - b_.col(c)).transpose();
        e.r[c] = e.a.row(c).norm();
        const double n = (e.r[c] - p[6 + c]) / p[c];
        if (!(n > 0)) return false;
        e.on_scale[c] = e.r[c] * n * p[c] / 1000.0; // dr = n ds, ds = s / 1000 per unit
    }
    e.on_d12 = x.x() - b_(0, 1); // dB2 / dd12 = (1, 0, 0)
    for (int k = 0; k < 3; ++k) e.on_base3[k] = (x.x() - b_(0, 2)) * dp3x_[k] + (x.y() - b_(1, 2)) * dp3y_[k];
    e.det = e.a.determinant();
    return std::fabs(e.det) > 1e-9 * e.r[0] * e.r[1] * e.r[2];
}

bool PointModel::linearise(const Eigen::Vector3d &x, Eigen::PartialPivLU<Eigen::Matrix3d> &lu, SetupJacobian &rhs) const {
    Equations e;
    if (!equations(x, e)) return false;
    rhs.setZero();
    for (int c = 0; c < 3; ++c) {
        rhs(c, c) = e.on_scale[c];
        rhs(c, 6 + c) = e.r[c]; // dr = dt
    }
    rhs(1, 3) = e.on_d12;
    for (int k = 0; k < 3; ++k) rhs(2, 3 + k) = e.on_base3[k];
    lu.compute(e.a);
    return true;
}

bool PointModel::covariance(const Eigen::Vector3d &x, const SetupMatrix &cov, Eigen::Matrix3d &out) const {
    Equations e;
    if (!equations(x, e)) return false;
    // The equations' right-hand side has two to five entries a row: R C R^T
    // from C's columns, then A^-1 (R C R^T) A^-T with A^-1 from cross products.
    using V9 = Eigen::Matrix<double, kSetupParams, 1>;
    const V9 w0 = cov.col(0) * e.on_scale[0] + cov.col(6) * e.r[0];
    const V9 w1 = cov.col(1) * e.on_scale[1] + cov.col(7) * e.r[1] + cov.col(3) * e.on_d12;
    const V9 w2 = cov.col(2) * e.on_scale[2] + cov.col(8) * e.r[2] + cov.col(3) * e.on_base3[0] +
                  cov.col(4) * e.on_base3[1] + cov.col(5) * e.on_base3[2];
    const auto row0 = [&](const V9 &w) { return e.on_scale[0] * w[0] + e.r[0] * w[6]; };
    const auto row1 = [&](const V9 &w) { return e.on_scale[1] * w[1] + e.r[1] * w[7] + e.on_d12 * w[3]; };
    const auto row2 = [&](const V9 &w) {
        return e.on_scale[2] * w[2] + e.r[2] * w[8] + e.on_base3[0] * w[3] + e.on_base3[1] * w[4] + e.on_base3[2] * w[5];
    };
    Eigen::Matrix3d m;
    m(0, 0) = row0(w0);
    m(0, 1) = m(1, 0) = row0(w1);
    m(0, 2) = m(2, 0) = row0(w2);
    m(1, 1) = row1(w1);
    m(1, 2) = m(2, 1) = row1(w2);
    m(2, 2) = row2(w2);
    Eigen::Matrix3d inv;
    inv.col(0) = e.a.row(1).cross(e.a.row(2)).transpose() / e.det;
    inv.col(1) = e.a.row(2).cross(e.a.row(0)).transpose() / e.det;
    inv.col(2) = e.a.row(0).cross(e.a.row(1)).transpose() / e.det;
    out.noalias() = inv * m * inv.transpose();
    return out.allFinite();
}

bool PointModel::jacobian(const Eigen::Vector3d &x, SetupJacobian &g) const {
    Eigen::PartialPivLU<Eigen::Matrix3d> lu;
    SetupJacobian rhs;
    if (!linearise(x, lu, rhs)) return false;
    g = lu.solve(rhs);
    return g.allFinite();
}

bool PointModel::jacobian_times(const Eigen::Vector3d &x, const SetupMatrix &m, SetupJacobian &out) const {
    Eigen::PartialPivLU<Eigen::Matrix3d> lu;
    SetupJacobian rhs;
    if (!linearise(x, lu, rhs)) return false;
    const SetupJacobian rm = rhs * m;
    out = lu.solve(rm);
    return out.allFinite();
}

bool PointModel::jacobian_times(const Eigen::Vector3d &x, const Eigen::Matrix<double, kSetupParams, 1> &v,
                                Eigen::Vector3d &out) const {
    Eigen::PartialPivLU<Eigen::Matrix3d> lu;
    SetupJacobian rhs;
    if (!linearise(x, lu, rhs)) return false;
    const Eigen::Vector3d rv = rhs * v;
    out = lu.solve(rv);
    return out.allFinite();
}

bool point_model(const SetupParams &p, const Eigen::Vector3d &x, SetupJacobian &g) {
    return PointModel(p).jacobian(x, g);
}

bool point_parameter_jacobian(const SetupParams &p, const Eigen::Vector3d &point, SetupJacobian &out) {
    SetupJacobian g;
    if (!point_model(p, point, g)) return false;
    for (int k = 0; k < kSetupParams; ++k) out.col(k) = g.col(k) / fit_unit(p, k);
    return out.allFinite();
}

Priors setup_priors(const kdx::ParameterRecord &r, const SetupTolerances &tol) {
    Priors pr;
    pr.tolerances = tol;
    pr.bar = r.bar_length;
    const double d[3] = {r.d12, r.d23, r.d31};
    const double third = 1.0 / 3.0, twelfth = 1.0 / 12.0;
    for (int c = 0; c < 3; ++c) {
        const double s = r.scale[c];
        pr.bar_counts[c] = r.bar_length / s;
        pr.base_counts[c] = d[c] / s;
        pr.top[c] = r.t[c];
        pr.sigma_bar[c] = std::sqrt(tol.bar_pull * tol.bar_pull * third + s * s * twelfth);
        pr.sigma_base[c] = std::sqrt(tol.base * tol.base * third + s * s * twelfth);
        pr.sigma_top[c] = std::sqrt(tol.top * tol.top * third + tol.top_reading * tol.top_reading * twelfth);
    }
    return pr;
}

SetupMatrix prior_information(const Priors &pr, const SetupParams &p) {
    // Rows of the priors' Jacobian in fit units, each over its deviation:
    // bar pulls, base distances, top cords.
    Eigen::Matrix<double, 9, kSetupParams> j = Eigen::Matrix<double, 9, kSetupParams>::Zero();
    for (int c = 0; c < 3; ++c) {
        const double ds = p[c] / 1000.0;
        j(c, c) = pr.bar_counts[c] * ds / pr.sigma_bar[c];
        j(3 + c, c) = pr.base_counts[c] * ds / pr.sigma_base[c];
        j(3 + c, 3 + c) = -1.0 / pr.sigma_base[c];
        j(6 + c, 6 + c) = 1.0 / pr.sigma_top[c];
    }
    return j.transpose() * j;
}

} // namespace kdx::points
