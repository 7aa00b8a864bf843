#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "assess.h"
#include "calibration.h"
#include "cmdline.h"
#include "kordavex_version.h"
#include "plan.h"
#include "priors.h"
#include "calfile.h"
#include "verify.h"

namespace kdx::cal {

const char *const kCliUsage =
    "usage: kordavex-calibrate [--bar MM [--new-bar]] [--bar-u MM] [--cfg FILE] [--write [--force]] MEASUREMENTS\n"
    "       kordavex-calibrate --plan N [--cfg FILE] [--bar MM [--new-bar]]\n"
    "       kordavex-calibrate --verify FILE --bar MM [--bar-u MM] [--mpe \"A+L/K\"] [--json] [--cfg FILE]\n"
    "       kordavex-calibrate --verify-plan --bar MM [--cfg FILE]\n"
    "Refines scales, base distances and top cords from a bar of known length\n"
    "measured at both ends in several poses (lines 1-2, 3-4, ... of MEASUREMENTS),\n"
    "together with the setup's own readings (bar pulls, base distances, top cords).\n"
    "Every length scales with the bar: an error of e mm in a bar of L mm gives a\n"
    "relative error of e/L everywhere, so the bar's length must come from a calibration.\n"
    "  --bar MM     length of the bar between the two measured ends, mm (default:\n"
    "               the bar length in FILE, the one the setup used)\n"
    "  --new-bar    accept a --bar other than the one in FILE (a new bar); needs --bar\n"
    "  --bar-u MM   the bar length's expanded uncertainty (k = 2) from its\n"
    "               certificate; it joins the stated deviations and accuracy\n"
    "               (without it the bar is taken as exact)\n"
    "  --cfg FILE   the kordavex.cfg in force when the points were measured\n"
    "               (default: kordavex.cfg in the current folder)\n"
    "  --write      write the refined parameters to FILE, keeping the previous\n"
    "               file as FILE.bak; without it nothing is written\n"
    "  --force      write although the poses are predicted not to reach twice\n"
    "               the accuracy of count rounding (never when the poses do not\n"
    "               fit the model: a bar of another length, poses far off)\n"
    "  --plan N     print N bar poses (9 to 200) planned for the best accuracy over\n"
    "               the working volume: a line \"x1 y1 z1 x2 y2 z2\" (mm, measuring\n"
    "               frame) a pose, in the order to measure them\n"
    "  --verify FILE  the length test: FILE holds the two ends of each pose of a\n"
    "               bar of --bar MM; each length's error E with its U95, the\n"
    "               largest |E|, and with --mpe a verdict (pass only when\n"
    "               |E| + U95 <= MPE, fail when |E| - U95 > MPE, else cannot decide)\n"
    "  --verify-plan  print the length test's poses for --bar MM: seven lines\n"
    "               through the working volume, five positions along each\n"
    "  --mpe A+L/K  maximum permissible error of a length of L mm: A + L/K mm\n"
    "  --json       the length test as one JSON object\n"
    "  --help       this text\n"
    "  --version    the version\n";

namespace {

// The shortest text that reads back as v.
std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The length test: --verify-plan prints its poses, --verify judges a file
// of them.  The bar is the test's own artefact, so --bar is required and
// not compared with the setup's.
int run_verify(const std::string &cfg, const std::string &vfile, bool plan_only, double bar, double bar_u,
               const std::string &mpe_text, bool json, std::ostream &out, std::ostream &err) {
    std::string error;
    ParameterRecord in_force;
    if (!read_record(cfg, in_force, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
    }
    const Params p = params_of(in_force);
    if (plan_only) {
        const std::vector<PlannedPose> poses = verify_plan(p, bar);
        if (poses.empty()) {
            err << "kordavex-calibrate: no line through the working volume holds a bar of " << shortest(bar)
                << " mm\n";
            return 1;
        }
        Plan plan;
        plan.poses = poses;
        out << plan_lines(plan);
        err << poses.size() << " poses of the " << shortest(bar)
            << " mm bar: seven lines through the working volume (four space diagonals, then x, y and z), "
            << kVerifyPositions << " positions along each\n";
        return 0;
    }
    Mpe mpe;
    if (!mpe_text.empty() && !parse_mpe(mpe_text, mpe, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
    }
    std::string text;
    if (!read_regular_file(vfile, 64u << 20, text, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
    }
    const Measurements m = parse_measurements(text);
    if (!m.error.empty()) {
        err << "kordavex-calibrate: " << vfile << ": " << m.error << "\n";
        return 2;
    }
    const SetupCovariance sc = setup_covariance(cfg, in_force);
    const LengthTest t = length_test(m, in_force, sc.covariance, bar, bar_u, mpe_text.empty() ? nullptr : &mpe);
    if (!t.error.empty()) {
        err << "kordavex-calibrate: " << vfile << ": " << t.error << "\n";
        return 2;
    }
    if (json) {
        out << length_test_json(t);
        return 0;
    }
    out << length_test_text(t) << "U95 holds the probe's count rounding at both ends, " << sc.source;
    if (bar_u > 0)
        out << " and the bar's own uncertainty (" << shortest(bar_u) << " mm, k = 2).\n";
    else
        out << "; the bar is taken as exact (give its certified uncertainty with --bar-u).\n";
    return 0;
}

} // namespace

int run_cli(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string cfg = "kordavex.cfg", mfile, bar_text, plan_text, verify_file, mpe_text, bar_u_text;
    bool write = false, new_bar = false, force = false, help = false, version = false, verify_plan_only = false,
         json = false;
    const cli::Parsed p = cli::parse(args, {cli::flag("help", help, 'h'), cli::flag("version", version),
                                            cli::flag("write", write), cli::flag("new-bar", new_bar),
                                            cli::flag("force", force), cli::text("bar", bar_text),
                                            cli::text("cfg", cfg), cli::text("plan", plan_text),
                                            cli::text("verify", verify_file), cli::flag("verify-plan", verify_plan_only),
                                            cli::text("mpe", mpe_text), cli::flag("json", json),
                                            cli::text("bar-u", bar_u_text)});
    if (!p.error.empty()) {
        err << "kordavex-calibrate: " << p.error << "\n" << kCliUsage;
        return 2;
    }
    if (help) {
        out << kCliUsage;
        return 0;
    }
    if (version) {
        out << "kordavex-calibrate " << KORDAVEX_VERSION_STRING << "\n";
        return 0;
    }
    if (p.operands.size() > 1) {
        err << "kordavex-calibrate: one measurement file only ('" << p.operands[1] << "' is a second)\n";
        return 2;
    }
    if (!p.operands.empty()) mfile = p.operands[0];
    // An option's value is never empty (cli::text), so an empty text means not given.
    const bool have_bar = !bar_text.empty(), have_plan = !plan_text.empty();
    double bar_u = 0;
    if (!bar_u_text.empty() && (!parse_length(bar_u_text, bar_u))) {
        err << "kordavex-calibrate: --bar-u takes the bar's expanded uncertainty (k = 2) in mm, a number above 0, "
               "got '" << bar_u_text << "'\n";
        return 2;
    }
    const bool verifying = !verify_file.empty() || verify_plan_only;
    if (verifying || !mpe_text.empty() || json) {
        if (!verifying) {
            err << "kordavex-calibrate: --mpe and --json belong to the length test (--verify FILE)\n";
            return 2;
        }
        if (!verify_file.empty() && verify_plan_only) {
            err << "kordavex-calibrate: --verify-plan prints the length test's poses; it takes no --verify FILE\n";
            return 2;
        }
        if (have_plan || write || force || new_bar || !mfile.empty()) {
            err << "kordavex-calibrate: the length test (--verify, --verify-plan) takes no measurement file, --plan, "
                   "--write, --force or --new-bar\n";
            return 2;
        }
        double bar = 0;
        if (!have_bar || !parse_length(bar_text, bar)) {
            err << "kordavex-calibrate: the length test needs the bar's calibrated length, --bar MM (a number above "
                   "0), got '" << bar_text << "'\n";
            return 2;
        }
        if (verify_plan_only && (!mpe_text.empty() || json || bar_u > 0)) {
            err << "kordavex-calibrate: --verify-plan prints poses only; --mpe, --json and --bar-u belong to --verify\n";
            return 2;
        }
        return run_verify(cfg, verify_file, verify_plan_only, bar, bar_u, mpe_text, json, out, err);
    }
    if (new_bar && !have_bar) {
        err << "kordavex-calibrate: --new-bar confirms a --bar other than the setup's; give the new bar's length "
               "with --bar MM\n";
        return 2;
    }
    double bar = 0;
    if (have_bar && !parse_length(bar_text, bar)) {
        err << "kordavex-calibrate: the bar length must be a number of mm above 0 with a decimal point, got '"
            << bar_text << "'\n";
        return 2;
    }
    int plan_n = 0;
    if (have_plan) {
        const auto r = std::from_chars(plan_text.data(), plan_text.data() + plan_text.size(), plan_n);
        if (plan_text.empty() || r.ec != std::errc() || r.ptr != plan_text.data() + plan_text.size() ||
            plan_n < kParams || plan_n > 200) {
            err << "kordavex-calibrate: --plan takes a number of poses from " << kParams << " to 200, got '"
                << plan_text << "'\n";
            return 2;
        }
        if (!mfile.empty() || write || force) {
            err << "kordavex-calibrate: --plan prints poses only; it takes no measurement file, --write or --force\n";
            return 2;
        }
    } else if (mfile.empty()) {
        err << "kordavex-calibrate: the measurement file is missing\n" << kCliUsage;
        return 2;
    }

    std::string error;
    ParameterRecord in_force;
    if (!read_record(cfg, in_force, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
    }
    // The setup pulled every cord along the bar it was told of; a different
    // length here is most often a typing error, and it would scale every
    // length by the ratio.
    if (!have_bar) {
        if (!(std::isfinite(in_force.bar_length) && in_force.bar_length > 0)) {
            err << "kordavex-calibrate: " << cfg << " holds no usable bar length; give --bar MM --new-bar\n";
            return 2;
        }
        bar = in_force.bar_length;
    } else if (std::fabs(bar - in_force.bar_length) > 1e-9 * in_force.bar_length && !new_bar) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.6f", bar / in_force.bar_length);
        err << "kordavex-calibrate: the setup in " << cfg << " was made with a bar of " << shortest(in_force.bar_length)
            << " mm, not " << shortest(bar) << " mm; a wrong bar length would scale every length by " << ratio
            << ".  Leave out --bar to use the setup's, or add --new-bar if the bar really is " << shortest(bar)
            << " mm long; nothing written\n";
        return 2;
    }
    const Priors priors = setup_priors(in_force);
    if (have_plan) {
        const Plan plan = plan_poses(params_of(in_force), priors, bar, plan_n);
        if (!plan.error.empty()) {
            err << "kordavex-calibrate: " << plan.error << "\n";
            return 1;
        }
        out << plan_lines(plan);
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      "%d poses for a %.2f mm bar, I-optimal over x %.0f..%.0f, y %.0f..%.0f, z %.0f..%.0f mm "
                      "(%d candidates); predicted point error: worst %.3f mm, count rounding alone %.3f mm\n",
                      plan_n, bar, plan.prediction.volume.x0, plan.prediction.volume.x1, plan.prediction.volume.y0,
                      plan.prediction.volume.y1, plan.prediction.volume.z0, plan.prediction.volume.z1,
                      plan.candidates, plan.prediction.worst, plan.prediction.floor);
        err << buf;
        return 0;
    }
    std::string text;
    if (!read_regular_file(mfile, 64u << 20, text, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
    }
    const Measurements m = parse_measurements(text);
    if (!m.error.empty()) {
        err << "kordavex-calibrate: " << mfile << ": " << m.error << "\n";
        return 2;
    }
    const PoseSet ps = make_poses(m, in_force);
    if (!ps.error.empty()) {
        err << "kordavex-calibrate: " << mfile << ": " << ps.error << "\n";
        return 2;
    }
    for (const std::string &d : ps.dropped) out << "Dropped " << d << ".\n";
    // A pose taken twice with the very same counts is one observation.
    const std::vector<Repeat> repeats = find_repeats(ps.poses, in_force);
    for (const Repeat &r : repeats)
        out << "Pose " << r.pose + 1 << " (lines " << ps.poses[r.pose].first_line << " and "
            << ps.poses[r.pose].first_line + 1 << ") repeats pose " << r.of + 1
            << (r.same_counts ? " with the same counts: counted once.\n" : " (ends within 5 mm).\n");
    const std::vector<Pose> poses = counted_once(ps.poses, repeats);
    if (static_cast<int>(poses.size()) < kParams) {
        err << "kordavex-calibrate: " << poses.size() << " usable poses, fewer than the " << kParams
            << " parameters: measure the bar in at least " << kParams
            << " poses (15 or more, spread over the working volume, are better)\n";
        return 2;
    }

    const Params start = params_of(in_force);
    const Fit fit = calibrate(start, poses, bar, &priors, bar_u);
    out << report(fit, poses, bar);
    const Assessment assessment = assess(fit, poses, in_force, bar);
    out << "\n" << priors_text(priors) << "\n" << assessment_text(fit, assessment);
    const Refined refined = refined_record(fit, assessment, poses, in_force, force);
    if (!refined.ok) {
        err << "kordavex-calibrate: " << refined.why;
        return 1;
    }
    if (!write) {
        out << "\nNothing written (give --write to replace " << cfg << ").\n";
        return 0;
    }
    if (!write_record(cfg, refined.record, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 1;
    }
    const CalFile cal = calfile_of(fit, assessment, mfile, text, bar, bar_u, refined.record);
    if (!write_calfile(cfg, cal, error)) {
        err << "kordavex-calibrate: wrote " << cfg << " (the previous file is kept as " << cfg
            << ".bak), but not its calibration file: " << error << "\n";
        return 1;
    }
    out << "\nWrote " << cfg << "; the previous file is kept as " << cfg << ".bak.\n"
        << "Wrote " << calfile_path(cfg) << ": the refined parameters' covariance, for this " << cfg << " only.\n"
        << "\"Reinitialise Parameter\" restores it, with the probe where it stood when the setup was saved.\n";
    return 0;
}

} // namespace kdx::cal
