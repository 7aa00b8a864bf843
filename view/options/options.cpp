/*
 * Turns the command line into an Options value and holds the help text. A table pairs each option
 * with a handler that checks the value and writes it straight into the result, then a few checks
 * look at combinations of options. Nothing is printed here and a bad value does not end the
 * program: the problem is left as text in the result's error field, which the caller must look at
 * before using the rest.
 */
#include "options.h"

#include "cmdline.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>

namespace kdx::view {

// The extern declaration in the header gives this constant external linkage, so the header must
// stay included here. The text is separate from the option table below, and a new option needs an
// entry in both.
const char *const kUsage =
    "Usage: kordavex-view [FILE] [--cfg PATH] [--follow-pid PID] [--geometry WxH+X+Y]\n"
    "                     [--calibrate-plan PLAN [--bar MM] [--bar-u MM]]\n"
    "\n"
    "Shows the points of a kordavex measurement file live, with each point's\n"
    "95% uncertainty from the setup in kordavex.cfg, distances and angles, and\n"
    "exports to CSV, PLY and DXF.\n"
    "\n"
    "  FILE               the measurement file; it is followed as it grows\n"
    "  --cfg PATH         the setup file (default: kordavex.cfg beside FILE,\n"
    "                     then in the working folder)\n"
    "  --follow-pid PID   follow the measurement file that process PID (of the\n"
    "                     same user) has open for writing, and switch when it\n"
    "                     opens another one\n"
    "  --calibrate-plan PLAN\n"
    "                     calibration mode: the poses of PLAN (kordavex-calibrate\n"
    "                     --plan N) as targets, each pose checked as it is\n"
    "                     measured, and \"Apply\" to write the refined setup\n"
    "  --bar MM           the bar's length for --calibrate-plan (default: the\n"
    "                     setup's; another one is asked about)\n"
    "  --bar-u MM         the bar length's expanded uncertainty (k = 2) from its\n"
    "                     calibration certificate, in the refined parameters'\n"
    "                     covariance and the predicted accuracy (default: none,\n"
    "                     the bar taken as exact)\n"
    "  --geometry WxH+X+Y size and position of the window (also -geometry)\n"
    "  --help             this text\n"
    "  --version          the version\n";

namespace {

// Locale-free, as kordavex-calibrate reads its --bar and --bar-u.
bool parse_mm(const std::string &v, double &out) {
    double mm = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), mm);
    // The whole text must be used up, so "250mm" fails at the first m. The conversion accepts
    // "inf" and "nan", which the finite test turns away. Refusing 0 leaves it free to mean that
    // the option was not given.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(mm) || !(mm > 0))
        return false;
    out = mm;
    return true;
}

bool parse_long(const std::string &s, long &out) {
    // An empty text would otherwise pass as 0, because the conversion stops at once on the
    // terminator.
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would look like a new
    // one.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || errno != 0) return false;
    out = v;
    return true;
}

bool parse_geometry(const std::string &s, Options &o) {
    int w = 0, h = 0, x = 0, y = 0, n = 0;
    char sx = 0, sy = 0;
    // For "900x700+980+40" the six fields are read and n becomes 14, the text's length; anything
    // trailing makes the two differ. %n does not add to the returned count, hence 6 and not 7.
    if (std::sscanf(s.c_str(), "%dx%d%c%d%c%d%n", &w, &h, &sx, &x, &sy, &y, &n) != 6 ||
        static_cast<std::size_t>(n) != s.size() || (sx != '+' && sx != '-') || (sy != '+' && sy != '-') ||
        w < 100 || h < 100 || w > 20000 || h > 20000)
        return false;
    // Written only after the checks have passed, so a refused text leaves the options as they
    // were.
    o.has_geometry = true;
    o.width = w;
    o.height = h;
    // The sign was read as a character of its own and is applied here: "-20" gives x = -20.
    o.x = sx == '-' ? -x : x;
    o.y = sy == '-' ? -y : y;
    return true;
}

} // namespace

Options parse_options(const std::vector<std::string> &args) {
    Options o;
    // A handler returns an empty string when the value is good and the message otherwise. The
    // handlers hold references to o, so the table must not outlive this function.
    const std::vector<cli::Option> table = {
        cli::flag("help", o.help, 'h'),
        cli::flag("version", o.version),
        cli::text("cfg", o.cfg),
        cli::text("calibrate-plan", o.calibrate_plan),
        {"bar", true,
         [&o](const std::string &v, const std::string &spelled) {
             return parse_mm(v, o.bar) ? std::string() : spelled + " needs the bar's length in mm, a number above 0";
         }},
        {"bar-u", true,
         [&o](const std::string &v, const std::string &spelled) {
             return parse_mm(v, o.bar_u)
                        ? std::string()
                        : spelled + " needs the bar's expanded uncertainty (k = 2) in mm, a number above 0";
         }},
        {"follow-pid", true,
         [&o](const std::string &v, const std::string &spelled) {
             long pid = 0;
             // Process ids start above 0, and 0 in follow_pid stands for an option that was not
             // given.
             if (!parse_long(v, pid) || pid <= 0) return spelled + " needs a process id";
             o.follow_pid = pid;
             return std::string();
         }},
        {"geometry", true,
         [&o](const std::string &v, const std::string &spelled) {
             return parse_geometry(v, o) ? std::string()
                                         : spelled + " needs WxH+X+Y, for example 900x700+980+40";
         }},
    };
    const cli::Parsed p = cli::parse(args, table);
    o.error = p.error;
    // A parse error is returned at once, so that the checks below cannot replace it with a less
    // direct message.
    if (!o.error.empty()) return o;
    // With two or more operands the file stays empty, so the next check cannot overwrite this
    // message.
    if (p.operands.size() > 1) o.error = "only one measurement file";
    else if (!p.operands.empty()) o.file = p.operands[0];
    if (!o.file.empty() && o.follow_pid != 0) o.error = "give a file or --follow-pid, not both";
    // A length above 0 shows that the option was given, since parse_mm accepts nothing else. The
    // test for an empty error lets the first problem found be the one reported.
    if (o.error.empty() && o.bar > 0 && o.calibrate_plan.empty()) o.error = "--bar belongs to --calibrate-plan";
    if (o.error.empty() && o.bar_u > 0 && o.calibrate_plan.empty()) o.error = "--bar-u belongs to --calibrate-plan";
    return o;
}

} // namespace kdx::view
