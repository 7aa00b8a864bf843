#include "quality.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <Eigen/Dense>

#include "kdxseam/record.h"
#include "kdxseam/pointcov.h"

namespace kdx::points {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Wilson-Hilferty's 95% quantile of chi-square with h degrees of freedom.
double wilson_hilferty95(double h) {
    const double z = 1.6448536269514722;
    const double a = 2.0 / (9.0 * h);
    const double t = 1.0 - a + z * std::sqrt(a);
    return h * t * t * t;
}

// Corrected to the exact quantiles at 1, 2 and 3 degrees of freedom, the
// range the three-term approximation below produces.
double chi2_95(double h) {
    // Computed once: every point of a file asks.
    static const std::array<double, 3> corr = [] {
        const double exact[3] = {3.8414588206941236, 5.9914645471079799, 7.8147279032511765};
        std::array<double, 3> c{};
        for (int i = 0; i < 3; ++i) c[i] = exact[i] / wilson_hilferty95(i + 1.0);
        return c;
    }();
    double c;
    if (h <= 1) c = corr[0];
    else if (h >= 3) c = corr[2];
    else {
        const int i = h < 2 ? 0 : 1;
        const double f = h - (i + 1);
        c = corr[i] + f * (corr[i + 1] - corr[i]);
    }
    return wilson_hilferty95(h) * c;
}

} // namespace

double radius95_squared(double c1, double c2, double c3) {
    if (!(c1 > 0)) return 0;
    if (!(c3 > 0)) return chi2_95(1) * c1;
    // Pearson's three-moment fit: a scaled, shifted chi-square with h
    // degrees of freedom matching the mean, variance and skewness.  Exact
    // for one dominant direction (h = 1) and for a round distribution (h = 3).
    const double h = c2 * c2 * c2 / (c3 * c3);
    return c1 + (chi2_95(h) - h) * std::sqrt(c2 / h);
}

Quality assess(const Setup &s, const Vec3 &p) {
    Quality q;
    if (!s.ok) return q;
    q.known = true;
    const kdx::Geometry g = kdx::geometry_of(s.rec);
    const kdx::PointCovariance pc = kdx::count_rounding_covariance(g, Vector3{{p.x(), p.y(), p.z()}});
    if (!pc.determined) {
        q.radius95 = kInf;
        q.z_gain = kInf;
        q.near_plane = true;
        return q;
    }
    const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> cov(&pc.cov[0][0]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) q.factor[3 * r + c] = float(pc.factor[r][c]);

    // The setup's share from the seam's factor in double: the system the
    // seam solved for the point is the one the share needs.
    Eigen::Matrix3d all = cov, shared;
    if (s.term.covariance(p, g, pc.factor, shared)) {
        all += shared;
        q.with_setup = true;
    }
    const Eigen::Matrix3d sq = all * all;
    const double c1 = all.trace();
    const double c2 = sq.trace();
    const double c3 = (sq * all).trace();
    q.radius95 = std::sqrt(radius95_squared(c1, c2, c3));
    q.z_gain = pc.z_gain;
    q.near_plane = q.z_gain >= kNearPlaneGain;
    return q;
}

std::string explain(const Quality &q) {
    if (!q.known || !q.near_plane) return {};
    if (!std::isfinite(q.z_gain)) return "on the base plane: z is not determined";
    char buf[160];
    std::snprintf(buf, sizeof buf, "near the base plane: z poorly determined (1 mm of cord error moves z up to %.0f mm)",
                  q.z_gain);
    return buf;
}

double distance(const Vec3 &a, const Vec3 &b) { return (a - b).norm(); }

double distance_u95(const Quality &qa, const Quality &qb, const Vec3 &pa, const Vec3 &pb) {
    if (!qa.known || !qb.known) return std::numeric_limits<double>::quiet_NaN();
    const double d = distance(pa, pb);
    if (!(d > 0)) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::Vector3d n = (pb - pa) / d;
    return 1.959963984540054 * std::sqrt(n.dot((qa.covariance() + qb.covariance()) * n));
}

double distance_u95(const Setup &s, const Vec3 &pa, const Vec3 &pb) {
    const Quality qa = assess(s, pa), qb = assess(s, pb);
    if (!qa.known || !qb.known) return std::numeric_limits<double>::quiet_NaN();
    const double d = distance(pa, pb);
    if (!(d > 0)) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::Vector3d n = (pb - pa) / d;
    double var = n.dot((qa.covariance() + qb.covariance()) * n);
    SetupJacobian ja, jb;
    if (s.term.shift(pa, ja) && s.term.shift(pb, jb)) var += (n.transpose() * (jb - ja)).squaredNorm();
    return 1.959963984540054 * std::sqrt(var);
}

double angle_deg(const Vec3 &a, const Vec3 &v, const Vec3 &c) {
    const Eigen::Vector3d u = a - v, w = c - v;
    if (!(u.norm() > 0) || !(w.norm() > 0)) return std::numeric_limits<double>::quiet_NaN();
    // atan2 of |u x w| and u.w stays accurate near 0 and 180 degrees.
    return std::atan2(u.cross(w).norm(), u.dot(w)) * 180.0 / 3.14159265358979323846;
}

Grade grade(const Quality &q, const Thresholds &t) {
    if (!q.known) return Grade::Unknown;
    if (q.radius95 <= t.good) return Grade::Good;
    if (q.radius95 <= t.fair) return Grade::Fair;
    return Grade::Poor;
}

} // namespace kdx::points
