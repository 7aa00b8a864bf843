// The bar self-calibration over workshop setups: planned and random pose
// sets of several sizes, on the default rig and on a scalene one, worst
// error over the working volume before and after the refinement and with
// the true parameters, and how often the stated 95 % uncertainties cover
// the parameters' true errors.  The setup runs through the library's own
// calibration and geometry (the calibration tool's test rig); every error
// is measured against the rig model's truth.
//
//   kordavex_calibration_study [--quick [--verbose]]
//   kordavex_calibration_study --scenario > rig/scenarios/bar-poses.rig
// The second form writes the rig scenario of the planned poses on the
// default rig, set up without error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "assess.h"
#include "kdxtest/rig_sim.h"

namespace {

using kdx::test::SimRig;
namespace rig = kdx::rig;
namespace cal = kdx::cal;

// One rig geometry under study. The name is only printed, so the side lengths written in it must
// be kept in step with params.base by hand.
struct Rig {
    const char *name;
    rig::RigParams params;
};

// One line of the results table: a kind of pose set at one size, gathered over the seeds. The four
// vectors grow together, one entry per seed. The counters have different units: covered and
// counted go up per parameter and seed, flagged goes up per seed.
struct Row {
    std::string set;
    int poses = 0;
    std::vector<double> before, after, exact, ratio;
    int covered = 0, counted = 0, flagged = 0;
};

Row make_row(const char *set, int poses) {
    Row r;
    r.set = set;
    r.poses = poses;
    return r;
}

// Takes its vector by value because it sorts it, so the row keeps its seed order. An even count
// averages the two middle values: {1, 2, 4, 9} gives 3. An empty vector gives NAN, which also
// keeps n / 2 - 1 from being used with n = 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? NAN : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}
double worst(const std::vector<double> &v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// The rig's own tour time for a pose set: moves at the probe speed, a rest
// at each end.
double tour_seconds(const std::vector<rig::BarPose> &poses) {
    double ms = 0;
    // Starting at the first pose's end a makes the first move one of zero length, so the approach
    // from wherever the probe stood is not timed. An empty set skips the loops and gives 0 s.
    rig::Vec3 at = poses.empty() ? rig::Vec3{} : poses.front().a;
    for (const rig::BarPose &p : poses)
        for (const rig::Vec3 &e : {p.a, p.b}) {
            // The rest is added for each end, not for each pose, so 30 poses carry 60 rests.
            ms += static_cast<double>(rig::probe_move_ms(at, e) + rig::kTourRestMs);
            at = e;
        }
    return ms / 1000.0;
}

} // namespace

// The planned poses on the default rig as a rig scenario.
void print_scenario() {
    const rig::RigParams p;
    // One computed side stands for two of the three sides passed below, and the third is the
    // literal 2000.0. This holds for the equilateral default base only; another base would need
    // its own three lengths here.
    const double d = rig::norm(p.base[2] - p.base[1]);
    const cal::Plan plan = cal::plan_for_exact_setup(
        {p.scale[0], p.scale[1], p.scale[2], 2000.0, d, d, p.top_cord[0], p.top_cord[1], p.top_cord[2]}, p.bar_length);
    std::vector<rig::BarPose> poses;
    for (const cal::PlannedPose &pp : plan.poses)
        poses.push_back({{pp.a.x(), pp.a.y(), pp.a.z()}, {pp.b.x(), pp.b.y(), pp.b.z()}});
    // All of this is scenario text on stdout: the lines with # are remarks, and "mode probe" is
    // the first command, so it has to come before the points. The tour time in the header uses
    // kTourRestMs, while the rests written below are a literal 3000 ms.
    std::printf("# Bar poses for a bar self-calibration (kordavex-calibrate), on the default\n"
                "# rig: the probe is held on one end of the %.2f mm bar and then on the\n"
                "# other, in the %zu poses of kordavex-calibrate --plan %d for this rig set up\n"
                "# without error (I-optimal over the working volume; the rig's \"Bar poses\"\n"
                "# button tours the same).  Written by kordavex_calibration_study --scenario.\n#\n"
                "# In the operator program, with the setup done and saved: \"Start automatic\n"
                "# measurements\", choose a file, \"Start\", then play this file:\n"
                "#   kordavex-rig --script rig/scenarios/bar-poses.rig\n"
                "# Every rest of 3 s records one end: %zu lines, two per pose (about %.0f s).\n"
                "# Close the dialog when the script says done, then run\n"
                "#   kordavex-calibrate FILE\n"
                "# The probe goes straight to the first end, without a rest on the way, so\n"
                "# that nothing but the bar ends is recorded.\n\nmode probe\n",
                p.bar_length, plan.poses.size(), cal::kPlannedPoses, 2 * plan.poses.size(), tour_seconds(poses));
    int k = 0;
    for (const rig::BarPose &bp : poses) {
        std::printf("# pose %d\n", ++k);
        // End a comes before end b, the order in which tour_seconds walks the same poses. The 3000
        // is in milliseconds and has to agree with the "rest of 3 s" in the header.
        for (const rig::Vec3 &e : {bp.a, bp.b}) std::printf("point %.4f %.4f %.4f\nrest 3000\n", e.x, e.y, e.z);
    }
}

int main(int argc, char **argv) {
    // Handled before anything else prints, since stdout is redirected into the scenario file and a
    // line of the study would end up in it.
    if (argc > 1 && std::strcmp(argv[1], "--scenario") == 0) {
        print_scenario();
        return 0;
    }
    // The options are read by position: --quick counts only as the first argument and --verbose
    // only as the second.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool verbose = argc > 2 && std::strcmp(argv[2], "--verbose") == 0;
    const int seeds = quick ? 3 : 8;
    Rig rigs[2] = {{"default (2000, 2000, 2000 mm)", {}}, {"scalene (2400, 2267, 1655 mm)", {}}};
    // The sides follow from these corners: 2400 along x, then sqrt(1700² + 1500²) = 2267, and
    // sqrt(700² + 1500²) = 1655 back to the origin, as the name says. The other parameters stay at
    // their defaults.
    rigs[1].params.base = {{{0, 0, 0}, {2400, 0, 0}, {700, 1500, 0}}};
    const int sizes[] = {12, 18, 24, 30};
    // Starts true and is only ever cleared, so one miss on either rig decides the verdict. Three
    // checks can clear it: the 30-pose plan's ratio, the pooled coverage and the ideal setup.
    bool goals = true;
    for (const Rig &r : rigs) {
        std::printf("\nRig %s, bar %.2f mm, %d workshop seeds; worst error over the working volume, mm\n", r.name,
                    r.params.bar_length, seeds);
        // This rig serves only to turn the geometry into true parameters, from which the working
        // volume is printed.
        SimRig probe(rig::SetupPreset::Ideal, 1);
        probe.model.set_params(r.params);
        const cal::Volume v = cal::working_volume(probe.true_params());
        std::printf("working volume x %.0f..%.0f, y %.0f..%.0f, z %.0f..%.0f mm\n", v.x0, v.x1, v.y0, v.y1, v.z0,
                    v.z1);
        std::printf("%-10s %5s | %15s | %15s | %15s | %15s | %9s %7s\n", "set", "poses", "before med/worst",
                    "after med/worst", "true med/worst", "after/true m/w", "95% cover", "flagged");
        std::vector<Row> rows;
        int pooled_covered = 0, pooled_counted = 0;
        for (const char *kind : {"plan", "random"})
            for (int n : sizes) rows.push_back(make_row(kind, n));
        // How many planned poses the goal needs.
        for (int n : {45, 60, 90}) rows.push_back(make_row("plan", n));
        rows.push_back(make_row("default", rig::RigModel::kDefaultBarPoseRounds * rig::RigModel::kBarPosesPerRound));
        for (Row &row : rows) {
            // Each row runs the same seeds on a freshly built rig, so rows are compared over the
            // same set of seeds and nothing carries over from one pose set to the next.
            for (int s = 1; s <= seeds; ++s) {
                SimRig sim(rig::SetupPreset::Workshop, static_cast<uint32_t>(s));
                sim.model.set_params(r.params);
                // For the default tour row.poses is only the printed count; the poses come from
                // the model itself. Random sets get a seed of their own, 1001 for seed 1, so they
                // differ from seed to seed.
                std::vector<rig::BarPose> poses = row.set == "plan"     ? sim.planned(row.poses)
                                                  : row.set == "random" ? sim.random_poses(row.poses, 1000u + s)
                                                                        : sim.model.default_bar_poses();
                const SimRig::Outcome o = sim.calibrate_with(poses);
                row.before.push_back(o.before);
                row.after.push_back(o.after);
                row.exact.push_back(o.exact);
                // The ratio is taken within a seed, so its worst value is the worst single run and
                // not the quotient of the two worst columns.
                row.ratio.push_back(o.after / o.exact);
                if (verbose)
                    std::printf("  %s %d seed %d: before %.3f after %.3f true %.3f vf %.2f\n", row.set.c_str(), row.poses,
                                s, o.before, o.after, o.exact, o.fit.variance_factor);
                const cal::Params truth = sim.true_params();
                // Fits without a known sigma are left out of the count. If a row has none with
                // one, counted stays 0 and its coverage prints as NAN.
                if (o.fit.sigma_known)
                    for (int k = 0; k < cal::kParams; ++k) {
                        ++row.counted;
                        // 1.96 sigma is the two-sided 95 % bound of a normal distribution, so
                        // about 95 of 100 cases should fall inside if the stated sigmas are right.
                        if (std::fabs(o.fit.after[k] - truth[k]) <= 1.96 * o.fit.sigma[k]) ++row.covered;
                    }
                const cal::Assessment a = cal::assess(o.fit, sim.poses(poses), o.setup, sim.model.params().bar_length);
                if (!a.enough) ++row.flagged;
            }
            std::printf("%-10s %5d | %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f | %7.2f %7.2f | %8.0f%% %4d/%d\n",
                        row.set.c_str(), row.poses, median(row.before), worst(row.before), median(row.after),
                        worst(row.after), median(row.exact), worst(row.exact), median(row.ratio), worst(row.ratio),
                        row.counted ? 100.0 * row.covered / row.counted : NAN, row.flagged, seeds);
            // Judged on the worst seed, not the median: a single run with 0.13 mm after and 0.10
            // mm true, a ratio of 1.30, misses the goal.
            if (row.set == "plan" && row.poses == 30 && worst(row.ratio) > 1.25) goals = false;
            // The 12-pose rows are printed but kept out of the pooled coverage, which decides the
            // goal.
            if (row.poses >= 18) {
                pooled_covered += row.covered;
                pooled_counted += row.counted;
            }
            // A remark on a single row, which leaves goals alone. Coverage above 99 % is reported
            // too, as it means the stated uncertainties are too wide.
            if (row.poses >= 18 && row.set != "default" && row.counted > 0) {
                const double c = static_cast<double>(row.covered) / row.counted;
                if (c < 0.90 || c > 0.99) std::printf("           coverage outside 90-99 %%\n");
            }
        }
        const double pooled = pooled_counted ? static_cast<double>(pooled_covered) / pooled_counted : NAN;
        std::printf("95 %% uncertainties cover the true parameter errors in %.1f %% of %d cases (18 poses and more)\n",
                    100.0 * pooled, pooled_counted);
        // Written as a negated range so that NAN, when no case was counted, fails as well: a
        // comparison with NAN is false, and the form pooled < 0.90 || pooled > 0.99 would let it
        // pass.
        if (!(pooled >= 0.90 && pooled <= 0.99)) goals = false;
        // An ideal setup: the refinement with the plan must not undo it.
        {
            SimRig sim(rig::SetupPreset::Ideal, 1);
            sim.model.set_params(r.params);
            for (int n : sizes) {
                const SimRig::Outcome o = sim.calibrate_with(sim.planned(n));
                std::printf("ideal setup, plan %2d: before %.3f, after %.3f (%.2f x), true %.3f mm\n", n, o.before,
                            o.after, o.after / o.before, o.exact);
                // With 0.050 mm before, up to about 0.055 mm after is accepted. The smaller plans
                // are printed without being judged.
                if (n == 30 && o.after > 1.10 * o.before) goals = false;
            }
        }
        // The tour times come from the plans of workshop seed 1 alone.
        SimRig sim(rig::SetupPreset::Workshop, 1);
        sim.model.set_params(r.params);
        for (int n : sizes)
            std::printf("plan %2d: the rig's tour (%.0f mm/s, %lld s rest at each end) takes %.0f s\n", n,
                        rig::kProbeSpeed, static_cast<long long>(rig::kTourRestMs / 1000), tour_seconds(sim.planned(n)));
    }
    std::printf("\ngoals (plan 30: worst after <= 1.25 x true; ideal setup: after <= 1.10 x before): %s\n",
                goals ? "met" : "NOT met");
    // The exit status is 0 whether or not the goals are met; the verdict is only in the printed
    // line.
    return 0;
}
