// Setup errors of the workshop preset, the default bar poses, and how
// scenarios and the command line choose them.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Scenario.h"
#include "plan.h"

namespace kdx::rig {
namespace {

TEST(SetupErrors, IdealIsExactAndWorkshopIsBoundedAndReproducible) {
    const SetupErrors ideal = draw_setup_errors(SetupPreset::Ideal, 7);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(ideal.bar[c] + ideal.base[c] + ideal.top[c], 0.0);

    std::set<double> seen;
    for (uint32_t seed : {0u, 1u, 2u, 99u, 4294967295u}) {
        const SetupErrors a = draw_setup_errors(SetupPreset::Workshop, seed);
        const SetupErrors b = draw_setup_errors(SetupPreset::Workshop, seed);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(a.bar[c], b.bar[c]);
            EXPECT_EQ(a.base[c], b.base[c]);
            EXPECT_EQ(a.top[c], b.top[c]);
            EXPECT_LT(std::fabs(a.bar[c]), kWorkshopBarError);
            EXPECT_LT(std::fabs(a.base[c]), kWorkshopBaseError);
            EXPECT_LT(std::fabs(a.top[c]), kWorkshopTopError);
            seen.insert(a.bar[c]);
        }
    }
    EXPECT_EQ(seen.size(), 15u); // every seed draws its own errors
}

TEST(SetupErrors, OnlyWhatTheSetupCapturesIsOffNotTheRig) {
    ManualClock clock;
    RigModel ideal(clock), shop(clock);
    shop.set_setup(SetupPreset::Workshop, 3);
    EXPECT_EQ(shop.setup_preset(), SetupPreset::Workshop);
    EXPECT_EQ(shop.setup_seed(), 3u);
    const SetupErrors &e = shop.setup_errors();
    const Vec3 at{900, 500, 700};
    for (RigModel *m : {&ideal, &shop}) m->place_probe(at);

    for (int c = 1; c <= 3; ++c) {
        ideal.set_mode(Mode::CalibrationBar, c);
        shop.set_mode(Mode::CalibrationBar, c);
        clock.advance(kModeChangeMs);
        EXPECT_DOUBLE_EQ(shop.extensions()[c - 1], ideal.extensions()[c - 1] + e.bar[c - 1]);
    }
    ideal.set_mode(Mode::BaseDistances);
    shop.set_mode(Mode::BaseDistances);
    clock.advance(kModeChangeMs);
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(shop.extensions()[c], ideal.extensions()[c] + e.base[c]);

    // The probe, the true geometry and the scales are the same in both.
    ideal.set_mode(Mode::Probe);
    shop.set_mode(Mode::Probe);
    clock.advance(kModeChangeMs);
    EXPECT_EQ(shop.exact_positions(), ideal.exact_positions());

    const auto typed = shop.top_cords_to_type();
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(ideal.top_cords_to_type()[c], ideal.params().top_cord[c]);
        // Read off a ruler: whole tenths, within the error and the rounding.
        EXPECT_NEAR(typed[c] * 10.0, std::round(typed[c] * 10.0), 1e-9);
        EXPECT_LE(std::fabs(typed[c] - (shop.params().top_cord[c] + e.top[c])), 0.05 + 1e-12);
    }
}

TEST(BarPoses, SpreadOverTheVolumeWithEndsOneBarLengthApart) {
    ManualClock clock;
    RigModel m(clock);
    const auto poses = m.default_bar_poses();
    ASSERT_GE(poses.size(), 15u);
    EXPECT_EQ(poses.size(), static_cast<std::size_t>(RigModel::kDefaultBarPoseRounds * RigModel::kBarPosesPerRound));
    double zmin = 1e9, zmax = -1e9;
    int upright = 0, flat = 0, slanted = 0;
    for (const BarPose &p : poses) {
        EXPECT_NEAR(norm(p.b - p.a), m.params().bar_length, 1e-9);
        zmin = std::min({zmin, p.a.z, p.b.z});
        zmax = std::max({zmax, p.a.z, p.b.z});
        const double dz = std::fabs(p.b.z - p.a.z) / norm(p.b - p.a);
        if (dz > 0.99) ++upright;
        else if (dz < 0.01) ++flat;
        else ++slanted;
    }
    EXPECT_LE(zmin, 250.0);
    EXPECT_GE(zmax, 1150.0);
    EXPECT_GT(upright, 0);
    EXPECT_GT(flat, 0);
    EXPECT_GT(slanted, 0);
    EXPECT_EQ(m.bar_pose_tour().size(), 2 * poses.size());
}

TEST(BarPoses, TheShippedScenarioPlaysThePlannedPoses) {
    const ParseResult r = load_scenario(std::string(KDX_RIG_SCENARIO_DIR) + "/bar-poses.rig");
    ASSERT_TRUE(r.ok()) << r.error;
    std::vector<Vec3> points;
    for (const Step &s : r.steps)
        if (s.kind == Step::Kind::Point) points.push_back(s.point);
    // The default rig, whose measuring frame is its own.
    const RigParams p;
    const double d = norm(p.base[2] - p.base[1]);
    const cal::Plan plan = cal::plan_for_exact_setup(
        {p.scale[0], p.scale[1], p.scale[2], 2000.0, d, d, p.top_cord[0], p.top_cord[1], p.top_cord[2]}, p.bar_length);
    ASSERT_EQ(points.size(), 2 * plan.poses.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d &e = i % 2 ? plan.poses[i / 2].b : plan.poses[i / 2].a;
        EXPECT_LT(norm(points[i] - Vec3{e.x(), e.y(), e.z()}), 1e-9) << i;
    }
}

TEST(SetupErrors, ScenariosAndTheCommandLineChooseThem) {
    const ParseResult r = parse_scenario("setup workshop 42\nsetup ideal\n", "s.rig");
    ASSERT_TRUE(r.ok()) << r.error;
    ManualClock clock;
    RigModel m(clock);
    apply_step(r.steps[0], m, clock);
    EXPECT_EQ(m.setup_preset(), SetupPreset::Workshop);
    EXPECT_EQ(m.setup_seed(), 42u);
    apply_step(r.steps[1], m, clock);
    EXPECT_EQ(m.setup_preset(), SetupPreset::Ideal);
    EXPECT_EQ(m.setup_errors().bar[0], 0.0);

    for (const char *bad : {"setup", "setup shop", "setup workshop -1", "setup workshop 4294967296",
                            "setup workshop 1 2"})
        EXPECT_FALSE(parse_scenario(bad, "s.rig").ok()) << bad;
    EXPECT_EQ(parse_scenario("setup", "s.rig").error,
              "s.rig:1: expected a preset (ideal or workshop) after 'setup', got end of line");

    Options o = parse_options({"--setup", "workshop", "--seed", "9"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.setup.preset, SetupPreset::Workshop);
    EXPECT_EQ(o.setup.seed, 9u);
    EXPECT_EQ(parse_options({}).setup.preset, SetupPreset::Ideal);
    EXPECT_EQ(parse_options({"--setup", "perfect"}).error, "--setup takes ideal or workshop, got 'perfect'");
    EXPECT_EQ(parse_options({"--seed", "x1"}).error, "--seed takes a whole number from 0 to 4294967295, got 'x1'");
    EXPECT_EQ(parse_options({"--seed"}).error, "--seed needs a value");
}

} // namespace
} // namespace kdx::rig
