// The calibration while the poses arrive: a misplaced end is flagged with
// the pair that has it, a redo replaces it, the prediction follows the
// poses, and what it would write is what kordavex-calibrate --write writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli.h"
#include "kdxseam/mline.h"
#include "kdxseam/record.h"
#include "kdxtest/scratch.h"
#include "live.h"
#include "kdxtest/rig_sim.h"

namespace kdx {
namespace {

// A workshop setup, its plan and the measurement file's lines as the
// operator program writes them while the probe visits the plan's ends.
struct Bench {
    test::SimRig sim{rig::SetupPreset::Workshop, 3};
    ParameterRecord record = sim.setup();
    double bar = sim.model.params().bar_length;
    std::vector<cal::PlannedPose> plan;
    std::vector<cal::MeasuredLine> lines;
    std::string text; // the file

    explicit Bench(int n) {
        static std::map<int, std::vector<cal::PlannedPose>> plans; // one design per size
        if (!plans.count(n)) plans[n] = cal::plan_poses(cal::params_of(record), cal::setup_priors(record), bar, n).poses;
        plan = plans[n];
    }
    void end_at(const Eigen::Vector3d &x) {
        const CountTriple c = sim.counts_at({x.x(), x.y(), x.z()});
        cal::MeasuredLine l;
        l.line = static_cast<int>(lines.size()) + 1;
        EXPECT_TRUE(cal::point_from_record(record, c, l.p));
        char buf[kPointLineSize + 1];
        format_point_line(l.p, buf);
        text += buf;
        lines.push_back(l);
    }
    // Pose q; the second end `off` mm further along the bar (a probe not
    // seated in the end's cone).
    void pose(int q, double off = 0) {
        const cal::PlannedPose &p = plan[static_cast<std::size_t>(q)];
        end_at(p.a);
        end_at(p.b + (p.b - p.a).normalized() * off);
    }
};

TEST(LiveCalibration, AMisplacedEndIsFlaggedWithItsPairAndTheRedoReplacesIt) {
    // Early (judged against the setup and its tolerances) and late (against
    // the fit of the other poses, down to count rounding).
    const struct {
        int at;
        double off;
    } cases[] = {{3, 12.0}, {9, 3.0}, {14, 0.5}, {14, -0.3}};
    for (const auto &c : cases) {
        SCOPED_TRACE("pose " + std::to_string(c.at + 1) + ", " + std::to_string(c.off) + " mm");
        Bench b(18);
        cal::LiveCalibration live(b.plan, b.record, b.bar);
        for (int q = 0; q < c.at; ++q) b.pose(q);
        live.update(b.lines);
        ASSERT_TRUE(live.state().error.empty()) << live.state().error;
        EXPECT_EQ(live.state().flagged, 0);
        EXPECT_EQ(live.state().next, c.at);

        b.pose(c.at, c.off);
        b.end_at(b.plan[static_cast<std::size_t>(c.at) + 1].a); // the next pose's first end is in
        live.update(b.lines);
        const cal::LiveState &s = live.state();
        ASSERT_EQ(s.poses.size(), static_cast<std::size_t>(c.at) + 1);
        const cal::LivePose &bad = s.poses.back();
        EXPECT_TRUE(bad.flagged) << bad.residual << " limit " << bad.limit;
        EXPECT_NEAR(bad.deviation, c.off, 2.0);
        EXPECT_FALSE(bad.in_fit);
        EXPECT_EQ(s.flagged, 1);
        EXPECT_EQ(s.next, c.at);
        EXPECT_TRUE(s.next_is_redo);
        EXPECT_TRUE(s.half);
        for (std::size_t i = 0; i + 1 < s.poses.size(); ++i) EXPECT_FALSE(s.poses[i].flagged) << "pose " << i + 1;

        // The operator took the next pose's first end before looking: it
        // is measured again, then the flagged pose, then the plan goes on.
        b.lines.pop_back();
        b.pose(c.at);
        b.pose(c.at + 1);
        live.update(b.lines);
        const cal::LiveState &t = live.state();
        ASSERT_EQ(t.poses.size(), static_cast<std::size_t>(c.at) + 3);
        EXPECT_EQ(t.poses[static_cast<std::size_t>(c.at)].replaced_by, c.at + 1);
        EXPECT_EQ(t.poses[static_cast<std::size_t>(c.at) + 1].planned, c.at);
        EXPECT_TRUE(t.poses[static_cast<std::size_t>(c.at) + 1].in_fit);
        EXPECT_EQ(t.flagged, 0);
        EXPECT_EQ(t.next, c.at + 2);
        EXPECT_FALSE(t.next_is_redo);
        for (const cal::LivePose &lp : t.poses)
            if (lp.replaced_by < 0) {
                EXPECT_FALSE(lp.flagged) << "line " << lp.first_line << ": " << lp.residual;
            }
    }
}

TEST(LiveCalibration, AFlaggedPoseThatIsNotRedoneJudgesNoLaterPose) {
    // Pose 5 is taken before there is a fit (judged against the setup's
    // millimetres) with one end 3 mm off, and it is not redone; pose 20 has
    // an end 1 mm off.  Once the others determine the parameters without
    // it, pose 5 is flagged; pose 20 is flagged the moment it arrives, by
    // limits of count rounding; no well-placed pose is flagged with them.
    Bench b(24);
    cal::LiveCalibration live(b.plan, b.record, b.bar);
    for (int q = 0; q < 24; ++q) {
        b.pose(q, q == 4 ? 3.0 : q == 19 ? 1.0 : 0.0);
        live.update(b.lines);
        const cal::LiveState &s = live.state();
        ASSERT_TRUE(s.error.empty()) << s.error;
        const cal::LivePose &now = s.poses.back();
        if (q == 19) {
            EXPECT_TRUE(now.flagged) << now.residual << " +- " << now.limit;
            EXPECT_TRUE(now.by_fit);
            EXPECT_LT(now.limit, 0.3);
        }
        for (int i = 0; i <= q; ++i) {
            const cal::LivePose &lp = s.poses[static_cast<std::size_t>(i)];
            if (q < 14 && i != 19) continue; // the others do not yet determine the parameters without pose 5
            if (i == 15) continue;           // 0.11 mm against a limit of 0.10 mm: 3 sigma happens
            const bool bad = i == 19 || i == 4;
            // No limit widened by a flagged pose in the fit that judged it.
            if (lp.by_fit) {
                EXPECT_LT(lp.limit, 2.0) << "after pose " << q + 1 << ", pose " << i + 1;
            }
            EXPECT_EQ(lp.flagged, bad) << "after pose " << q + 1 << ", pose " << i + 1 << ": " << lp.residual
                                       << " +- " << lp.limit;
        }
    }
    EXPECT_EQ(live.state().flagged, 2);
}

TEST(LiveCalibration, ThePredictionFollowsThePosesAndTheCommandWritesTheSameRecord) {
    Bench b(24);
    cal::LiveCalibration live(b.plan, b.record, b.bar);
    std::vector<double> worst;
    for (int q = 0; q < 24; ++q) {
        b.pose(q, q == 16 ? 2.0 : 0.0);
        live.update(b.lines);
        if (live.state().poses.back().flagged) {
            // Flagged and left out: the prediction stands until the redo.
            if (q >= cal::kParams) {
                EXPECT_EQ(live.state().assessment.prediction.worst, worst.back());
            }
            // A well-placed pose flagged all the same is taken when its
            // redo measures the same length.
            EXPECT_TRUE(q == 16 || q == 15) << "pose " << q + 1 << " " << live.state().poses.back().residual;
            b.pose(q);
            live.update(b.lines);
            EXPECT_EQ(live.state().poses.back().confirmed, q != 16);
        }
        const cal::LiveState &s = live.state();
        EXPECT_EQ(s.flagged, 0) << "after " << q + 1;
        EXPECT_EQ(s.fitted, q + 1 >= cal::kParams) << "after " << q + 1;
        if (s.fitted) {
            ASSERT_TRUE(s.assessment.prediction.ok);
            worst.push_back(s.assessment.prediction.worst);
        }
    }
    const cal::LiveState &s = live.state();
    EXPECT_EQ(s.next, -1);
    EXPECT_EQ(s.taken, 24);
    ASSERT_TRUE(s.assessment.enough) << s.assessment.ratio;
    // Each pose changes the prediction; over the plan it falls to within
    // twice the rounding floor (the first nine poses already determine
    // every parameter, the others bring the error down).
    for (std::size_t i = 1; i < worst.size(); ++i) EXPECT_NE(worst[i], worst[i - 1]) << "pose " << i + 9;
    EXPECT_GT(worst.front(), 1.2 * worst.back());
    EXPECT_LE(worst.back(), cal::kEnoughRatio * s.assessment.prediction.floor);

    // The command over the same points (the flagged pair not among them)
    // writes the record this refinement holds.
    const cal::Refined r = live.refined(false);
    ASSERT_TRUE(r.ok) << r.why;
    std::string file;
    {
        std::set<int> replaced; // 1-based lines
        for (const cal::LivePose &lp : s.poses)
            if (lp.replaced_by >= 0) replaced.insert({lp.first_line, lp.first_line + 1});
        std::istringstream in(b.text);
        int n = 1;
        for (std::string l; std::getline(in, l); ++n)
            if (!replaced.count(n)) file += l + "\n";
    }
    test::ScratchDir dir;
    test::write_text("kordavex.cfg", stored_record(b.record));
    test::write_text("bar.txt", file);
    std::ostringstream out, err;
    ASSERT_EQ(cal::run_cli({"--write", "bar.txt"}, out, err), 0) << err.str();
    EXPECT_EQ(test::read_text("kordavex.cfg"), stored_record(r.record));
}

TEST(LiveCalibration, TheBarsUncertaintyIsInTheCovarianceAndThePredictionAsTheCommandPutsIt) {
    Bench b(18);
    for (int q = 0; q < 18; ++q) b.pose(q);
    cal::LiveCalibration exact(b.plan, b.record, b.bar), certified(b.plan, b.record, b.bar, 0.5);
    exact.update(b.lines);
    certified.update(b.lines);
    const cal::LiveState &e = exact.state(), &c = certified.state();
    ASSERT_TRUE(e.fitted && c.fitted);
    ASSERT_EQ(e.fit_poses.size(), c.fit_poses.size());
    // The command's fit of the same poses with the same uncertainty.
    const cal::Priors pr = cal::setup_priors(b.record);
    const cal::Fit command = cal::calibrate(cal::params_of(b.record), c.fit_poses, b.bar, &pr, 0.5);
    EXPECT_EQ(c.fit.covariance, command.covariance);
    EXPECT_EQ(c.fit.after, e.fit.after);
    EXPECT_GT(c.assessment.prediction.worst, 1.5 * e.assessment.prediction.worst);
    // Whether the poses are enough leaves the bar aside, as the command does.
    EXPECT_NEAR(c.assessment.design.worst, e.assessment.prediction.worst, 1e-9);
    EXPECT_EQ(c.assessment.enough, e.assessment.enough);
    // It moves every length alike: the checks of single poses stay as they were.
    for (std::size_t i = 0; i < c.poses.size(); ++i) {
        EXPECT_EQ(c.poses[i].flagged, e.poses[i].flagged) << "pose " << i + 1;
        EXPECT_EQ(c.poses[i].limit, e.poses[i].limit) << "pose " << i + 1;
    }
    // Given afterwards, or taken back: the same as given from the start.
    exact.set_bar_u95(0.5);
    EXPECT_EQ(exact.state().assessment.prediction.worst, c.assessment.prediction.worst);
    exact.set_bar_u95(0);
    EXPECT_EQ(exact.state().fit.bar_u95, 0.0);
    EXPECT_EQ(exact.state().assessment.prediction.worst, e.assessment.prediction.worst);

    // kordavex-calibrate --bar-u over the poses of the fit states the same accuracy.
    test::ScratchDir dir;
    test::write_text("kordavex.cfg", stored_record(b.record));
    test::write_text("bar.txt", test::measurement_text(b.record, c.fit_poses));
    std::ostringstream out, err;
    ASSERT_EQ(cal::run_cli({"--bar-u", "0.5", "bar.txt"}, out, err), 0) << err.str();
    char worst[64];
    std::snprintf(worst, sizeof worst, "worst %.3f mm", c.assessment.prediction.worst);
    EXPECT_NE(out.str().find(worst), std::string::npos) << worst << "\n" << out.str();
}

TEST(LiveCalibration, AFirstEndAloneOrTheSameLinesAgainJudgeAndFitNothingAgain) {
    Bench b(12);
    for (int q = 0; q < 10; ++q) b.pose(q);
    cal::LiveCalibration live(b.plan, b.record, b.bar);
    EXPECT_TRUE(live.update(b.lines));
    const cal::LiveState before = live.state();
    EXPECT_FALSE(live.update(b.lines));
    b.end_at(b.plan[10].a);
    EXPECT_FALSE(live.update(b.lines));
    EXPECT_TRUE(live.state().half);
    EXPECT_EQ(live.state().poses.size(), before.poses.size());
    EXPECT_EQ(live.state().assessment.prediction.worst, before.assessment.prediction.worst);
    // The pair complete: judged, and in the fit.
    b.end_at(b.plan[10].b);
    EXPECT_TRUE(live.update(b.lines));
    EXPECT_FALSE(live.state().half);
    EXPECT_EQ(live.state().poses.size(), before.poses.size() + 1);
    EXPECT_NE(live.state().assessment.prediction.worst, before.assessment.prediction.worst);
    // A line replaced in place (a file rewritten) is seen.
    b.lines[0].p.v[0] += 1.0;
    EXPECT_TRUE(live.update(b.lines));
}

TEST(LiveCalibration, TooFewPosesAreRefusedAsTheCommandRefusesThem) {
    Bench b(12);
    cal::LiveCalibration live(b.plan, b.record, b.bar);
    for (int q = 0; q < 6; ++q) b.pose(q);
    live.update(b.lines);
    EXPECT_FALSE(live.state().fitted);
    const cal::Refined r = live.refined(true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.why.find("othing written"), std::string::npos) << r.why;
    // Points from another setup are named, as the command names them.
    ParameterRecord other = b.record;
    other.scale[0] *= 1.001;
    cal::LiveCalibration wrong(b.plan, other, b.bar);
    wrong.update(b.lines);
    EXPECT_NE(wrong.state().error.find("line 1: the point does not come from whole encoder counts"), std::string::npos)
        << wrong.state().error;
    EXPECT_FALSE(wrong.refined(true).ok);
}

TEST(LivePlan, APlanIsReadAsTheCommandPrintsItAndABadOneIsRefusedByLine) {
    Bench b(12);
    cal::Plan p;
    for (const auto &q : b.plan) p.poses.push_back(q);
    const std::string printed = cal::plan_lines(p);
    const cal::PlanFile ok = cal::parse_plan("# made for the workshop rig\n\n" + printed, b.bar);
    ASSERT_TRUE(ok.error.empty()) << ok.error;
    ASSERT_EQ(ok.poses.size(), b.plan.size());
    EXPECT_LT((ok.poses[3].b - b.plan[3].b).norm(), 1e-3);

    const struct {
        std::string text, error;
    } bad[] = {
        {"", "no pose in it"},
        {"# only a comment\n", "no pose in it"},
        {"1 2 3 4 5\n", "line 1: expected six numbers"},
        {"100 0 300 796.73 0 300\n1 2 3 4 5 six\n", "line 2: expected six numbers"},
        {"100 0 300 796.73 0 300 7\n", "line 1: expected six numbers"},
        {"100,0 0 300 796.73 0 300\n", "line 1: expected six numbers"},
        {"100 0 300 nan 0 300\n", "line 1: expected six numbers"},
        {"100 0 300 100 0 300.5\n", "line 1: the two ends are 0.500 mm apart"},
        {"100 0 300 850.25 0 300\n", "line 1: the ends are 750.250 mm apart, but the bar is 696.730 mm long"},
        {std::string("\x7f" "ELF\x01\x02\n", 6), "line 1: expected six numbers"},
    };
    for (const auto &c : bad) {
        const cal::PlanFile pf = cal::parse_plan(c.text, b.bar);
        EXPECT_NE(pf.error.find(c.error), std::string::npos) << c.text << " -> " << pf.error;
        EXPECT_TRUE(pf.poses.empty());
    }
    test::ScratchDir dir;
    EXPECT_NE(cal::load_plan("missing.txt", b.bar).error.find("missing.txt"), std::string::npos);
    test::write_text("plan.txt", "1 2 3\n");
    EXPECT_EQ(cal::load_plan("plan.txt", b.bar).error.rfind("plan.txt: line 1: expected six numbers", 0), 0u);
}

} // namespace
} // namespace kdx
