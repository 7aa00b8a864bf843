// Reference data made the way ISO 10360-6 makes them: points on a known
// element, moved along their normals by deviations that lie in the null
// space of the transposed Jacobian of the least-squares problem at the
// known element.  The known element is then the exact least-squares
// solution, whatever the fitting algorithm.  The Jacobian here is this
// file's own (central differences of plain distance formulas), so a wrong
// Jacobian in the library cannot make its own data agree with it.
#include "fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kdx::features {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kPi = 3.14159265358979323846;

struct Elem {
    Kind kind;
    Vec3 p0;     // point (plane, line, axis: on it; sphere, circle: centre)
    Vec3 w0;     // unit: normal or axis
    double r = 0;
    double psi = 0; // cone half angle
};

Vec3 unit_u(const Vec3 &w) { return w.unitOrthogonal(); }
Vec3 unit_v(const Vec3 &w) { return w.cross(w.unitOrthogonal()); }

// The element moved by small parameters t, in a parameterisation of this
// test's own: shifts across the axis (or along the normal), tilts of the
// axis, then size.
struct Moved {
    Vec3 p, w;
    double r, psi;
};

Moved moved(const Elem &e, Kind k, const VectorXd &t) {
    const Vec3 u = unit_u(e.w0), v = unit_v(e.w0);
    Moved m{e.p0, e.w0, e.r, e.psi};
    switch (k) {
    case Kind::Plane:
        m.p += t[0] * e.w0;
        m.w = (e.w0 + t[1] * u + t[2] * v).normalized();
        break;
    case Kind::Sphere:
        m.p += t.head<3>();
        m.r += t[3];
        break;
    case Kind::Circle: // the centre in space, the normal's tilts, the radius
        m.p += t[0] * u + t[1] * v + t[2] * e.w0;
        m.w = (e.w0 + t[3] * u + t[4] * v).normalized();
        m.r += t[5];
        break;
    default: // line, cylinder, cone
        m.p += t[0] * u + t[1] * v;
        m.w = (e.w0 + t[2] * u + t[3] * v).normalized();
        if (t.size() > 4) m.r += t[4];
        if (t.size() > 5) m.psi += t[5];
        break;
    }
    return m;
}

int nparams(Kind k) {
    switch (k) {
    case Kind::Plane: return 3;
    case Kind::Circle: return 6;
    case Kind::Sphere: return 4;
    case Kind::Line: return 4;
    case Kind::Cylinder: return 5;
    case Kind::Cone: return 6;
    default: return 0;
    }
}

// Signed orthogonal distance of q from the moved element; for the line,
// the offset along direction n; for the circle, component 0 is the height
// over its plane.
double distance(Kind k, const Moved &m, const Vec3 &q, const Vec3 &n, int comp) {
    const Vec3 d = q - m.p;
    const Vec3 perp = d - d.dot(m.w) * m.w;
    if (k == Kind::Circle && comp == 0) return d.dot(m.w);
    switch (k) {
    case Kind::Plane: return d.dot(m.w);
    case Kind::Sphere: return d.norm() - m.r;
    case Kind::Line: return n.dot(perp);
    case Kind::Circle:
    case Kind::Cylinder: return perp.norm() - m.r;
    case Kind::Cone: return (perp.norm() - m.r) * std::cos(m.psi) - d.dot(m.w) * std::sin(m.psi);
    default: return 0;
    }
}

// `n[c][i]`: the direction in which component c of point i is measured.
using Dirs = std::vector<std::vector<Vec3>>;

MatrixXd jacobian(Kind k, const Elem &e, const std::vector<Vec3> &q, const Dirs &n) {
    const int np = nparams(k);
    const std::size_t m = n.size();
    MatrixXd J(q.size() * m, np);
    for (int j = 0; j < np; ++j) {
        VectorXd tp = VectorXd::Zero(np), tm = VectorXd::Zero(np);
        const double h = 1e-5;
        tp[j] = h;
        tm[j] = -h;
        const Moved a = moved(e, k, tp), b = moved(e, k, tm);
        for (std::size_t i = 0; i < q.size(); ++i)
            for (std::size_t c = 0; c < m; ++c)
                J(i * m + c, j) = (distance(k, a, q[i], n[c][i], int(c)) - distance(k, b, q[i], n[c][i], int(c))) / (2 * h);
    }
    return J;
}

// Deviations e with J(q)' e = 0 at the moved points q = foot + sum_c e_c n_c:
// the Jacobian depends a little on where the points are, so a few rounds.
// `dev` gets the deviations, point by point, component by component.
std::vector<Vec3> null_space_points(Kind k, const Elem &e, const std::vector<Vec3> &foot, const Dirs &n,
                                    double amplitude, std::mt19937_64 &g, VectorXd *dev_out = nullptr) {
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t m = n.size();
    VectorXd v(foot.size() * m);
    for (auto &x : v) x = u(g);
    std::vector<Vec3> q = foot;
    VectorXd dev = VectorXd::Zero(v.size());
    for (int round = 0; round < 8; ++round) {
        const MatrixXd J = jacobian(k, e, q, n);
        const Eigen::HouseholderQR<MatrixXd> qr(J);
        const MatrixXd Q = qr.householderQ() * MatrixXd::Identity(J.rows(), J.cols());
        dev = v - Q * (Q.transpose() * v);
        dev *= amplitude / dev.cwiseAbs().maxCoeff();
        for (std::size_t i = 0; i < foot.size(); ++i) {
            q[i] = foot[i];
            for (std::size_t c = 0; c < m; ++c) q[i] += dev[i * m + c] * n[c][i];
        }
    }
    const MatrixXd J = jacobian(k, e, q, n);
    EXPECT_LT((J.transpose() * dev).norm(), 1e-9 * std::sqrt(double(foot.size())));
    if (dev_out) *dev_out = dev;
    return q;
}

struct Case {
    std::string name;
    Kind kind;
    bool partial;
    Elem e;
    double arc; // degrees around the axis (circle, cylinder, cone) or cap opening (sphere)
    double z0, z1; // along the axis (line, cylinder, cone)
};

// Points on the element, their unit normals.
void sample(const Case &c, std::size_t n, std::mt19937_64 &g, std::vector<Vec3> &foot, std::vector<Vec3> &nrm) {
    const Elem &e = c.e;
    const Vec3 u = unit_u(e.w0), v = unit_v(e.w0);
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double f = (i + 0.5) / double(n);
        const double a = c.arc * kPi / 180 * f;
        const Vec3 radial = std::cos(a) * u + std::sin(a) * v;
        const double z = c.z0 + (c.z1 - c.z0) * unit(g);
        switch (c.kind) {
        case Kind::Plane:
            foot.push_back(e.p0 + (unit(g) - 0.5) * 300 * u + (unit(g) - 0.5) * 150 * v);
            nrm.push_back(e.w0);
            break;
        case Kind::Line:
            foot.push_back(e.p0 + z * e.w0);
            nrm.push_back(radial);
            break;
        case Kind::Circle:
            foot.push_back(e.p0 + e.r * radial);
            nrm.push_back(radial);
            break;
        case Kind::Sphere: {
            // Polar angle up to half the opening from w0, azimuth all round.
            const double pol = std::acos(1 - unit(g) * (1 - std::cos(c.arc / 2 * kPi / 180)));
            const double az = 2 * kPi * unit(g);
            const Vec3 d = std::cos(pol) * e.w0 + std::sin(pol) * (std::cos(az) * u + std::sin(az) * v);
            foot.push_back(e.p0 + e.r * d);
            nrm.push_back(d);
            break;
        }
        case Kind::Cylinder:
            foot.push_back(e.p0 + z * e.w0 + e.r * radial);
            nrm.push_back(radial);
            break;
        case Kind::Cone:
            foot.push_back(e.p0 + z * e.w0 + (e.r + z * std::tan(e.psi)) * radial);
            nrm.push_back(std::cos(e.psi) * radial - std::sin(e.psi) * e.w0);
            break;
        default: break;
        }
    }
}

double angle(const Vec3 &a, const Vec3 &b) { return std::atan2(a.cross(b).norm(), a.dot(b)); }

TEST(ReferenceData, EveryElementFullAndPartialIsTheExactSolution) {
    const Vec3 far(1300, -900, 1200); // 1.99 m from the origin
    const Vec3 near(150, 420, 610);
    const Vec3 tilt = Vec3(0.3, -0.2, 1).normalized();
    const Vec3 side = Vec3(1, 0.4, -0.25).normalized();
    const double psi = 14 * kPi / 180;
    const std::vector<Case> cases = {
        {"line", Kind::Line, false, {Kind::Line, far, side}, 360, -150, 150},
        {"line near", Kind::Line, false, {Kind::Line, near, tilt}, 360, -80, 120},
        {"plane", Kind::Plane, false, {Kind::Plane, far, tilt}, 0, 0, 0},
        {"plane steep", Kind::Plane, false, {Kind::Plane, near, side}, 0, 0, 0},
        {"circle", Kind::Circle, false, {Kind::Circle, far, tilt, 40}, 360, 0, 0},
        {"circle 30 deg arc", Kind::Circle, true, {Kind::Circle, far, side, 40}, 30, 0, 0},
        {"circle 90 deg arc", Kind::Circle, true, {Kind::Circle, far, tilt, 40}, 90, 0, 0},
        {"circle 90 deg arc near", Kind::Circle, true, {Kind::Circle, near, side, 15}, 90, 0, 0},
        {"circle 200 deg arc", Kind::Circle, true, {Kind::Circle, far, side, 60}, 200, 0, 0},
        {"sphere", Kind::Sphere, false, {Kind::Sphere, far, tilt, 25}, 360, 0, 0},
        {"sphere 40 deg cap", Kind::Sphere, true, {Kind::Sphere, far, side, 25}, 40, 0, 0},
        {"cylinder", Kind::Cylinder, false, {Kind::Cylinder, far, tilt, 20}, 360, 0, 60},
        {"cylinder 60 deg segment", Kind::Cylinder, true, {Kind::Cylinder, far, side, 20}, 60, 0, 60},
        {"cylinder short ring", Kind::Cylinder, true, {Kind::Cylinder, near, side, 40}, 360, 0, 8},
        {"cone", Kind::Cone, false, {Kind::Cone, far, tilt, 30, psi}, 360, -20, 40},
        {"cone short segment", Kind::Cone, true, {Kind::Cone, far, side, 30, psi}, 360, 0, 8},
        {"cone 120 deg segment", Kind::Cone, true, {Kind::Cone, near, tilt, 30, 30 * kPi / 180}, 120, 0, 25},
    };
    std::mt19937_64 g(42);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3> foot, nrm;
        sample(c, 60, g, foot, nrm);
        const double amp = 0.01; // mm
        // The circle in space: deviations across its plane and along the
        // radius together, in the null space of the 3D distances' Jacobian.
        const Dirs dirs = c.kind == Kind::Circle ? Dirs{std::vector<Vec3>(foot.size(), c.e.w0), nrm} : Dirs{nrm};
        VectorXd dev;
        const std::vector<Vec3> pts = null_space_points(c.kind, c.e, foot, dirs, amp, g, &dev);
        const FitResult r = fit(c.kind, pts);
        ASSERT_TRUE(r.ok) << r.error;
        const Feature &f = r.feature;
        const double tol = c.partial ? 1e-4 : 1e-5, tol_rad = c.partial ? 1e-5 : 1e-6;
        const Vec3 d = f.point - c.e.p0;
        switch (c.kind) {
        case Kind::Plane:
            EXPECT_LT(std::fabs(d.dot(c.e.w0)), tol);
            EXPECT_LT(angle(f.direction, c.e.w0.dot(f.direction) < 0 ? -c.e.w0 : c.e.w0), tol_rad);
            break;
        case Kind::Circle:
        case Kind::Sphere:
            EXPECT_LT(d.norm(), tol);
            EXPECT_NEAR(f.radius, c.e.r, tol);
            if (c.kind == Kind::Circle) {
                EXPECT_LT(angle(f.direction, c.e.w0.dot(f.direction) < 0 ? -c.e.w0 : c.e.w0), tol_rad);
            }
            break;
        default: {
            // On the true axis, and for a cone the true radius there.
            const Vec3 w = c.kind == Kind::Cone ? c.e.w0 : (c.e.w0.dot(f.direction) < 0 ? -c.e.w0 : c.e.w0);
            EXPECT_LT((d - d.dot(c.e.w0) * c.e.w0).norm(), tol);
            EXPECT_LT(angle(f.direction, w), tol_rad);
            if (c.kind == Kind::Cylinder) {
                EXPECT_NEAR(f.radius, c.e.r, tol);
            }
            if (c.kind == Kind::Cone) {
                EXPECT_NEAR(f.radius, c.e.r + d.dot(c.e.w0) * std::tan(c.e.psi), tol);
                EXPECT_NEAR(f.half_angle, c.e.psi, tol_rad);
            }
        }
        }
        // The deviations are the residuals (the circle's: those along the radius).
        double largest = 0;
        for (std::size_t i = 0; i < foot.size(); ++i) largest = std::max(largest, std::fabs(dev[i * dirs.size() + dirs.size() - 1]));
        EXPECT_NEAR(std::max(f.form.max, -f.form.min), largest, 1e-6);
    }
}

// The projected circle has its own exact data: deviations across the plane
// in the null space of the plane's Jacobian, then along the radius in that
// of the circle in the plane.  On a whole circle both circles agree.
TEST(ReferenceData, ProjectedCircleIsTheExactSolutionOfItsOwnProblem) {
    const Vec3 far(1300, -900, 1200);
    const Vec3 side = Vec3(1, 0.4, -0.25).normalized();
    std::mt19937_64 g(7);
    for (double arc : {90.0, 360.0}) {
        SCOPED_TRACE(arc);
        const Case c{"arc", Kind::Circle, true, {Kind::Circle, far, side, 40}, arc, 0, 0};
        std::vector<Vec3> foot, nrm;
        sample(c, 60, g, foot, nrm);
        std::vector<Vec3> pts = foot;
        {
            std::uniform_real_distribution<double> u(-1, 1);
            VectorXd radial(foot.size()), across(foot.size());
            for (auto &x : radial) x = u(g);
            for (auto &x : across) x = u(g);
            // Linear in the deviations, at the foot points: the circle in
            // the plane has parameters (x0, y0, r), the plane (t, a, b).
            MatrixXd Jc(foot.size(), 3), Jp(foot.size(), 3);
            const Vec3 uu = unit_u(c.e.w0), vv = unit_v(c.e.w0);
            for (std::size_t i = 0; i < foot.size(); ++i) {
                Jc.row(i) << -nrm[i].dot(uu), -nrm[i].dot(vv), -1;
                const Vec3 d = foot[i] - c.e.p0;
                Jp.row(i) << -1, d.dot(uu), d.dot(vv);
            }
            auto project = [](const MatrixXd &J, VectorXd v) {
                const Eigen::HouseholderQR<MatrixXd> qr(J);
                const MatrixXd Q = qr.householderQ() * MatrixXd::Identity(J.rows(), J.cols());
                v -= Q * (Q.transpose() * v);
                return VectorXd(0.01 * v / v.cwiseAbs().maxCoeff());
            };
            radial = project(Jc, radial);
            across = project(Jp, across);
            for (std::size_t i = 0; i < foot.size(); ++i) pts[i] = foot[i] + radial[i] * nrm[i] + across[i] * c.e.w0;
        }
        const FitResult p = fit_circle_projected(pts);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_LT((p.feature.point - c.e.p0).norm(), 1e-4);
        EXPECT_NEAR(p.feature.radius, c.e.r, 1e-4);
        EXPECT_LT(angle(p.feature.direction, c.e.w0.dot(p.feature.direction) < 0 ? -c.e.w0 : c.e.w0), 1e-5);
        const FitResult j = fit(Kind::Circle, pts);
        ASSERT_TRUE(j.ok);
        if (arc == 360.0) {
            EXPECT_LT((j.feature.point - p.feature.point).norm(), 1e-5);
        }
    }
}

} // namespace
} // namespace kdx::features
