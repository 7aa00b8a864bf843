#include "cli.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "calibration.h"
#include "cmdline.h"
#include "kordavex_version.h"

namespace kdx::cal {

const char *const kCliUsage =
    "usage: kordavex-calibrate --bar MM [--cfg FILE] [--write] MEASUREMENTS\n"
    "Refines scales, base distances and top cords from a bar of known length\n"
    "measured at both ends in several poses (lines 1-2, 3-4, ... of MEASUREMENTS).\n"
    "  --bar MM     length of the bar between the two measured ends, mm\n"
    "  --cfg FILE   the kordavex.cfg in force when the points were measured\n"
    "               (default: kordavex.cfg in the current folder)\n"
    "  --write      write the refined parameters to FILE, keeping the previous\n"
    "               file as FILE.bak; without it nothing is written\n"
    "  --help       this text\n"
    "  --version    the version\n";

namespace {

bool parse_length(const std::string &t, double &out) {
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v) || !(v > 0))
        return false;
    out = v;
    return true;
}

} // namespace

int run_cli(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string cfg = "kordavex.cfg", mfile, bar_text;
    bool write = false, help = false, version = false;
    const cli::Parsed p = cli::parse(args, {cli::flag("help", help, 'h'), cli::flag("version", version),
                                            cli::flag("write", write), cli::text("bar", bar_text),
                                            cli::text("cfg", cfg)});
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
    const bool have_bar = !bar_text.empty();
    double bar = 0;
    if (!have_bar) {
        err << "kordavex-calibrate: the bar length is missing: give --bar MM\n" << kCliUsage;
        return 2;
    }
    if (!parse_length(bar_text, bar)) {
        err << "kordavex-calibrate: the bar length must be a number of mm above 0 with a decimal point, got '"
            << bar_text << "'\n";
        return 2;
    }
    if (mfile.empty()) {
        err << "kordavex-calibrate: the measurement file is missing\n" << kCliUsage;
        return 2;
    }

    std::string error;
    ParameterRecord in_force;
    if (!read_record(cfg, in_force, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 2;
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
    if (static_cast<int>(ps.poses.size()) < kParams) {
        err << "kordavex-calibrate: " << ps.poses.size() << " usable poses, fewer than the " << kParams
            << " parameters: measure the bar in at least " << kParams
            << " poses (15 or more, spread over the working volume, are better)\n";
        return 2;
    }

    const Params start = params_of(in_force);
    const Fit fit = calibrate(start, ps.poses, bar);
    out << report(fit, ps.poses, bar);
    if (fit.degenerate) {
        err << "kordavex-calibrate: " << degeneracy_advice(fit, ps.poses, in_force) << "Nothing written.\n";
        return 1;
    }
    if (!fit.solved) {
        err << "kordavex-calibrate: the solver found no usable result (" << fit.solver_message
            << "); nothing written\n";
        return 1;
    }
    ParameterRecord refined;
    if (!record_with(in_force, fit.after, refined)) {
        err << "kordavex-calibrate: the refined base distances form no triangle; nothing written\n";
        return 1;
    }
    if (!write) {
        out << "\nNothing written (give --write to replace " << cfg << ").\n";
        return 0;
    }
    if (!write_record(cfg, refined, error)) {
        err << "kordavex-calibrate: " << error << "\n";
        return 1;
    }
    out << "\nWrote " << cfg << "; the previous file is kept as " << cfg << ".bak.\n"
        << "\"Reinitialise Parameter\" restores it, with the probe where it stood when the setup was saved.\n";
    return 0;
}

} // namespace kdx::cal
