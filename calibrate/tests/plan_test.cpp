// The pose plan's order: the parameters are determined early, whatever
// the setup's errors, so that the poses are judged by a fit from the
// ninth on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "plan.h"
#include "priors.h"
#include "sim.h"

namespace kdx {
namespace {

TEST(CalibratePlan, EveryPrefixFromTheNinthPoseOnDeterminesTheParameters) {
    // 32 workshop setups of the default rig: 16 seeds, with the bar pulls'
    // own errors and without them.
    double worst = 0, worst_at_9 = 0;
    for (const bool pulls : {true, false})
        for (uint32_t seed = 1; seed <= 16; ++seed) {
            SCOPED_TRACE(std::to_string(seed) + (pulls ? " with pull errors" : " without pull errors"));
            test::SimRig sim(rig::SetupPreset::Workshop, seed);
            sim.pull_errors = pulls;
            const ParameterRecord r = sim.setup();
            const cal::Priors pr = cal::setup_priors(r);
            const std::vector<cal::Pose> poses = sim.poses(sim.planned(cal::kPlannedPoses));
            ASSERT_EQ(poses.size(), static_cast<std::size_t>(cal::kPlannedPoses));
            for (std::size_t n = 9; n <= poses.size(); ++n) {
                const std::vector<cal::Pose> prefix(poses.begin(), poses.begin() + static_cast<std::ptrdiff_t>(n));
                const cal::Fit f = cal::calibrate(cal::params_of(r), prefix, r.bar_length, &pr);
                EXPECT_FALSE(f.degenerate) << n << " poses: condition " << f.condition;
                EXPECT_TRUE(f.solved && f.sigma_known) << n << " poses";
                worst = std::max(worst, f.condition);
                if (n == 9) worst_at_9 = std::max(worst_at_9, f.condition);
            }
        }
    if (std::getenv("KDX_PLAN_STATS")) std::printf("worst condition from pose 9: %.3g (at 9: %.3g)\n", worst, worst_at_9);
}

} // namespace
} // namespace kdx
