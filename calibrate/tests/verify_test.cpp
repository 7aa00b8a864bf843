// The length test: its poses, the stated uncertainty against the rig's
// truth after a calibration, and the verdict rule the features use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli.h"
#include "kdxtest/scratch.h"
#include "live.h"
#include "kdxtest/rig_sim.h"
#include "verify.h"

namespace kdx {
namespace {

cal::Matrix9 as_matrix(const cal::Fit &f) {
    cal::Matrix9 c;
    for (int k = 0; k < cal::kParams; ++k)
        for (int l = 0; l < cal::kParams; ++l) c(k, l) = f.covariance[k * cal::kParams + l];
    return c;
}

// The lines the operator program writes while the probe visits the poses' ends.
std::string measure(test::SimRig &sim, const ParameterRecord &r, const std::vector<cal::PlannedPose> &poses) {
    return test::measurement_text(r, sim.poses(test::bar_poses(poses)));
}

TEST(LengthTest, ThePlanHoldsSevenLinesOfTheBar) {
    test::SimRig sim(rig::SetupPreset::Workshop, 1);
    const ParameterRecord r = sim.setup();
    const std::vector<cal::PlannedPose> plan = cal::verify_plan(cal::params_of(r), r.bar_length);
    ASSERT_EQ(plan.size(), 7u * cal::kVerifyPositions);
    int diagonal = 0, axis = 0;
    for (const cal::PlannedPose &p : plan) {
        EXPECT_NEAR((p.b - p.a).norm(), r.bar_length, 1e-9);
        EXPECT_GE(std::min(p.a.z(), p.b.z()), cal::kMinEndHeight);
        const Eigen::Vector3d d = (p.b - p.a).normalized().cwiseAbs();
        (d.maxCoeff() > 0.999 ? axis : diagonal)++;
    }
    EXPECT_EQ(diagonal, 4 * cal::kVerifyPositions);
    EXPECT_EQ(axis, 3 * cal::kVerifyPositions);
    EXPECT_TRUE(cal::verify_plan(cal::params_of(r), 5000.0).empty());
}

TEST(LengthTest, AfterTheCalibrationTheStatedUncertaintyCoversTheErrors) {
    // Eight workshop setups refined by the plan of 30 poses, then the
    // length test with the refined setup and its covariance.
    int covered = 0, covered_rounding = 0, n = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        test::SimRig sim(rig::SetupPreset::Workshop, seed);
        const ParameterRecord r = sim.setup();
        const double bar = sim.model.params().bar_length;
        const cal::Priors pr = cal::setup_priors(r);
        const cal::Fit f = cal::calibrate(cal::params_of(r), sim.poses(sim.planned(cal::kPlannedPoses)), bar, &pr);
        ASSERT_TRUE(f.solved && f.sigma_known) << seed;
        ParameterRecord refined;
        ASSERT_TRUE(cal::record_with(r, f.after, refined));
        // The bar is set out by hand: each pose within a few centimetres of
        // its plan, so that each setup's roundings are its own.
        std::vector<cal::PlannedPose> plan = cal::verify_plan(f.after, bar);
        std::mt19937 g(seed);
        std::uniform_real_distribution<double> shift(-20.0, 20.0);
        for (cal::PlannedPose &p : plan) {
            const Eigen::Vector3d d{shift(g), shift(g), shift(g)};
            p.a += d;
            p.b += d;
        }
        const cal::Measurements m = cal::parse_measurements(measure(sim, refined, plan));
        const cal::LengthTest t = cal::length_test(m, refined, as_matrix(f), bar, 0.0, nullptr);
        ASSERT_EQ(t.error, "");
        ASSERT_GE(t.lengths.size(), 35u);
        for (const cal::LengthResult &l : t.lengths) {
            ++n;
            covered += std::fabs(l.error) <= l.u95;
            covered_rounding += std::fabs(l.error) <= l.u95_rounding;
        }
    }
    const double share = static_cast<double>(covered) / n;
    EXPECT_GE(share, 0.93);
    EXPECT_LE(share, 0.99);
    if (std::getenv("KDX_VERIFY_STATS"))
        std::printf("|E| <= U95 for %d of %d lengths (%.1f %%); count rounding alone %d (%.1f %%)\n", covered, n,
                    100.0 * share, covered_rounding, 100.0 * covered_rounding / n);
}

TEST(LengthTest, TheVerdictIsTheFeaturesRule) {
    // One length, measured as given, with U95 set by the model: the
    // verdict for several MPEs around |E| +- U95.
    test::SimRig sim(rig::SetupPreset::Ideal, 1);
    const ParameterRecord r = sim.setup();
    const std::vector<cal::PlannedPose> plan = cal::verify_plan(cal::params_of(r), r.bar_length);
    const cal::Measurements m = cal::parse_measurements(measure(sim, r, {plan[0]}));
    const cal::LengthTest probe = cal::length_test(m, r, cal::Matrix9::Zero(), r.bar_length - 1.0, 0.0, nullptr);
    ASSERT_EQ(probe.lengths.size(), 1u);
    const double e = std::fabs(probe.lengths[0].error), u = probe.lengths[0].u95;
    ASSERT_NEAR(e, 1.0, 0.05);
    const struct {
        double mpe;
        features::Verdict v;
    } cases[] = {{e + u + 0.01, features::Verdict::Pass},
                 {e + u - 0.001, features::Verdict::CannotDecide},
                 {e - u + 0.001, features::Verdict::CannotDecide},
                 {e - u - 0.01, features::Verdict::Fail}};
    for (const auto &c : cases) {
        cal::Mpe mpe;
        std::string why;
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", c.mpe);
        ASSERT_TRUE(cal::parse_mpe(text, mpe, why)) << why;
        const cal::LengthTest t = cal::length_test(m, r, cal::Matrix9::Zero(), r.bar_length - 1.0, 0.0, &mpe);
        EXPECT_EQ(t.lengths[0].verdict, c.v) << text;
        EXPECT_EQ(t.verdict, c.v) << text;
    }
    cal::Mpe mpe;
    std::string why;
    ASSERT_TRUE(cal::parse_mpe("0.2+L/5000", mpe, why)) << why;
    EXPECT_DOUBLE_EQ(mpe.at(1000.0), 0.4);
    for (const char *bad : {"", "L/5000", "0.2+L/0", "0.2+5000", "-0.1", "0.2+L/-3", "0,2", "0.2 + L/5000", "nan"})
        EXPECT_FALSE(cal::parse_mpe(bad, mpe, why)) << bad;
}

TEST(LengthTest, TheCommandPrintsThePlanAndJudgesTheFile) {
    test::ScratchDir dir;
    test::SimRig sim(rig::SetupPreset::Workshop, 2);
    const ParameterRecord r = sim.setup();
    test::write_text("kordavex.cfg", stored_record(r));
    auto run = [](const std::vector<std::string> &args, std::string &out, std::string &err) {
        std::ostringstream o, e;
        const int rc = cal::run_cli(args, o, e);
        out = o.str();
        err = e.str();
        return rc;
    };
    std::string out, err;
    ASSERT_EQ(run({"--verify-plan", "--bar", "696.73"}, out, err), 0) << err;
    const cal::PlanFile plan = cal::parse_plan(out, 696.73);
    ASSERT_EQ(plan.error, "");
    EXPECT_EQ(plan.poses.size(), 35u);
    test::write_text("lengths.txt", measure(sim, r, plan.poses));

    // Without a calibration the setup's tolerances make U95 millimetres:
    // a tight MPE cannot be decided, a loose one passes, and a bar 20 mm
    // longer than stated fails.
    const struct {
        const char *bar, *mpe, *says;
    } verdicts[] = {{"696.73", "0.05+L/10000", "Against MPE 0.05+L/10000 mm: cannot decide"},
                    {"696.73", "10", "Against MPE 10 mm: pass"},
                    {"676.73", "1+L/1000", "Against MPE 1+L/1000 mm: fail"}};
    for (const auto &v : verdicts) {
        ASSERT_EQ(run({"--verify", "lengths.txt", "--bar", v.bar, "--mpe", v.mpe}, out, err), 0) << err;
        EXPECT_NE(out.find(v.says), std::string::npos) << out;
        EXPECT_NE(out.find("Largest |E|"), std::string::npos) << out;
        EXPECT_NE(out.find("the bar is taken as exact"), std::string::npos) << out;
        EXPECT_NE(out.find("its own tolerances"), std::string::npos) << out;
    }

    ASSERT_EQ(run({"--verify", "lengths.txt", "--bar", "696.73", "--bar-u", "0.01", "--json"}, out, err), 0) << err;
    const nlohmann::json j = nlohmann::json::parse(out);
    ASSERT_EQ(j["lengths"].size(), 35u);
    EXPECT_EQ(j["lengths"][0]["pose"], 1);
    EXPECT_EQ(j["lengths"][0]["nominal"], 696.73);
    EXPECT_TRUE(j["lengths"][0]["u95"].is_number());
    EXPECT_TRUE(j["mpe"].is_null());
    EXPECT_TRUE(j["verdict"].is_null());
    double largest = 0;
    for (const auto &l : j["lengths"]) {
        EXPECT_NEAR(l["error"].get<double>(), l["measured"].get<double>() - 696.73, 1e-9);
        largest = std::max(largest, std::fabs(l["error"].get<double>()));
    }
    EXPECT_DOUBLE_EQ(j["max_abs_error"].get<double>(), largest);

    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"--verify", "lengths.txt"}, "needs the bar's calibrated length"},
        {{"--verify-plan"}, "needs the bar's calibrated length"},
        {{"--verify", "lengths.txt", "--bar", "696.73", "--mpe", "0.1+L"}, "must read \"A+L/K\""},
        {{"--verify", "lengths.txt", "--bar", "696.73", "--bar-u", "-1"}, "--bar-u takes"},
        {{"--verify", "lengths.txt", "--bar", "696.73", "--write"}, "takes no measurement file"},
        {{"--verify", "missing.txt", "--bar", "696.73"}, "missing.txt"},
        {{"--json", "lengths.txt"}, "belong to the length test"},
    };
    for (const auto &c : bad) {
        EXPECT_EQ(run(c.args, out, err), 2) << c.args[0];
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

} // namespace
} // namespace kdx
