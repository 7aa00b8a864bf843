// The calibration model: point -> counts, the least-squares fit on
// synthetic bar poses from the rig model, and degenerate pose sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assess.h"
#include "kdxseam/mline.h"
#include "plan.h"
#include "priors.h"
#include "sim.h"

namespace kdx {
namespace {

const double kD23 = std::sqrt(1000.0 * 1000.0 + 1732.0 * 1732.0); // default rig, d23 = d31
const cal::Params kTruth{0.025, 0.025, 0.025, 2000.0, kD23, kD23, 30.0, 30.0, 30.0};

std::string as_file(const std::vector<Vector3> &points) {
    std::string text;
    char line[kPointLineSize + 1];
    for (const Vector3 &p : points) {
        format_point_line(p, line);
        text += line;
    }
    return text;
}

TEST(CountsFromPoint, RoundTripsThroughTheMeasurementFileText) {
    test::SimRig sim(rig::SetupPreset::Workshop, 5);
    const ParameterRecord r = sim.setup();
    std::vector<CountTriple> counts;
    std::vector<Vector3> points;
    for (const rig::BarPose &p : sim.model.default_bar_poses(1))
        for (const rig::Vec3 end : {p.a, p.b}) {
            counts.push_back(sim.counts_at(end));
            Vector3 pt{};
            ASSERT_TRUE(cal::point_from_record(r, counts.back(), pt));
            points.push_back(pt);
        }
    // Near a base and right above the base plane, where trilateration is steepest.
    for (const rig::Vec3 at : {rig::Vec3{60, 40, 150}, rig::Vec3{1950, 30, 120}, rig::Vec3{1000, 1700, 3000}}) {
        counts.push_back(sim.counts_at(at));
        Vector3 pt{};
        ASSERT_TRUE(cal::point_from_record(r, counts.back(), pt));
        points.push_back(pt);
    }
    const cal::Measurements m = cal::parse_measurements(as_file(points));
    ASSERT_EQ(m.error, "");
    ASSERT_EQ(m.lines.size(), counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        CountTriple back{};
        double off = 1;
        ASSERT_TRUE(cal::counts_from_point(r, m.lines[i].p, back, off));
        EXPECT_LT(off, 0.01) << i;
        EXPECT_EQ(std::memcmp(&back, &counts[i], sizeof back), 0) << i;
    }
    // A cord shorter than its top cord: the card shows the count below 2^24.
    Vector3 at_base{{0.0, 0.0, 10.0}};
    CountTriple c{};
    double off = 0;
    ASSERT_TRUE(cal::counts_from_point(r, at_base, c, off));
    EXPECT_GT(c.c[0], 0xFFFFFF - 2000);
}

TEST(CalibrateSolver, RecoversTheTrueParametersFromFineEncoders) {
    // 0.001 mm per count: rounding is negligible and the fit must land on the truth.
    test::SimRig sim(rig::SetupPreset::Workshop, 11);
    rig::RigParams p = sim.model.params();
    p.scale = {0.001, 0.001, 0.001};
    sim.model.set_params(p);
    const ParameterRecord r = sim.setup();
    const auto poses = sim.poses(sim.model.default_bar_poses(1));
    const cal::Fit f = cal::calibrate(cal::params_of(r), poses, p.bar_length);
    ASSERT_TRUE(f.solved) << f.solver_message;
    EXPECT_FALSE(f.degenerate);
    EXPECT_EQ(f.rank, cal::kParams);
    cal::Params truth = kTruth;
    for (int c = 0; c < 3; ++c) truth[c] = 0.001;
    for (int k = 0; k < cal::kParams; ++k) {
        const double tol = k < 3 ? 2e-8 : 0.02; // 2e-5 relative, 0.02 mm
        EXPECT_NEAR(f.after[k], truth[k], tol) << cal::kParamNames[k];
        EXPECT_GT(std::fabs(f.before[k] - truth[k]), std::fabs(f.after[k] - truth[k]) * (k < 3 ? 1.0 : 5.0))
            << cal::kParamNames[k];
        EXPECT_TRUE(f.sigma_known);
        EXPECT_GT(f.sigma[k], 0.0);
    }
    EXPECT_GT(f.max_before, 0.3);
    EXPECT_LT(f.max_after, 0.005);
}

TEST(CalibrateSolver, WorkshopErrorsOnTheDefaultEncodersShrinkTenfold) {
    test::SimRig sim(rig::SetupPreset::Workshop, 1);
    const ParameterRecord r = sim.setup();
    double before_max = 0, before_rms = 0;
    sim.grid_error(r, 6, before_max, before_rms);
    const auto poses = sim.poses(sim.model.default_bar_poses());
    const cal::Fit f = cal::calibrate(cal::params_of(r), poses, sim.model.params().bar_length);
    ASSERT_TRUE(f.solved);
    // Each parameter's change is explained: the result lies within a few
    // of its own standard deviations of the truth.
    for (int k = 0; k < cal::kParams; ++k)
        EXPECT_LT(std::fabs(f.after[k] - kTruth[k]), 4.0 * f.sigma[k]) << cal::kParamNames[k];
    ParameterRecord refined;
    ASSERT_TRUE(cal::record_with(r, f.after, refined));
    double after_max = 0, after_rms = 0;
    sim.grid_error(refined, 6, after_max, after_rms);
    EXPECT_LT(after_max * 10.0, before_max);
    EXPECT_LT(f.rms_after, 0.03);
}

TEST(CalibrateSolver, DegeneratePoseSetsAreReportedNotSolved) {
    test::SimRig sim(rig::SetupPreset::Workshop, 2);
    const ParameterRecord r = sim.setup();
    const double L = sim.model.params().bar_length;
    struct Case {
        const char *name;
        std::vector<rig::BarPose> poses;
        const char *advice;
    };
    std::vector<Case> cases;
    {
        // Twelve bars lying flat at one height: one plane.
        std::vector<rig::BarPose> flat;
        for (int i = 0; i < 12; ++i) {
            const double a = i * 0.5;
            const rig::Vec3 s{700.0 + 40.0 * i, 300.0 + 25.0 * (i % 5), 600.0};
            flat.push_back({s, s + rig::Vec3{std::cos(a), std::sin(a), 0.0} * L});
        }
        cases.push_back({"one plane", flat, "one plane"});
    }
    {
        // The same pose over and over.
        std::vector<rig::BarPose> same(12, rig::BarPose{{700, 400, 500}, {700 + L, 400, 500}});
        cases.push_back({"one pose repeated", same, "The poses do not determine"});
    }
    for (const Case &c : cases) {
        const auto poses = sim.poses(c.poses);
        const cal::Fit f = cal::calibrate(cal::params_of(r), poses, L);
        EXPECT_TRUE(f.degenerate) << c.name << ": condition " << f.condition;
        EXPECT_FALSE(f.solved) << c.name;
        EXPECT_EQ(f.after, f.before) << c.name;
        EXPECT_GE(f.weakest, 0) << c.name;
        const std::string advice = cal::degeneracy_advice(f, poses, r);
        EXPECT_NE(advice.find(c.advice), std::string::npos) << c.name << ": " << advice;
        EXPECT_NE(cal::report(f, poses, L).find("do not determine"), std::string::npos) << c.name;
    }
}

TEST(CalibrateSolver, ResidualsBeyondRoundingScaleTheDeviationsByTheVarianceFactor) {
    // The same planned poses, once exact and once with every bar end
    // misplaced by up to 0.3 mm: far more scatter than count rounding.
    test::SimRig sim(rig::SetupPreset::Workshop, 3);
    const ParameterRecord r = sim.setup();
    const cal::Priors pr = cal::setup_priors(r);
    const double L = sim.model.params().bar_length;
    const std::vector<rig::BarPose> planned = sim.planned(30);
    std::vector<rig::BarPose> misplaced = planned;
    std::mt19937 g(5);
    auto off = [&] { return 0.3 * (2.0 * ((static_cast<double>(g()) + 0.5) / 4294967296.0) - 1.0); };
    for (rig::BarPose &p : misplaced)
        for (rig::Vec3 *e : {&p.a, &p.b}) *e = *e + rig::Vec3{off(), off(), off()};
    const cal::Fit clean = cal::calibrate(cal::params_of(r), sim.poses(planned), L, &pr);
    const cal::Fit rough = cal::calibrate(cal::params_of(r), sim.poses(misplaced), L, &pr);
    ASSERT_TRUE(clean.solved && rough.solved);
    ASSERT_TRUE(clean.sigma_known && rough.sigma_known);
    EXPECT_GT(rough.variance_factor, 4.0);
    const double scale = std::sqrt(rough.variance_factor / std::max(1.0, clean.variance_factor));
    const cal::Params truth = sim.true_params();
    for (int k = 0; k < cal::kParams; ++k) {
        EXPECT_NEAR(rough.sigma[k] / clean.sigma[k], scale, 0.05 * scale) << cal::kParamNames[k];
        EXPECT_LT(std::fabs(rough.after[k] - truth[k]), 3.0 * rough.sigma[k]) << cal::kParamNames[k];
    }
    const std::string text = cal::assessment_text(rough, cal::assess(rough, sim.poses(misplaced), r, L));
    EXPECT_NE(text.find("the residuals exceed that model, so the standard deviations are scaled by"),
              std::string::npos) << text;
}

TEST(CalibrateSolver, TheBarsUncertaintyIsInTheStatedDeviations) {
    // 16 workshop setups whose bar is off its stated 696.73 mm by amounts
    // spread evenly within its certificate's 0.5 mm (k = 2), the setup
    // pulled along that bar and the planned poses measured with it.
    // Given the bar's uncertainty, the parameters' errors against the truth
    // are what their stated deviations say; without it they are far
    // beyond.
    constexpr double stated = 696.73, u95 = 0.5;
    constexpr int setups = 16;
    std::vector<rig::BarPose> plan;
    {
        test::SimRig sim(rig::SetupPreset::Workshop, 1);
        plan = sim.planned(cal::kPlannedPoses);
    }
    double ss_with = 0, ss_without = 0;
    int n = 0;
    for (int i = 0; i < setups; ++i) {
        const double off = u95 * std::sqrt(3.0) / 2.0 * (2.0 * ((i * 7) % setups + 0.5) / setups - 1.0);
        test::SimRig sim(rig::SetupPreset::Workshop, static_cast<uint32_t>(i + 1));
        rig::RigParams rp = sim.model.params();
        rp.bar_length = stated + off;
        sim.model.set_params(rp);
        sim.stated_bar = stated;
        const ParameterRecord r = sim.setup();
        std::vector<rig::BarPose> bar = plan;
        for (rig::BarPose &p : bar) p.b = p.a + (p.b - p.a) * (rp.bar_length / stated);
        const auto poses = sim.poses(bar);
        const cal::Priors pr = cal::setup_priors(r);
        const cal::Fit with = cal::calibrate(cal::params_of(r), poses, stated, &pr, u95);
        const cal::Fit without = cal::calibrate(cal::params_of(r), poses, stated, &pr);
        ASSERT_TRUE(with.solved && with.sigma_known && without.sigma_known) << i;
        EXPECT_EQ(with.after, without.after); // the bar's uncertainty changes no estimate
        const cal::Params truth = sim.true_params();
        for (int k = 0; k < cal::kParams; ++k) {
            ss_with += std::pow((with.after[k] - truth[k]) / with.sigma[k], 2);
            ss_without += std::pow((without.after[k] - truth[k]) / without.sigma[k], 2);
            ++n;
        }
    }
    const double rms_with = std::sqrt(ss_with / n), rms_without = std::sqrt(ss_without / n);
    EXPECT_GE(rms_with, 0.8);
    EXPECT_LE(rms_with, 1.25);
    EXPECT_GT(rms_without, 3.0);
    if (std::getenv("KDX_BAR_STATS")) std::printf("z RMS with the bar's uncertainty %.3f, without %.3f\n", rms_with, rms_without);
}

TEST(CalibratePlan, KeepsItsPromiseOnAScaleneRig) {
    // Bases 2400, 2267 and 1655 mm apart: not the default triangle.
    rig::RigParams rp;
    rp.base = {{{0, 0, 0}, {2400, 0, 0}, {700, 1500, 0}}};
    for (uint32_t seed : {1u, 2u}) {
        test::SimRig sim(rig::SetupPreset::Workshop, seed);
        sim.model.set_params(rp);
        const ParameterRecord r = sim.setup();
        const cal::Plan plan =
            cal::plan_poses(cal::params_of(r), cal::setup_priors(r), rp.bar_length, 30);
        ASSERT_EQ(plan.error, "");
        ASSERT_EQ(plan.poses.size(), 30u);
        std::vector<rig::BarPose> taken;
        for (const cal::PlannedPose &p : plan.poses) {
            EXPECT_NEAR((p.b - p.a).norm(), rp.bar_length, 1e-9);
            EXPECT_GE(std::min(p.a.z(), p.b.z()), cal::kMinEndHeight);
            taken.push_back({{p.a.x(), p.a.y(), p.a.z()}, {p.b.x(), p.b.y(), p.b.z()}});
        }
        const test::SimRig::Outcome o = sim.calibrate_with(taken);
        ASSERT_TRUE(o.fit.solved) << seed;
        // The setup's millimetres of error are gone; what is left is within
        // the plan's own prediction and twice the error of exact parameters.
        EXPECT_GT(o.before, 2.0) << seed;
        EXPECT_LE(o.after, plan.prediction.worst) << seed;
        EXPECT_LE(o.after, 2.0 * o.exact) << seed;
        const cal::Assessment a = cal::assess(o.fit, sim.poses(taken), r, rp.bar_length);
        EXPECT_TRUE(a.enough) << seed << ": " << a.ratio;
        // Random poses, as many, do worse.
        const test::SimRig::Outcome random = sim.calibrate_with(sim.random_poses(30, seed));
        EXPECT_GT(random.after, o.after) << seed;
    }
}

} // namespace
} // namespace kdx
