// The stated U95 of every deviation against Monte Carlo through the whole
// count chain: the test part placed in the working volume, the rig's
// encoder counts at each touch (whole counts, as the counter gives them),
// the library's trilateration back to points, the points' own covariances,
// the best fit and the deviations.  Count rounding is the only error.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

#include "align.h"
#include "deviation.h"
#include "fit.h"
#include "kdxseam/trilateration.h"
#include "part_fixture.h"
#include "quality.h"
#include "setup.h"
#include "kdxtest/rig_sim.h"

namespace kdx::inspect::test {
namespace {

TEST(CountChain, EveryDeviationLiesWithinItsU95AsOftenAsStated) {
    kdx::test::SimRig sim;
    const ParameterRecord rec = sim.setup();
    const Geometry geometry = geometry_of(rec);
    const points::Setup setup = points::setup_of(rec);
    const Model model = must_load(part_files().step);

    // The part lying in the middle of the working volume, turned.
    Pose truth;
    truth.rotation = Eigen::AngleAxisd(0.5, Vec3(0.2, -0.3, 1).normalized()).toRotationMatrix();
    truth.translation = -truth.rotation * Vec3(950, 600, 700);
    auto measure = [&](const Vec3 &model_point) {
        const Vec3 x = truth.rotation.transpose() * (model_point - truth.translation);
        const CountTriple c = sim.counts_at({x.x(), x.y(), x.z()});
        Vector3 out{};
        EXPECT_EQ(trilaterate(geometry, c, &out), 0);
        return Vec3(out.v[0], out.v[1], out.v[2]);
    };
    const std::vector<Sample> samples = sample_test_part(100);
    std::vector<std::size_t> use;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].where != "bump" && samples[i].where != "bore") use.push_back(i);
    AlignOptions ao;
    ao.use = use;

    // Touches wander half a millimetre along the surface from draw to draw:
    // tens of counts on every cord, a fresh rounding each time.
    std::mt19937_64 g(26);
    std::uniform_real_distribution<double> shift(-0.5, 0.5);
    constexpr int kDraws = 120;
    std::size_t covered = 0, total = 0;
    double spread = 0, claimed = 0;
    std::vector<Vec3> pts(samples.size());
    std::vector<Mat3> covs(samples.size());
    for (int d = 0; d < kDraws; ++d) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample &s = samples[i];
            // Along the surface: in a plane anywhere, on a cylinder along its axis.
            const bool round = s.where == "bore" || s.where == "boss";
            const Vec3 t1 = round ? Vec3::UnitZ() : s.normal.unitOrthogonal(), t2 = s.normal.cross(t1);
            pts[i] = measure(s.measured() + shift(g) * t1 + (round ? 0.0 : shift(g)) * t2);
            const points::Quality q = points::assess(setup, pts[i]);
            ASSERT_TRUE(q.known);
            covs[i] = q.covariance();
        }
        Pose start = truth;
        start.translation += Vec3(0.5, -0.3, 0.2);
        const Alignment a = best_fit(model, pts, covs, start, ao);
        ASSERT_TRUE(a.ok) << a.error;
        const Deviations dv = deviations(model, pts, covs, a.pose, a.cov);
        ASSERT_TRUE(dv.ok) << dv.error;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double e = dv.points[i].deviation - samples[i].deviation;
            covered += std::fabs(e) <= dv.points[i].u95;
            ++total;
            spread += e * e;
            claimed += std::pow(dv.points[i].u95 / features::kK95, 2);
        }
    }
    const double coverage = static_cast<double>(covered) / static_cast<double>(total);
    RecordProperty("coverage", std::to_string(coverage));
    RecordProperty("spread_over_stated", std::to_string(std::sqrt(spread / claimed)));
    EXPECT_GE(coverage, 0.90);
    EXPECT_LE(coverage, 0.99);
    EXPECT_NEAR(std::sqrt(spread / claimed), 1.0, 0.10) << "coverage " << coverage;
}

} // namespace
} // namespace kdx::inspect::test
