#include "relations.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace kdx::features {
namespace {

constexpr double kDeg = 180.0 / 3.14159265358979323846;
// Below this sine two directions are called parallel.
constexpr double kParallel = 1e-9;

using Both = Eigen::Matrix<double, 2 * kParams, 1>;

Vec3 pt(const Both &x, int f) { return x.segment<3>(f * kParams); }
Vec3 dir(const Both &x, int f) { return x.segment<3>(f * kParams + 3).normalized(); }

bool axial(const Feature &f) {
    return f.kind == Kind::Line || f.kind == Kind::Cylinder || f.kind == Kind::Cone;
}
bool planar(const Feature &f) { return f.kind == Kind::Plane || f.kind == Kind::Circle; }

// Both features' setup shares, stacked (what moves with the setup); none
// unless one of them has a share.
Eigen::Matrix<double, 2 * kParams, Eigen::Dynamic> setup_of(const Feature &a, const Feature &b) {
    const Eigen::Index k = std::max(a.u.setup.cols(), b.u.setup.cols());
    Eigen::Matrix<double, 2 * kParams, Eigen::Dynamic> s = Eigen::Matrix<double, 2 * kParams, Eigen::Dynamic>::Zero(2 * kParams, k);
    if (a.u.setup.cols() == k) s.topRows<kParams>() = a.u.setup;
    if (b.u.setup.cols() == k) s.bottomRows<kParams>() = b.u.setup;
    return s;
}

// The joint covariance of two features: their own, independent, and the
// setup's share that both hold, correlated between them.
Eigen::Matrix<double, 2 * kParams, 2 * kParams> joint(const Feature &a, const Feature &b) {
    Eigen::Matrix<double, 2 * kParams, 2 * kParams> c = Eigen::Matrix<double, 2 * kParams, 2 * kParams>::Zero();
    c.topLeftCorner<kParams, kParams>() = a.u.cov;
    c.bottomRightCorner<kParams, kParams>() = b.u.cov;
    if (a.u.setup.cols() > 0 && a.u.setup.cols() == b.u.setup.cols()) {
        c.topRightCorner<kParams, kParams>() = a.u.setup * b.u.setup.transpose();
        c.bottomLeftCorner<kParams, kParams>() = b.u.setup * a.u.setup.transpose();
    }
    return c;
}

template <int N>
Eigen::Matrix<double, N, 2 * kParams> sensitivities(const std::function<Eigen::Matrix<double, N, 1>(const Both &)> &f,
                                                    const Both &x,
                                                    const Eigen::Matrix<double, 2 * kParams, 2 * kParams> &c) {
    Eigen::Matrix<double, N, 2 * kParams> J = Eigen::Matrix<double, N, 2 * kParams>::Zero();
    for (int j = 0; j < 2 * kParams; ++j) {
        const double s = std::sqrt(std::max(0.0, c(j, j)));
        if (!(s > 0)) continue;
        const double h = 1e-3 * s;
        Both xp = x, xm = x;
        xp[j] += h;
        xm[j] -= h;
        J.col(j) = (f(xp) - f(xm)) / (2 * h);
    }
    return J;
}

Value scalar(const Feature &a, const Feature &b, const std::function<double(const Both &)> &f) {
    Value v;
    Both x;
    x << a.params(), b.params();
    v.value = f(x);
    v.ok = std::isfinite(v.value);
    if (!v.ok) {
        v.error = "not defined for these features";
        return v;
    }
    if (a.u.known && b.u.known) {
        const auto c = joint(a, b);
        // One pair of evaluations per parameter gives both the central
        // slope and the slopes on either side.
        Eigen::Matrix<double, 1, 2 * kParams> J = Eigen::Matrix<double, 1, 2 * kParams>::Zero();
        // Parallel or perpendicular features, a point on a line, crossing
        // lines: the result is the size of something that passes through
        // zero, and its slope turns over there.  A central difference then
        // says 0 and the result would claim no uncertainty at all.  Where a
        // parameter's slope turns over, take the size of the slope on either
        // side instead: the uncertainty becomes the spread of the quantity
        // whose size is taken, which is what the result scatters by.
        double folded = 0;
        bool kink = false;
        for (int j = 0; j < 2 * kParams; ++j) {
            const double s = std::sqrt(std::max(0.0, c(j, j)));
            if (!(s > 0)) continue;
            const double h = 1e-3 * s;
            Both xp = x, xm = x;
            xp[j] += h;
            xm[j] -= h;
            const double fp = f(xp), fm = f(xm);
            J[j] = (fp - fm) / (2 * h);
            const double up = (fp - v.value) / h, down = (v.value - fm) / h;
            const double big = std::max(std::fabs(up), std::fabs(down));
            if (up * down < 0 && std::fabs(up + down) < 0.5 * big) kink = true;
            folded += c(j, j) * big * big;
        }
        v.known = true;
        v.u = std::sqrt(std::max(0.0, (J * c * J.transpose())(0, 0)));
        if (kink) v.u = std::max(v.u, std::sqrt(folded));
    }
    return v;
}

Value refuse(const std::string &why) {
    Value v;
    v.error = why;
    return v;
}

double angle_between(const Vec3 &a, const Vec3 &b) {
    // atan2 of |a x b| and |a.b| stays accurate near 0 and 90 degrees.
    return std::atan2(a.cross(b).norm(), std::fabs(a.dot(b))) * kDeg;
}

double line_distance(const Vec3 &p1, const Vec3 &d1, const Vec3 &p2, const Vec3 &d2) {
    const Vec3 c = d1.cross(d2);
    const double s = c.norm();
    if (s < kParallel) return (p2 - p1).cross(d1).norm();
    return std::fabs((p2 - p1).dot(c)) / s;
}

Construction construct(const Feature &a, const Feature &b, Kind kind,
                       const std::function<Params(const Both &)> &f) {
    Construction out;
    Both x;
    x << a.params(), b.params();
    const Params p = f(x);
    if (!p.allFinite()) {
        out.error = "not defined for these features";
        return out;
    }
    Feature &r = out.feature;
    r.kind = kind;
    r.point = p.segment<3>(0);
    r.direction = p.segment<3>(3);
    if (a.u.known && b.u.known) {
        const auto c = joint(a, b);
        const std::function<Params(const Both &)> g = f;
        const auto J = sensitivities<kParams>(g, x, c);
        r.u.known = true;
        r.u.cov = J * c * J.transpose();
        // What it is made from moves with the setup: so does it.
        const auto shared = setup_of(a, b);
        if (shared.cols() > 0 && (a.u.setup.cols() == 0 || b.u.setup.cols() == 0 ||
                                  a.u.setup.cols() == b.u.setup.cols()))
            r.u.setup = J * shared;
        Eigen::SelfAdjointEigenSolver<Mat3> ep(r.u.cov.block<3, 3>(0, 0)), ed(r.u.cov.block<3, 3>(3, 3));
        r.u.position = std::sqrt(std::max(0.0, ep.eigenvalues()[2]));
        r.u.direction = std::sqrt(std::max(0.0, ed.eigenvalues()[2]));
    }
    out.ok = true;
    return out;
}

} // namespace

Value point_plane_distance(const Feature &p, const Feature &pl) {
    if (!planar(pl)) return refuse("the second feature is not a plane");
    return scalar(p, pl, [](const Both &x) { return (pt(x, 0) - pt(x, 1)).dot(dir(x, 1)); });
}

Value point_line_distance(const Feature &p, const Feature &l) {
    if (!axial(l)) return refuse("the second feature is not a line or an axis");
    return scalar(p, l, [](const Both &x) { return (pt(x, 0) - pt(x, 1)).cross(dir(x, 1)).norm(); });
}

Value line_line_distance(const Feature &a, const Feature &b) {
    if (!axial(a) || !axial(b)) return refuse("both features must be lines or axes");
    // Where the features are: the middle of each one's extent along its axis,
    // and the midpoint between them.
    const Vec3 da = a.direction.normalized();
    const Vec3 db = (a.direction.dot(b.direction) < 0 ? Vec3(-b.direction) : b.direction).normalized();
    const Vec3 mid_a = a.point + 0.5 * (a.axial_min + a.axial_max) * da;
    const Vec3 mid_b = b.point + 0.5 * (b.axial_min + b.axial_max) * db;
    const Vec3 m = 0.5 * (mid_a + mid_b);
    const Vec3 across = (da + db).normalized();
    const double reach = 0.5 * std::max(a.axial_max - a.axial_min, b.axial_max - b.axial_min) + (mid_b - mid_a).norm();

    bool at_midpoint = false;
    const Vec3 c = da.cross(db);
    if (c.norm() < kParallel) {
        at_midpoint = true;
    } else {
        // Where each axis comes closest to the other.
        const Vec3 w0 = a.point - b.point;
        const double A = 1, B = da.dot(db), C = 1, D = da.dot(w0), E = db.dot(w0);
        const double den = A * C - B * B;
        const Vec3 ca = a.point + ((B * E - C * D) / den) * da, cb = b.point + ((A * E - B * D) / den) * db;
        at_midpoint = (ca - m).norm() > reach || (cb - m).norm() > reach;
        const Value angle = line_line_angle(a, b);
        if (angle.ok && angle.known && angle.value <= angle.expanded()) at_midpoint = true;
    }
    if (!at_midpoint) {
        Value v = scalar(a, b, [](const Both &x) { return line_distance(pt(x, 0), dir(x, 0), pt(x, 1), dir(x, 1)); });
        v.what = kShortestBetweenAxes;
        return v;
    }
    // Each axis where it crosses the plane through m across the mean axis.
    Value v = scalar(a, b, [m, across](const Both &x) {
        const auto at = [&](int f) {
            const Vec3 p = pt(x, f), d = dir(x, f);
            return Vec3(p + ((m - p).dot(across) / d.dot(across)) * d);
        };
        return (at(0) - at(1)).norm();
    });
    v.what = kBetweenAxesAtMidpoint;
    return v;
}

Value line_line_angle(const Feature &a, const Feature &b) {
    if (!axial(a) || !axial(b)) return refuse("both features must be lines or axes");
    return scalar(a, b, [](const Both &x) { return angle_between(dir(x, 0), dir(x, 1)); });
}

Value plane_plane_angle(const Feature &a, const Feature &b) {
    if (!planar(a) || !planar(b)) return refuse("both features must be planes");
    return scalar(a, b, [](const Both &x) { return angle_between(dir(x, 0), dir(x, 1)); });
}

Value line_plane_angle(const Feature &l, const Feature &pl) {
    if (!axial(l)) return refuse("the first feature is not a line or an axis");
    if (!planar(pl)) return refuse("the second feature is not a plane");
    return scalar(l, pl, [](const Both &x) { return 90.0 - angle_between(dir(x, 0), dir(x, 1)); });
}

Value centre_distance(const Feature &a, const Feature &b) {
    return scalar(a, b, [](const Both &x) { return (pt(x, 0) - pt(x, 1)).norm(); });
}

Construction intersect_line_plane(const Feature &l, const Feature &pl) {
    if (!axial(l) || !planar(pl)) return {false, "a line or an axis and a plane are needed", {}};
    if (std::fabs(l.direction.dot(pl.direction)) < kParallel) return {false, "the line is parallel to the plane", {}};
    return construct(l, pl, Kind::Point, [](const Both &x) {
        const Vec3 d = dir(x, 0), n = dir(x, 1);
        const double t = (pt(x, 1) - pt(x, 0)).dot(n) / d.dot(n);
        Params p = Params::Zero();
        p.segment<3>(0) = pt(x, 0) + t * d;
        return p;
    });
}

Construction intersect_planes(const Feature &a, const Feature &b) {
    if (!planar(a) || !planar(b)) return {false, "two planes are needed", {}};
    if (a.direction.cross(b.direction).norm() < kParallel) return {false, "the planes are parallel", {}};
    return construct(a, b, Kind::Line, [](const Both &x) {
        const Vec3 n1 = dir(x, 0), n2 = dir(x, 1);
        Vec3 d = n1.cross(n2).normalized();
        Eigen::Index i;
        d.cwiseAbs().maxCoeff(&i);
        if (d[i] < 0) d = -d;
        // The point of the line nearest m: m + s n1 + t n2 on both planes.
        const Vec3 m = 0.5 * (pt(x, 0) + pt(x, 1));
        Eigen::Matrix2d A;
        A << 1, n1.dot(n2), n1.dot(n2), 1;
        const Eigen::Vector2d rhs((pt(x, 0) - m).dot(n1), (pt(x, 1) - m).dot(n2));
        const Eigen::Vector2d st = A.inverse() * rhs;
        Params p = Params::Zero();
        p.segment<3>(0) = m + st[0] * n1 + st[1] * n2;
        p.segment<3>(3) = d;
        return p;
    });
}

Construction midpoint(const Feature &a, const Feature &b) {
    return construct(a, b, Kind::Point, [](const Both &x) {
        Params p = Params::Zero();
        p.segment<3>(0) = 0.5 * (pt(x, 0) + pt(x, 1));
        return p;
    });
}

} // namespace kdx::features
