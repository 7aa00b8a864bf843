/*
 * Turns a command line into one fitted feature or one point-to-point distance, printed as text or
 * JSON. run parses the arguments into an Options, and run_fit or run_distance then calls gather,
 * which settles the setup first and passes the input through a Collector into Points. With a
 * usable setup a fit takes a rounding matrix per point, then the setup's shared term, then the
 * verdict; the order matters because each step reads the uncertainty left by the one before.
 * Results go to `out` and remarks to `err`, so the JSON on `out` stays parseable.
 */
#include "fit_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmdline.h"
#include "featureset.h"
#include "fit.h"
#include "kdxseam/files.h"
#include "kdxseam/mline.h"
#include "quality.h"
#include "setup.h"
#include "setupshare.h"
#include "tolerance.h"

namespace kdx::fitcli {

// The header's extern declaration gives this const external linkage; a const at namespace scope
// would otherwise be local to this unit.
const char *const kUsage =
    "usage: kordavex-fit FEATURE [--points LIST] [--cfg FILE] [--nominal N] [--tolerance T] [--json]\n"
    "                    [--stream] FILE\n"
    "       kordavex-fit distance --points A,B [--cfg FILE] [--json] [--stream] FILE\n"
    "\n"
    "Fits a feature to the points of a kordavex measurement file by least\n"
    "squares and prints its position, direction, size and form; or the\n"
    "distance between two points.\n"
    "\n"
    "  FEATURE          line, plane, circle, sphere, cylinder or cone\n"
    "  distance         the distance between the points of lines A and B\n"
    "                   with its 95% expanded uncertainty\n"
    "  FILE             the measurement file\n"
    "  --points LIST    only these lines of the file, e.g. 1-8,12\n"
    "  --cfg FILE       the setup (kordavex.cfg) the points were measured\n"
    "                   with (default: kordavex.cfg beside FILE, else in the\n"
    "                   working folder): adds the uncertainty of every result\n"
    "  --nominal N      the nominal size: a diameter in mm, a cone's full\n"
    "                   angle in degrees; without it --tolerance is a form zone\n"
    "  --tolerance T    0.05, ±0.05 or +0.1/-0.05: judges the size against\n"
    "                   --nominal, or the form against the zone T\n"
    "  --json           one JSON object instead of text\n"
    "  --stream         FILE may be a FIFO, or - for standard input\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit status: 0 fitted, 1 the input gives no feature, 2 a wrong command\n"
    "line or a file that cannot be read.\n";

namespace {

using features::Feature;
using features::Kind;
using features::Mat3f;
using features::Vec3;
using Json = nlohmann::ordered_json;

// A measurement file above this is not one (10 million points take about
// 330 MB); a stream is cut off there too.
constexpr std::size_t kInputLimit = std::size_t{1} << 30;
// Damaged lines named on standard error; the rest are counted.
constexpr std::size_t kShownSkipped = 10;

// Filled by parse_options and read as const from then on. An empty text field counts as an option
// not given, so --cfg "" behaves like no --cfg.
struct Options {
    std::string feature; // "distance" or a kind's name
    // Empty means distance. run picks the command by this, and run_fit dereferences it without a
    // check of its own.
    std::optional<Kind> kind;
    std::string file;
    std::string points_text, cfg, nominal_text, tolerance_text;
    std::vector<features::NumberRange> ranges;
    bool have_points = false, json = false, stream = false, help = false, version = false;
    features::ToleranceSpec tol;
};

struct Failed {
    int status;
};

// Returns the exit status, so that a caller can report and leave in one return statement.
int usage_error(std::ostream &err, const std::string &msg) {
    err << "kordavex-fit: " << msg << "\n" << kUsage;
    return 2;
}

// Accepts the text only when strtod consumes all of it: "5mm" stops at the m and fails. errno is
// cleared first because strtod sets it on a range error but never resets it; "1e999" fails that
// way, and "inf" or "nan" fail the finite test.
bool parse_number(const std::string &t, double &v) {
    char *end = nullptr;
    errno = 0;
    v = std::strtod(t.c_str(), &end);
    return !t.empty() && end == t.c_str() + t.size() && errno == 0 && std::isfinite(v);
}

// 0: go on; otherwise the exit status, with what was printed.
int parse_options(const std::vector<std::string> &args, Options &o, std::ostream &out, std::ostream &err,
                  const char *version) {
    // The parser gets references to the fields of `o` and fills them itself; `p` is left with the
    // operands and the error. A parse error is reported before --help or --version is looked at.
    const cli::Parsed p =
        cli::parse(args, {cli::flag("help", o.help, 'h'), cli::flag("version", o.version), cli::flag("json", o.json),
                          cli::flag("stream", o.stream), cli::text("points", o.points_text), cli::text("cfg", o.cfg),
                          cli::text("nominal", o.nominal_text), cli::text("tolerance", o.tolerance_text)});
    if (!p.error.empty()) return usage_error(err, p.error);
    if (o.help) {
        out << kUsage;
        // Negative stands for done with success. It cannot be 0, which tells run to carry on; run
        // turns it into exit status 0.
        return -1;
    }
    if (o.version) {
        out << "kordavex-fit " << version << "\n";
        return -1;
    }
    if (p.operands.empty()) return usage_error(err, "which feature? line, plane, circle, sphere, cylinder, cone or distance");
    o.feature = p.operands[0];
    if (o.feature != "distance") {
        o.kind = features::kind_from_name(o.feature);
        if (!o.kind || *o.kind == Kind::Point)
            return usage_error(err, "'" + o.feature +
                                        "' is not a feature: line, plane, circle, sphere, cylinder, cone or distance");
    }
    // The surplus operand is tested first so that its name can be shown; after both tests exactly
    // two operands remain.
    if (p.operands.size() > 2) return usage_error(err, "one measurement file only ('" + p.operands[2] + "' is a second)");
    if (p.operands.size() < 2) return usage_error(err, "the measurement file is missing");
    o.file = p.operands[1];
    if (o.file == "-" && !o.stream) return usage_error(err, "standard input (-) is read with --stream");
    std::string why;
    o.have_points = !o.points_text.empty();
    if (o.have_points && !features::parse_ranges(o.points_text, o.ranges, why)) return usage_error(err, "--points: " + why);

    if (!o.kind) {
        // Without --points the list of ranges is empty, so this size test also catches the missing
        // option. Each range must be a single line: 3,12 passes, 3-5,12 does not.
        if (o.ranges.size() != 2 || o.ranges[0].first != o.ranges[0].last || o.ranges[1].first != o.ranges[1].last)
            return usage_error(err, "distance takes two lines, --points A,B");
        if (!o.nominal_text.empty() || !o.tolerance_text.empty())
            return usage_error(err, "--nominal and --tolerance judge a fitted feature, not a distance");
        return 0;
    }
    // The tolerance is taken before the nominal and may stand alone, as a form zone; the reverse,
    // a nominal without a tolerance, is refused below.
    if (!o.tolerance_text.empty()) {
        double minus = 0, plus = 0;
        if (!features::parse_tolerance(o.tolerance_text, minus, plus, why)) return usage_error(err, "--tolerance: " + why);
        o.tol.minus = minus;
        o.tol.plus = plus;
    }
    if (!o.nominal_text.empty()) {
        double n = 0;
        if (!parse_number(o.nominal_text, n))
            return usage_error(err, "--nominal takes a number, got '" + o.nominal_text + "'");
        if (o.tolerance_text.empty()) return usage_error(err, "--nominal needs its --tolerance");
        o.tol.nominal = n;
    }
    return 0;
}

std::string name_of(const Options &o) { return o.file == "-" ? "standard input" : o.file; }

// The points of the wanted lines, in file order, with their line numbers.
struct Points {
    // File order holds even when --points lists its lines in another order, because the points are
    // appended as the lines go by.
    std::vector<Vec3> p;
    // Parallel to `p` with --points, and empty without it to save memory. Index it only after
    // checking for that, as rounding_of does.
    std::vector<long> line;
};

bool wanted(const Options &o, long n) {
    if (!o.have_points) return true;
    for (const features::NumberRange &r : o.ranges)
        if (n >= r.first && n <= r.last) return true;
    return false;
}

// Takes the input's lines as they come, in pieces cut anywhere, into
// points: a stream is never held whole.  What it has to say about damaged
// lines waits for the end, after any error in reading.
class Collector {
public:
    // Keeps references to both arguments, so they must outlive the collector. Call feed any number
    // of times, then finish once.
    Collector(const Options &o, Points &pts) : o_(o), pts_(pts), name_(name_of(o)) {}

    void feed(std::string_view block) {
        // An unfinished line from the last block is completed first. After "1 2 3\n4 5" the carry
        // is "4 5"; a next block " 6\n7" makes it "4 5 6", which is taken, and leaves "7" to
        // carry.
        if (!carry_.empty()) {
            const std::size_t nl = block.find('\n');
            // A block may lie wholly inside one line; it is added to the carry and the line stays
            // open.
            if (nl == std::string_view::npos) {
                carry_.append(block);
                return;
            }
            carry_.append(block.substr(0, nl));
            take(carry_);
            carry_.clear();
            block.remove_prefix(nl + 1);
        }
        // Lines that lie whole within the block are taken as views into it, without a copy.
        for (;;) {
            const std::size_t nl = block.find('\n');
            if (nl == std::string_view::npos) break;
            take(block.substr(0, nl));
            block.remove_prefix(nl + 1);
        }
        // The tail must be copied, since the caller reuses its buffer for the next block. It is
        // empty when the block ended in a newline.
        carry_.assign(block);
    }

    // Returns false (and says why on `err`) when --points names a line past the end.
    bool finish(std::ostream &err) {
        // A last line without a newline is still in the carry. It has to be taken before the
        // checks below, which need the full line count and all the messages.
        if (!carry_.empty()) take(carry_);
        carry_.clear();
        err << said_;
        if (skipped_ > kShownSkipped)
            err << "kordavex-fit: … and " << skipped_ - kShownSkipped << " more damaged lines skipped\n";
        if (illegal_)
            err << "kordavex-fit: " << illegal_ << " \"illegal\" line" << (illegal_ == 1 ? "" : "s") << " skipped\n";
        // Compares with the number of lines read, whatever they held: for --points 1-8,12 on a
        // file of 10 lines, 8 passes and 12 fails. Without --points there are no ranges and
        // nothing to check.
        for (const features::NumberRange &r : o_.ranges)
            if (r.last > n_) {
                err << "kordavex-fit: --points: line " << r.last << " is past the end of " << name_ << " (" << n_
                    << " lines)\n";
                return false;
            }
        return true;
    }

private:
    void take(std::string_view line) {
        // Counted before any filtering, so unwanted, blank and damaged lines keep their numbers
        // and --points matches the line numbers of the file.
        ++n_;
        if (!wanted(o_, n_)) return;
        const kdx::PointLine pl = kdx::read_point_line(line);
        if (pl.kind == kdx::LineKind::Point) {
            pts_.p.emplace_back(pl.p.v[0], pl.p.v[1], pl.p.v[2]);
            if (o_.have_points) pts_.line.push_back(n_);
        } else if (pl.kind == kdx::LineKind::Illegal) {
            // Illegal lines are summed up in one message by finish and do not use up the places
            // for named damaged lines.
            ++illegal_;
        } else if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            // A blank last line is one still being written; a damaged one is named.
            if (++skipped_ <= kShownSkipped)
                said_ += "kordavex-fit: " + name_ + ", line " + std::to_string(n_) + ": " + pl.why + "; skipped\n";
        }
    }

    const Options &o_;
    Points &pts_;
    const std::string name_;
    // The open line between two blocks, and the messages about damaged lines held back for finish.
    std::string carry_, said_;
    std::size_t illegal_ = 0, skipped_ = 0;
    long n_ = 0;
};

// A file is read whole through the one reader with its checks, its points
// taken, and its text let go before the fit.
bool read_file(const Options &o, Points &pts, Collector &c, std::string &why) {
    // Lives only in this function, so up to kInputLimit bytes are freed on return, before the fit
    // allocates its own arrays.
    std::string text;
    if (!read_regular_file(o.file, kInputLimit, text, why)) return false;
    // An upper bound on the points, with one more for a last line without a newline. Reserving
    // once avoids the regrowth of a large vector, when the old and the new storage exist together.
    const std::size_t lines = std::size_t(std::count(text.begin(), text.end(), '\n'));
    pts.p.reserve(lines + 1);
    if (o.have_points) pts.line.reserve(lines + 1);
    c.feed(text);
    return true;
}

// A FIFO (or standard input) is read as it comes, up to the same limit.
bool read_stream(const Options &o, std::istream &in, Points &pts, Collector &c, std::string &why) {
    const std::string &file = o.file;
    char buf[65536];
    std::size_t total = 0;
    if (file == "-") {
        for (;;) {
            in.read(buf, sizeof buf);
            // A short read at the end of the input sets the stream's fail bit but still delivers
            // its bytes, so the loop goes by gcount and not by the stream's state.
            const std::size_t got = std::size_t(in.gcount());
            if (got == 0) break;
            total += got;
            // Tested before feeding, so the block that crosses the limit adds no points. The limit
            // shifted by 20 reads as 1024 MB.
            if (total > kInputLimit) {
                why = "standard input holds more than " + std::to_string(kInputLimit >> 20) + " MB";
                return false;
            }
            c.feed(std::string_view(buf, got));
        }
        // End of input sets eof and fail, not bad; bad alone marks a real read error.
        if (in.bad()) {
            why = "standard input could not be read";
            return false;
        }
        return true;
    }
    // Asked for with --stream, a FIFO waits for its writer, as cat does.
    struct stat st {};
    // Anything but a FIFO takes the ordinary path, so --stream also works on a plain file. lstat
    // looks at the name itself: a symbolic link to a FIFO is not a FIFO here and goes to
    // read_file.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return read_file(o, pts, c, why);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = file + ": " + std::strerror(errno);
        return false;
    }
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the wait for data before any has come; the read is simply tried
        // again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Taken before close below, which may change errno.
            why = file + ": " + std::strerror(errno);
            break;
        }
        // Zero from a FIFO means that all its writers have closed it.
        if (r == 0) break;
        total += std::size_t(r);
        if (total > kInputLimit) {
            why = file + " gives more than " + std::to_string(kInputLimit >> 20) + " MB";
            break;
        }
        c.feed(std::string_view(buf, std::size_t(r)));
    }
    ::close(fd);
    // The message doubles as the failure flag, so `why` must be empty on entry; gather passes a
    // fresh string.
    return why.empty();
}

bool read_input(const Options &o, std::istream &in, Points &pts, Collector &c, std::string &why) {
    return o.stream ? read_stream(o, in, pts, c, why) : read_file(o, pts, c, why);
}

// The setup by the points view's rule; a named one must be good, one found
// beside the file is used when it is and reported when it is not.
bool setup_for(const Options &o, points::Setup &setup, std::ostream &err) {
    // For standard input no file name is passed on, as there is no folder to look beside.
    setup = points::find_setup(o.file == "-" ? std::string() : o.file, o.cfg);
    if (setup.ok) {
        err << "kordavex-fit: setup from " << setup.path << "\n";
        return true;
    }
    // True below does not mean that there is a setup: callers look at setup.ok, and without it the
    // run goes on with no uncertainties. Only a bad --cfg ends it.
    if (!o.cfg.empty()) {
        err << "kordavex-fit: " << setup.why << "\n";
        return false;
    }
    // rfind from position 0 tests whether the reason starts with these words.
    if (setup.path.empty() || setup.why.rfind("no kordavex.cfg", 0) != 0)
        err << "kordavex-fit: " << setup.why << "; no uncertainties\n";
    return true;
}

// How count rounding reaches each point (its covariance and the form's
// noise follow from it), or nothing when a point is not determined by the
// setup (on the bases' plane).
std::vector<Mat3f> rounding_of(const points::Setup &setup, const Points &pts, std::ostream &err) {
    // All or nothing: the fit refuses a list whose length differs from the number of points, so
    // one undetermined point drops the matrices of all of them.
    std::vector<Mat3f> out;
    if (!setup.ok) return out;
    out.reserve(pts.p.size());
    for (std::size_t i = 0; i < pts.p.size(); ++i) {
        const points::Quality q = points::assess(setup, pts.p[i]);
        if (!q.known || !std::isfinite(q.radius95)) {
            err << "kordavex-fit: the point " << (pts.line.empty() ? "" : "of line " + std::to_string(pts.line[i]) + " ")
                << "lies on the bases' plane, where the setup does not determine it: no uncertainties\n";
            return {};
        }
        out.push_back(q.rounding());
    }
    return out;
}

constexpr double kDeg = 180.0 / 3.14159265358979323846;

bool has_centre(Kind k) { return k == Kind::Circle || k == Kind::Sphere; }
bool has_direction(Kind k) { return k != Kind::Sphere && k != Kind::Point; }
// A cone's radius is the one at its reported axis point, since it changes along the axis.
bool has_radius(Kind k) { return k == Kind::Circle || k == Kind::Sphere || k == Kind::Cylinder || k == Kind::Cone; }

// JSON has no NaN or infinity, so such a value is written as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json vec(const Vec3 &v) { return Json::array({number(v.x()), number(v.y()), number(v.z())}); }
// Takes a standard uncertainty; a caller that holds a 95% value must divide it by kK95 first, as
// run_distance does.
Json pair(double s) { return Json{{"standard", number(s)}, {"expanded", number(features::kK95 * s)}}; }

// A negative or NaN u95 means that the uncertainty is not known; the comparison with zero sends
// both to null.
Json judged_json(const features::Judged &j) {
    Json o;
    o["characteristic"] = j.characteristic.empty() ? Json(nullptr) : Json(j.characteristic);
    o["value"] = j.judged ? number(j.value) : Json(nullptr);
    o["u95"] = j.u95 >= 0 ? number(j.u95) : Json(nullptr);
    o["verdict"] = features::verdict_text(j);
    o["why"] = j.judgement.why;
    if (j.interval) o["interval95"] = Json::array({number(j.low), number(j.high)});
    return o;
}

// The keys come out in the order they are set here, because Json is the ordered variant. Optional
// parts leave their key out instead of writing null.
Json feature_json(const Feature &f, const std::optional<features::Judged> &judged) {
    const auto &u = f.u;
    Json o;
    o["feature"] = features::kind_name(f.kind);
    o["points"] = f.n;
    o["frame"] = "measuring";
    o[has_centre(f.kind) ? "centre" : "point"] = vec(f.point);
    if (has_direction(f.kind)) o["direction"] = vec(f.direction);
    if (has_radius(f.kind)) o["radius"] = number(f.radius);
    if (f.kind == Kind::Cone) o["half_angle_deg"] = number(f.half_angle * kDeg);
    Json form{{"rms", number(f.form.rms)}, {"range", number(f.form.range())}};
    if (f.form.minimum_zone) form["minimum_zone"] = number(*f.form.minimum_zone);
    if (f.form.noise_known) {
        // Noise pushes every measured form up: what a perfect feature of
        // these points reads, and the 95% interval for the part's true form.
        form["noise_floor"] = number(f.form.noise_floor);
        form["interval95"] = Json::array({number(f.form.interval95_low), number(f.form.interval95_high)});
        form["within_noise"] = f.form.within_noise;
    }
    o["form"] = form;
    if (u.known) {
        Json uj{{"coverage", 0.95}, {"k", features::kK95}, {"position", pair(u.position)}};
        if (has_direction(f.kind)) uj["direction_deg"] = pair(u.direction * kDeg);
        if (has_radius(f.kind)) uj["radius"] = pair(u.radius);
        if (f.kind == Kind::Cone) uj["half_angle_deg"] = pair(u.half_angle * kDeg);
        uj["form"] = pair(u.form);
        // The fit computes this only with at least one residual more than parameters: a sphere
        // from 4 points has 4 - 4 = 0 to spare and gets none.
        if (u.variance_factor > 0) uj["variance_factor"] = number(u.variance_factor);
        o["uncertainty"] = uj;
    }
    o["poorly_determined"] = f.poorly_determined;
    o["notes"] = f.notes;
    if (judged) o["judged"] = judged_json(*judged);
    return o;
}

// snprintf cuts a very long number to the buffer instead of running past it.
std::string fixed(double v, int prec) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

std::string judged_line(const features::Judged &j) {
    std::string s = "  verdict     ";
    // Without a judgement there is no value to show, so the line holds the verdict's words and the
    // reason, if any.
    if (!j.judged) return s + features::verdict_text(j) + (j.judgement.why.empty() ? "" : " (" + j.judgement.why + ")") + "\n";
    s += j.characteristic + " " + fixed(j.value, 4) + (j.degrees ? " deg" : " mm");
    s += j.u95 >= 0 ? "  +- " + fixed(j.u95, 4) : std::string("  (uncertainty not known)");
    s += ": " + std::string(features::verdict_text(j));
    if (!j.judgement.why.empty()) s += " (" + j.judgement.why + ")";
    return s + "\n";
}

void print_text(std::ostream &out, const Feature &f, const std::optional<features::Judged> &judged) {
    const auto &u = f.u;
    // Takes a standard uncertainty and prints it expanded, or prints nothing when the fit had no
    // covariances, so the callers below need no test of their own.
    auto pm = [&](double s, int prec = 4) { return u.known ? "  +- " + fixed(features::kK95 * s, prec) : std::string(); };
    auto v3 = [](const Vec3 &v, int prec) { return fixed(v.x(), prec) + " " + fixed(v.y(), prec) + " " + fixed(v.z(), prec); };
    out << features::kind_name(f.kind) << " from " << f.n << " points, in the measuring frame\n";
    out << (has_centre(f.kind) ? "  centre      " : "  point       ") << v3(f.point, 4) << " mm" << pm(u.position)
        << "\n";
    if (has_direction(f.kind))
        out << "  direction   " << v3(f.direction, 6) << pm(u.direction * kDeg, 3) << (u.known ? " deg" : "")
            << "\n";
    // The +- belongs to the radius; for the diameter beside it, it counts twice.
    if (has_radius(f.kind))
        out << "  radius      " << fixed(f.radius, 4) << " mm" << pm(u.radius) << "  (diameter " << fixed(2 * f.radius, 4)
            << " mm)\n";
    if (f.kind == Kind::Cone) out << "  half angle  " << fixed(f.half_angle * kDeg, 4) << " deg" << pm(u.half_angle * kDeg) << "\n";
    out << "  form        rms " << fixed(f.form.rms, 4) << " mm, range " << fixed(f.form.range(), 4) << " mm";
    // set_form gives a minimum zone to planes and circles only, so whatever is not a plane here is
    // a circle.
    if (f.form.minimum_zone)
        out << ", " << (f.kind == Kind::Plane ? "flatness" : "roundness") << " (minimum zone) "
            << fixed(*f.form.minimum_zone, 4) << " mm";
    else
        out << " (Gaussian)";
    // With a known noise floor this is the farther end of the form's interval: a form of 0.020 in
    // [0.012, 0.024] prints +- 0.0080, though the interval is lopsided.
    out << pm(u.form) << "\n";
    if (f.form.noise_known) {
        out << "              noise floor " << fixed(f.form.noise_floor, 4) << " mm; the true form lies in ["
            << fixed(f.form.interval95_low, 4) << ", " << fixed(f.form.interval95_high, 4) << "] mm (95%)";
        if (f.form.within_noise) out << ": within the noise, the points show no form of the part";
        out << "\n";
    }
    if (judged) out << judged_line(*judged);
    if (u.known) out << "  (+- values: 95% expanded uncertainty from the setup)\n";
    else out << "  (no uncertainty: give the setup with --cfg)\n";
    for (const std::string &n : f.notes) out << "  note: " << n << "\n";
}

// The points of the file's wanted lines, and the setup's covariances.
int gather(const Options &o, std::istream &in, std::ostream &err, Points &pts, points::Setup &setup) {
    // Before the input, so that a bad --cfg fails at once and not after a large file or a wait on
    // a FIFO.
    if (!setup_for(o, setup, err)) return 2;
    std::string why;
    Collector c(o, pts);
    // On a read error finish is not called, and the messages held back about damaged lines are
    // dropped.
    if (!read_input(o, in, pts, c, why)) {
        err << "kordavex-fit: " << why << "\n";
        return 2;
    }
    if (!c.finish(err)) return 1;
    return 0;
}

int run_distance(const Options &o, std::istream &in, std::ostream &out, std::ostream &err) {
    Points pts;
    points::Setup setup;
    if (const int s = gather(o, in, err, pts, setup)) return s;
    // finish has shown that both lines exist, but one may be blank, damaged or illegal and so have
    // given no point. This check also lets the lookup below use the result of find without testing
    // it.
    for (const features::NumberRange &r : o.ranges)
        if (std::find(pts.line.begin(), pts.line.end(), r.first) == pts.line.end()) {
            err << "kordavex-fit: " << name_of(o) << ", line " << r.first << " holds no point\n";
            return 1;
        }
    // In the order given, though a distance does not care.
    const auto at = [&](long line) { return pts.p[std::size_t(std::find(pts.line.begin(), pts.line.end(), line) - pts.line.begin())]; };
    const Vec3 a = at(o.ranges[0].first), b = at(o.ranges[1].first);
    const double d = points::distance(a, b);
    // NaN stands for not known, both without a setup and for points the setup does not determine,
    // so one isfinite test covers the two cases.
    double u95 = std::numeric_limits<double>::quiet_NaN();
    if (setup.ok) u95 = points::distance_u95(setup, a, b); // with the setup's share of both
    if (std::isfinite(u95)) err << "kordavex-fit: " << setup.term.statement() << "\n";
    const bool known = std::isfinite(u95);
    if (setup.ok && !known)
        err << "kordavex-fit: the setup does not determine these points (on the bases' plane): no uncertainty\n";
    if (o.json) {
        Json j;
        j["feature"] = "distance";
        j["points"] = 2;
        j["value"] = number(d);
        if (known)
            j["uncertainty"] = Json{{"coverage", 0.95}, {"k", features::kK95}, {"value", pair(u95 / features::kK95)},
                                    {"setup", setup.term.statement()}};
        out << j.dump() << "\n";
    } else {
        out << "distance between lines " << o.ranges[0].first << " and " << o.ranges[1].first << ", in the measuring frame\n"
            << "  distance    " << fixed(d, 4) << " mm" << (known ? "  +- " + fixed(u95, 4) : std::string()) << "\n"
            << (known ? "  (+- values: 95% expanded uncertainty from the setup)\n  (" + setup.term.statement() + ")\n"
                      : std::string("  (no uncertainty: give the setup with --cfg)\n"));
    }
    return 0;
}

int run_fit(const Options &o, std::istream &in, std::ostream &out, std::ostream &err) {
    Points pts;
    points::Setup setup;
    if (const int s = gather(o, in, err, pts, setup)) return s;
    // Empty without a usable setup; the fit then runs without covariances and leaves its
    // uncertainty unknown.
    std::vector<Mat3f> rounding = rounding_of(setup, pts, err);
    features::FitResult r = features::fit(*o.kind, pts.p, features::PointErrors::rounding(rounding));
    if (!r.ok) {
        err << "kordavex-fit: " << name_of(o) << ": " << r.error << "\n";
        return 1;
    }
    // Neither is printed: the setup's refits below have room for their copy.
    std::vector<Mat3f>().swap(rounding);
    // Swapping with an empty vector releases the storage, where clear would keep the capacity: for
    // 10 million points the residuals alone are 80 MB.
    std::vector<double>().swap(r.residuals);
    // The setup's share moves all the points together: one correlated term.
    const bool shared = r.feature.u.known && features::add_setup_share(r.feature, *o.kind, pts.p, setup.term);
    // This wording is printed only where the uncertainty is known, so its second form means that
    // the rounding was counted but the setup's share could not be added.
    const std::string share = shared ? setup.term.statement() : "setup uncertainty: not included (the setup is taken as exact)";
    if (r.feature.u.known) err << "kordavex-fit: " << share << "\n";
    std::optional<features::Judged> judged;
    // After the setup's share, so that the verdict weighs the full uncertainty.
    if (const auto tol = features::tolerance_of(o.tol)) judged = features::judge_feature(r.feature, false, tol);
    if (o.json) {
        Json j = feature_json(r.feature, judged);
        // The guard matters: feature_json writes the "uncertainty" object only when it is known,
        // and indexing a missing key would create one.
        if (r.feature.u.known) j["uncertainty"]["setup"] = share;
        out << j.dump() << "\n";
    } else {
        print_text(out, r.feature, judged);
        if (r.feature.u.known) out << "  (" << share << ")\n";
    }
    return 0;
}

} // namespace

int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err,
        const char *version) {
    Options o;
    // Any nonzero status ends the run here; the negative one from --help and --version becomes 0.
    if (const int s = parse_options(args, o, out, err, version)) return s < 0 ? 0 : s;
    return o.kind ? run_fit(o, in, out, err) : run_distance(o, in, out, err);
}

} // namespace kdx::fitcli
