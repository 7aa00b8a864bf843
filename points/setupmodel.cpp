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

bool PointModel::linearise(const Eigen::Vector3d &x, Eigen::PartialPivLU<Eigen::Matrix3d> &lu, SetupJacobian &rhs) const {
    if (!ok_ || !(x.z() > 0)) return false;
    const SetupParams &p = p_;
    // |P - B_c|^2 = r_c^2 at fixed counts: (P - B_c) . dP = r_c dr_c + (P - B_c) . dB_c.
    Eigen::Matrix3d a;
    double r[3], n[3];
    for (int c = 0; c < 3; ++c) {
        a.row(c) = (x - b_.col(c)).transpose();
        r[c] = (x - b_.col(c)).norm();
        n[c] = (r[c] - p[6 + c]) / p[c];
        if (!(n[c] > 0)) return false;
    }
    rhs.setZero();
    for (int c = 0; c < 3; ++c) {
        rhs(c, c) = r[c] * n[c] * p[c] / 1000.0; // dr = n ds, ds = s / 1000 per unit
        rhs(c, 6 + c) = r[c];                    // dr = dt
    }
    rhs(1, 3) = x.x() - b_(0, 1); // dB2 / dd12 = (1, 0, 0)
    for (int k = 0; k < 3; ++k) rhs(2, 3 + k) = (x.x() - b_(0, 2)) * dp3x_[k] + (x.y() - b_(1, 2)) * dp3y_[k];
    if (!(std::fabs(a.determinant()) > 1e-9 * r[0] * r[1] * r[2])) return false;
    lu.compute(a);
    return true;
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
