// The propagated uncertainty against Monte Carlo runs of the library's own
// chain: integer counts from true cord lengths, through the library's
// counts-to-lengths and trilateration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kdxseam/pointcov.h"
#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"
#include "quality.h"
#include "setup.h"

using namespace kdx::points;

namespace {

// A setup as the library would save it, and the library's own
// trilateration over it (measure runs the same function).
struct Rig {
    kdx::Geometry g;
    Setup setup;
    Rig(double d12, double d23, double d31, double scale, double top) {
        kdx::ParameterRecord r;
        kdx::BaseTriangle b;
        kdx::base_from_distances(d12, d23, d31, b);
        kdx::store_base(b, r);
        for (int c = 0; c < 3; ++c) {
            r.t[c] = top;
            r.scale[c] = scale;
        }
        g = kdx::geometry_of(r);
        setup = setup_of(r);
    }
};

struct McResult {
    double sd[3];
    double r95;
};

// True points spread over a few millimetres around `p`, so that the
// rounding to whole counts falls anywhere in its +-1/2 count.
McResult monte_carlo(Rig &rig, const Vec3 &p, int n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> off(-3.0, 3.0);
    std::vector<double> radius;
    double sum[3] = {}, sum2[3] = {};
    for (int i = 0; i < n; ++i) {
        const Vec3 t = p + Vec3(off(rng), off(rng), off(rng));
        CountTriple counts{};
        for (int c = 0; c < 3; ++c) {
            const Vec3 &b = rig.setup.base[c];
            const double r = (t - b).norm();
            counts.c[c] = static_cast<int32_t>(std::llround((r - rig.g.top[c]) / rig.g.scale[c]));
        }
        Vector3 m{};
        EXPECT_EQ(kdx::trilaterate(rig.g, counts, &m), 0);
        const double e[3] = {m.v[0] - t.x(), m.v[1] - t.y(), m.v[2] - t.z()};
        for (int k = 0; k < 3; ++k) {
            sum[k] += e[k];
            sum2[k] += e[k] * e[k];
        }
        radius.push_back(std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]));
    }
    McResult out{};
    for (int k = 0; k < 3; ++k) out.sd[k] = std::sqrt(sum2[k] / n - (sum[k] / n) * (sum[k] / n));
    std::nth_element(radius.begin(), radius.begin() + n * 95 / 100, radius.end());
    out.r95 = radius[n * 95 / 100];
    return out;
}

} // namespace

TEST(Uncertainty, PropagatedSpreadMatchesMonteCarloOfTheLibrarysChain) {
    struct Case {
        double scale;
        Vec3 p;
    } cases[] = {
        {0.025, {1000, 577.3, 800}},  // over the middle of the triangle
        {0.025, {500, 177.3, 400}},
        {0.1, {1300, 877.3, 600}},
        {0.1, {400, -100, 700}},      // outside the triangle
        {0.025, {700, 777.3, 150}},   // low: z spreads most
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " at " << c.p.x() << ", " << c.p.y() << ", " << c.p.z());
        Rig rig(2000.0143528, 1999.9643525, 1999.9643525, c.scale, 30);
        const Quality q = assess(rig.setup, c.p);
        ASSERT_TRUE(q.known);
        const McResult mc = monte_carlo(rig, c.p, 40000, 7);
        const Eigen::Matrix3d cov = q.covariance();
        const double sd[3] = {std::sqrt(cov(0, 0)), std::sqrt(cov(1, 1)), std::sqrt(cov(2, 2))};
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(sd[k], mc.sd[k], 0.04 * sd[k] + 1e-6) << "axis " << k;
        std::printf("at (%g, %g, %g), %g mm/count: sd x/y/z %.4f/%.4f/%.4f mm (MC %.4f/%.4f/%.4f), u95 %.4f mm, MC 95%% radius %.4f mm\n",
                    c.p.x(), c.p.y(), c.p.z(), c.scale, sd[0], sd[1], sd[2], mc.sd[0], mc.sd[1], mc.sd[2], q.radius95, mc.r95);
        // The normal model's radius holds at least 95% of the uniform
        // errors, and is not far above what they need.
        EXPECT_GE(q.radius95, mc.r95);
        EXPECT_LE(q.radius95, 1.25 * mc.r95);
    }
}

// The rounding factor is how a count on each cord moves the point through
// the library's own trilateration (column c: one count on cord c), and its
// covariance, F F^T / 12, is the seam's.
TEST(Uncertainty, RoundingFactorIsTheChainsMovePerCount) {
    struct Case {
        double scale;
        Vec3 p;
    } cases[] = {{0.025, {1000, 577.3, 800}}, {0.1, {400, -100, 700}}, {0.025, {700, 777.3, 150}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " at " << c.p.transpose());
        Rig rig(2000.0143528, 1999.9643525, 1999.9643525, c.scale, 30);
        const Quality q = assess(rig.setup, c.p);
        ASSERT_TRUE(q.known);
        const Eigen::Matrix3d f = q.rounding().cast<double>();
        CountTriple at{};
        for (int k = 0; k < 3; ++k)
            at.c[k] = static_cast<int32_t>(std::llround(((c.p - rig.setup.base[k]).norm() - rig.g.top[k]) / rig.g.scale[k]));
        // A central difference over +-10 counts: whole counts, as the card
        // gives them, and far enough that the difference is not rounding.
        constexpr int kStep = 10;
        for (int k = 0; k < 3; ++k) {
            CountTriple up = at, down = at;
            up.c[k] += kStep;
            down.c[k] -= kStep;
            Vector3 a{}, b{};
            ASSERT_EQ(kdx::trilaterate(rig.g, up, &a), 0);
            ASSERT_EQ(kdx::trilaterate(rig.g, down, &b), 0);
            const Vec3 move = (Vec3(a.v[0], a.v[1], a.v[2]) - Vec3(b.v[0], b.v[1], b.v[2])) / (2.0 * kStep);
            EXPECT_LT((move - f.col(k)).norm(), 1e-4 * f.col(k).norm()) << "cord " << k + 1 << ": " << move.transpose()
                                                                       << " against " << f.col(k).transpose();
        }
        const kdx::PointCovariance pc = kdx::count_rounding_covariance(rig.g, Vector3{{c.p.x(), c.p.y(), c.p.z()}});
        ASSERT_TRUE(pc.determined);
        const Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> seam(&pc.cov[0][0]);
        EXPECT_TRUE(q.covariance().isApprox(Eigen::Matrix3d(seam), 1e-6)) << q.covariance() << "\n" << Eigen::Matrix3d(seam);
    }
}

TEST(Uncertainty, RadiusHolds95PercentOfTheNormalDistribution) {
    // Eigenvalues of the covariance, from one dominant direction to round.
    const double cases[][3] = {{1, 0, 0}, {1, 1, 1}, {1, 1, 0}, {1, 0.2, 0.05}, {4, 1, 0.01}, {1, 0.5, 0.5}, {9, 4, 1}};
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z;
    for (const auto &l : cases) {
        SCOPED_TRACE(testing::Message() << l[0] << " " << l[1] << " " << l[2]);
        const double c1 = l[0] + l[1] + l[2], c2 = l[0] * l[0] + l[1] * l[1] + l[2] * l[2],
                     c3 = l[0] * l[0] * l[0] + l[1] * l[1] * l[1] + l[2] * l[2] * l[2];
        const double r2 = radius95_squared(c1, c2, c3);
        const int n = 200000;
        int inside = 0;
        for (int i = 0; i < n; ++i) {
            const double a = z(rng), b = z(rng), c = z(rng);
            if (l[0] * a * a + l[1] * b * b + l[2] * c * c <= r2) ++inside;
        }
        EXPECT_NEAR(static_cast<double>(inside) / n, 0.95, 0.004);
    }
}

TEST(Uncertainty, PointsNearTheBasePlaneAreFlaggedWithAReason) {
    Rig rig(2000, 2000, 2000, 0.025, 30);
    const Quality high = assess(rig.setup, {1000, 577.35, 800});
    EXPECT_FALSE(high.near_plane);
    EXPECT_TRUE(explain(high).empty());

    const Quality low = assess(rig.setup, {1000, 577.35, 20});
    EXPECT_TRUE(low.near_plane);
    EXPECT_GT(low.radius95, 10 * high.radius95);
    EXPECT_NE(explain(low).find("near the base plane"), std::string::npos);

    const Quality flat = assess(rig.setup, {1000, 577.35, 0});
    EXPECT_TRUE(flat.near_plane);
    EXPECT_TRUE(std::isinf(flat.radius95));
    EXPECT_NE(explain(flat).find("not determined"), std::string::npos);

    Thresholds t;
    EXPECT_EQ(grade(high, t), Grade::Good);
    EXPECT_EQ(grade(flat, t), Grade::Poor);
    EXPECT_EQ(grade(Quality{}, t), Grade::Unknown);
    t.good = 0.001;
    t.fair = 1.0;
    EXPECT_EQ(grade(high, t), Grade::Fair);
}

TEST(Distances, LengthAngleAndTheirEdgeCases) {
    EXPECT_DOUBLE_EQ(distance({0, 0, 0}, {3, 4, 12}), 13.0);
    EXPECT_NEAR(angle_deg({1, 0, 0}, {0, 0, 0}, {0, 1, 0}), 90.0, 1e-12);
    EXPECT_NEAR(angle_deg({1, 0, 0}, {0, 0, 0}, {-1, 0, 0}), 180.0, 1e-12);
    EXPECT_NEAR(angle_deg({1, 0, 0}, {0, 0, 0}, {1, 1e-9, 0}), 180.0 / M_PI * 1e-9, 1e-15); // no cancellation
    EXPECT_TRUE(std::isnan(angle_deg({1, 2, 3}, {1, 2, 3}, {0, 1, 0})));

    // Distance uncertainty: a known length over two points of the same quality.
    Rig rig(2000, 2000, 2000, 0.025, 30);
    const Vec3 a{800, 577, 800}, b{1200, 577, 800};
    const double u = distance_u95(assess(rig.setup, a), assess(rig.setup, b), a, b);
    EXPECT_GT(u, 0);
    EXPECT_LT(u, 0.1);
    EXPECT_TRUE(std::isnan(distance_u95(Quality{}, Quality{}, a, b)));
}
