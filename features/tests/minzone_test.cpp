// Minimum-zone flatness and roundness against references of this file's
// own: brute force over every zone that touches the points as the optimum
// must, on sets small enough to try them all.
#include "minzone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fit.h"

namespace kdx::features {
namespace {

using Eigen::Vector2d;
using Eigen::Vector3d;

double spread_along(const std::vector<Vector3d> &p, const Vector3d &n) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto &q : p) {
        const double h = q.dot(n);
        lo = std::min(lo, h);
        hi = std::max(hi, h);
    }
    return hi - lo;
}

// The narrowest slab touches three points with one plane and one with the
// other, or two with each along two edges: its normal is across three
// points or across two point pairs.
double brute_flatness(const std::vector<Vector3d> &p) {
    const std::size_t n = p.size();
    double best = std::numeric_limits<double>::infinity();
    auto consider = [&](Vector3d nrm) {
        if (nrm.norm() < 1e-12) return;
        best = std::min(best, spread_along(p, nrm.normalized()));
    };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            for (std::size_t k = j + 1; k < n; ++k) consider((p[j] - p[i]).cross(p[k] - p[i]));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            for (std::size_t k = i; k < n; ++k)
                for (std::size_t l = k + 1; l < n; ++l) consider((p[j] - p[i]).cross(p[l] - p[k]));
    return best;
}

double annulus_width(const std::vector<Vector2d> &p, const Vector2d &c) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto &q : p) {
        const double r = (q - c).norm();
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    return hi - lo;
}

// The narrowest annulus's centre is a vertex of the nearest- or farthest-
// point Voronoi diagram (a circumcentre of three points) or a crossing of
// one edge of each (two perpendicular bisectors).
double brute_roundness(const std::vector<Vector2d> &p) {
    const std::size_t n = p.size();
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            for (std::size_t k = j + 1; k < n; ++k) {
                const Vector2d a = p[j] - p[i], b = p[k] - p[i];
                const double d = 2 * (a.x() * b.y() - a.y() * b.x());
                if (std::fabs(d) < 1e-12) continue;
                const Vector2d c(b.y() * a.squaredNorm() - a.y() * b.squaredNorm(),
                                 a.x() * b.squaredNorm() - b.x() * a.squaredNorm());
                best = std::min(best, annulus_width(p, p[i] + c / d));
            }
    // Bisector of (i, j): points x with 2 (pj - pi).x = |pj|^2 - |pi|^2.
    std::vector<std::pair<Vector2d, double>> bis;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            bis.emplace_back(2 * (p[j] - p[i]), p[j].squaredNorm() - p[i].squaredNorm());
    for (std::size_t s = 0; s < bis.size(); ++s)
        for (std::size_t t = s + 1; t < bis.size(); ++t) {
            Eigen::Matrix2d A;
            A.row(0) = bis[s].first.transpose();
            A.row(1) = bis[t].first.transpose();
            if (std::fabs(A.determinant()) < 1e-9) continue;
            best = std::min(best, annulus_width(p, A.partialPivLu().solve(Vector2d(bis[s].second, bis[t].second))));
        }
    return best;
}

TEST(MinimumZone, FlatnessMatchesBruteForceFarFromTheOrigin) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-60, 60), e(-0.02, 0.02);
    const Vector3d origin(1400, -900, 1100);
    const Vector3d w = Vector3d(0.2, -0.4, 1).normalized(), a = w.unitOrthogonal(), b = w.cross(a);
    for (int set = 0; set < 12; ++set) {
        // Small sets, and two larger than the solver's first subset.
        const int n = set < 10 ? 8 + set : 56;
        std::vector<Vector3d> p;
        for (int i = 0; i < n; ++i) {
            const double x = u(g), y = u(g);
            // A little twist so that the Gaussian plane's extremes are not the zone's.
            p.push_back(origin + x * a + y * b + (e(g) + 2e-5 * x * y) * w);
        }
        const Flatness f = minimum_zone_flatness(p);
        ASSERT_TRUE(f.ok) << f.error;
        // Relative to the origin for the reference, which is not shift-invariant in rounding.
        std::vector<Vector3d> local;
        for (const auto &q : p) local.push_back(q - origin);
        EXPECT_NEAR(f.width, brute_flatness(local), 1e-5) << "set " << set;
        EXPECT_NEAR(spread_along(local, f.normal), f.width, 1e-9);
    }
}

TEST(MinimumZone, RoundnessMatchesBruteForce) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> ang(0, 2 * M_PI), e(-0.01, 0.01);
    const Vector2d centre(1700, -950);
    for (int set = 0; set < 14; ++set) {
        // Small sets, and two larger than the solver's first subset.
        const int n = set < 12 ? 8 + set : 56;
        std::vector<Vector2d> p;
        for (int i = 0; i < n; ++i) {
            const double t = ang(g);
            const double r = 40 + e(g) + 0.008 * std::cos(3 * t + set);
            p.push_back(centre + r * Vector2d(std::cos(t), std::sin(t)));
        }
        const Roundness r = minimum_zone_roundness(p, centre + Vector2d(0.003, -0.002));
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<Vector2d> local;
        for (const auto &q : p) local.push_back(q - centre);
        EXPECT_NEAR(r.width, brute_roundness(local), 1e-5) << "set " << set;
        EXPECT_NEAR(annulus_width(p, r.centre), r.width, 1e-12);
    }
}

// Many points on a saddle: the zone holds every point and is no wider
// than the Gaussian one.
TEST(MinimumZone, FlatnessOfManyPointsHoldsThemAll) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-100, 100), e(-0.01, 0.01);
    std::vector<Vector3d> p;
    for (int i = 0; i < 600; ++i) {
        const double x = u(g), y = u(g);
        p.push_back(Vector3d(x, y, 5e-6 * (x * x - y * y) + e(g)));
    }
    const Flatness f = minimum_zone_flatness(p);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(spread_along(p, f.normal), f.width, 1e-9); // holds every point
    const FitResult ls = fit(Kind::Plane, p);
    EXPECT_LE(f.width, ls.feature.form.range() + 1e-12);
}

TEST(MinimumZone, PlaneAndCircleFitsReportIt) {
    std::vector<Vector3d> p;
    for (int i = 0; i < 24; ++i) {
        const double t = 2 * M_PI * i / 24;
        const double r = 30 + 0.01 * std::cos(2 * t);
        p.push_back(Vector3d(500 + r * std::cos(t), 200 + r * std::sin(t), 300 + 0.005 * std::sin(t)));
    }
    const FitResult c = fit(Kind::Circle, p);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.feature.form.minimum_zone);
    EXPECT_NEAR(*c.feature.form.minimum_zone, 0.02, 1e-4); // an oval of +-0.01
    const FitResult pl = fit(Kind::Plane, p);
    ASSERT_TRUE(pl.ok);
    ASSERT_TRUE(pl.feature.form.minimum_zone);
    EXPECT_LE(*pl.feature.form.minimum_zone, pl.feature.form.range() + 1e-12);
    const FitResult s = fit(Kind::Cylinder, p);
    EXPECT_FALSE(s.ok && s.feature.form.minimum_zone); // Gaussian range only
}

} // namespace
} // namespace kdx::features
