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
    area2_ = d12 * p3y;
    ok_ = true;
}

bool PointModel::measurable(const Eigen::Vector3d &x, Equations &e) const {
    if (!ok_ || !(x.z() > 0)) return false;
    const double z = x.z(); // the bases lie in z = 0
    for (int c = 0; c < 3; ++c) {
        const double dx = x.x() - b_(0, c), dy = x.y() - b_(1, c);
        e.a(c, 0) = dx;
        e.a(c, 1) = dy;
        e.a(c, 2) = z;
        e.r[c] = std::sqrt(dx * dx + dy * dy + z * z);
        e.n[c] = (e.r[c] - p_[6 + c]) / p_[c];
        if (!(e.n[c] > 0)) return false;
    }
    // A's rows differ by the bases' differences, which lie in z = 0: its
    // determinant is z times twice the bases' triangle, z d12 p3y.
    e.det = z * area2_;
    return std::fabs(e.det) > 1e-9 * e.r[0] * e.r[1] * e.r[2];
}

bool PointModel::equations(const Eigen::Vector3d &x, Equations &e) const {
    if (!measurable(x, e)) return false;
    // |P - B_c|^2 = r_c^2 at fixed counts: (P - B_c) . dP = r_c dr_c + (P - B_c) . dB_c.
    for (int c = 0; c < 3; ++c) e.on_scale[c] = e.r[c] * e.n[c] * p_[c] / 1000.0; // dr = n ds, ds = s / 1000 per unit
    e.on_d12 = x.x() - b_(0, 1); // dB2 / dd12 = (1, 0, 0)
    for (int k = 0; k < 3; ++k) e.on_base3[k] = (x.x() - b_(0, 2)) * dp3x_[k] + (x.y() - b_(1, 2)) * dp3y_[k];
    return true;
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

PointModel::Share PointModel::share(const SetupMatrix &cov) const {
    // Row c of A^-1 R is row c of J D R with D = diag(1 / r_c); with J =
    // F diag(1 / s_c) it is also divided by s_c.  D R's rows, so divided:
    //   cord 1: n_1 e_scale1 / 1000 + e_t1 / s_1
    //   cord 2: n_2 e_scale2 / 1000 + e_t2 / s_2 + ((x - d12) / r_2) e_d12 / s_2
    //   cord 3: n_3 e_scale3 / 1000 + e_t3 / s_3 + ((x - p3x) / r_3) dp3x / s_3
    //           + ((y - p3y) / r_3) dp3y / s_3
    // (dp3x, dp3y: how base 3 moves with d12, d23, d31).
    SetupMatrix v = SetupMatrix::Zero(); // the directions, one a column
    constexpr int first[3] = {0, 2, 5};
    for (int c = 0; c < 3; ++c) {
        v(c, first[c]) = 1.0 / 1000.0;
        v(6 + c, first[c] + 1) = 1.0 / p_[c];
    }
    v(3, 4) = 1.0 / p_[1];
    for (int k = 0; k < 3; ++k) {
        v(3 + k, 7) = dp3x_[k] / p_[2];
        v(3 + k, 8) = dp3y_[k] / p_[2];
    }
    const SetupMatrix g = v.transpose() * cov * v;
    Share s;
    for (int l = 0; l < 2; ++l)
        for (int k = 0; k < 2; ++k) s.cord1[l][k] = g(k, l);
    for (int l = 0; l < 3; ++l)
        for (int k = 0; k < 5; ++k) s.cord2[l][k] = g(k, 2 + l);
    for (int l = 0; l < 4; ++l)
        for (int k = 0; k < 9; ++k) s.cord3[l][k] = g(k, 5 + l);
    return s;
}

bool PointModel::covariance(const Eigen::Vector3d &x, const double (&factor)[3][3], const Share &share,
                            Eigen::Matrix3d &out) const {
    Equations e;
    if (!measurable(x, e)) return false;
    // The directions' weights at x (Share); those of the top cords are 1.
    const double n0 = e.n[0], n1 = e.n[1], n2 = e.n[2];
    const double b = e.a(1, 0) / e.r[1], i2 = 1.0 / e.r[2], bx = e.a(2, 0) * i2, by = e.a(2, 1) * i2;
    // M = D' R C R^T D' (D' = diag(1 / (r_c s_c))), written out: a million
    // points ask.  t<c>[k] = sum of G(k, l) w_l over cord c's directions l;
    // M(i, c) = sum of w_k t<c>[k] over cord i's directions k.
    alignas(16) double t1[2], t2[6], t3[10];
    for (int k = 0; k < 2; ++k) t1[k] = share.cord1[0][k] * n0 + share.cord1[1][k];
    for (int k = 0; k < 6; ++k) t2[k] = share.cord2[0][k] * n1 + share.cord2[1][k] + share.cord2[2][k] * b;
    for (int k = 0; k < 10; ++k)
        t3[k] = share.cord3[0][k] * n2 + share.cord3[1][k] + share.cord3[2][k] * bx + share.cord3[3][k] * by;
    const double m00 = n0 * t1[0] + t1[1];
    const double m01 = n0 * t2[0] + t2[1];
    const double m02 = n0 * t3[0] + t3[1];
    const double m11 = n1 * t2[2] + t2[3] + b * t2[4];
    const double m12 = n1 * t3[2] + t3[3] + b * t3[4];
    const double m22 = n2 * t3[5] + t3[6] + bx * t3[7] + by * t3[8];
    // F M F^T, M and the result symmetric: Q = F M, then Q F^T.
    const double f00 = factor[0][0], f01 = factor[0][1], f02 = factor[0][2];
    const double f10 = factor[1][0], f11 = factor[1][1], f12 = factor[1][2];
    const double f20 = factor[2][0], f21 = factor[2][1], f22 = factor[2][2];
    const double q00 = f00 * m00 + f01 * m01 + f02 * m02, q01 = f00 * m01 + f01 * m11 + f02 * m12,
                 q02 = f00 * m02 + f01 * m12 + f02 * m22;
    const double q10 = f10 * m00 + f11 * m01 + f12 * m02, q11 = f10 * m01 + f11 * m11 + f12 * m12,
                 q12 = f10 * m02 + f11 * m12 + f12 * m22;
    const double q20 = f20 * m00 + f21 * m01 + f22 * m02, q21 = f20 * m01 + f21 * m11 + f22 * m12,
                 q22 = f20 * m02 + f21 * m12 + f22 * m22;
    out(0, 0) = q00 * f00 + q01 * f01 + q02 * f02;
    out(0, 1) = out(1, 0) = q00 * f10 + q01 * f11 + q02 * f12;
    out(0, 2) = out(2, 0) = q00 * f20 + q01 * f21 + q02 * f22;
    out(1, 1) = q10 * f10 + q11 * f11 + q12 * f12;
    out(1, 2) = out(2, 1) = q10 * f20 + q11 * f21 + q12 * f22;
    out(2, 2) = q20 * f20 + q21 * f21 + q22 * f22;
    // A NaN or an infinity anywhere leaves the sum not finite.
    return std::isfinite(out(0, 0) + out(0, 1) + out(0, 2) + out(1, 1) + out(1, 2) + out(2, 2));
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
