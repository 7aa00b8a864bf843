#include "fit_cli.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "featureset.h"
#include "fit.h"
#include "kdxseam/mline.h"
#include "quality.h"
#include "setup.h"

namespace kdx::fitcli {

const char *const kUsage =
    "Usage: kordavex-fit FEATURE [--points LIST] [--cfg FILE] [--json] [FILE]\n"
    "\n"
    "Fits a feature to the points of a kordavex measurement file by least\n"
    "squares and prints its position, direction, size and form.\n"
    "\n"
    "  FEATURE          line, plane, circle, sphere, cylinder or cone\n"
    "  FILE             the measurement file (default: standard input)\n"
    "  --points LIST    only these lines of the file, e.g. 1-8,12\n"
    "  --cfg FILE       the setup (kordavex.cfg) the points were measured\n"
    "                   with: adds the uncertainty of every result\n"
    "  --json           one JSON object instead of text\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Exit status: 0 fitted, 1 the input gives no feature, 2 a wrong command line.\n";

namespace {

using features::Feature;
using features::Kind;
using features::Mat3;
using features::Vec3;

// Point-number lists are read as the points view reads them.
using Range = features::NumberRange;
using features::parse_ranges;

// A measurement line through the seam's one reader, beside the library's writer.
enum class LineIs { Point, Illegal, Bad };
LineIs read_line(std::string_view line, Vec3 &p, std::string &why) {
    const kdx::PointLine pl = kdx::read_point_line(line);
    if (pl.kind == kdx::LineKind::Point) {
        p = {pl.p.v[0], pl.p.v[1], pl.p.v[2]};
        return LineIs::Point;
    }
    why = pl.why;
    return pl.kind == kdx::LineKind::Illegal ? LineIs::Illegal : LineIs::Bad;
}

// The one place that turns the setup into a point's covariance: the points
// view's model.  Empty when the setup does not determine the point.
std::optional<Mat3> covariance(const points::Setup &s, const Vec3 &p) {
    const points::Quality q = points::assess(s, {p.x(), p.y(), p.z()});
    if (!q.known || !std::isfinite(q.radius95)) return std::nullopt;
    return q.covariance();
}

bool read_all(const std::string &file, std::istream &in, std::string &text, std::string &why) {
    if (file.empty()) {
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) {
            why = "standard input could not be read";
            return false;
        }
        text = ss.str();
        return true;
    }
    // O_NONBLOCK: a FIFO without a writer must not hang the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        why = file + " is a folder, not a measurement file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = file + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        text.append(buf, std::size_t(r));
    }
    ::close(fd);
    return true;
}

std::string num(double v, int prec = 12) {
    if (!std::isfinite(v)) return "null";
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", prec, v);
    return b;
}

std::string vec(const Vec3 &v) { return "[" + num(v.x()) + ", " + num(v.y()) + ", " + num(v.z()) + "]"; }

std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

constexpr double kDeg = 180.0 / 3.14159265358979323846;

bool has_centre(Kind k) { return k == Kind::Circle || k == Kind::Sphere; }
bool has_direction(Kind k) { return k != Kind::Sphere && k != Kind::Point; }
bool has_radius(Kind k) { return k == Kind::Circle || k == Kind::Sphere || k == Kind::Cylinder || k == Kind::Cone; }

void print_json(std::ostream &out, const Feature &f) {
    const auto &u = f.u;
    auto pair = [](double s) { return "{\"standard\": " + num(s, 6) + ", \"expanded\": " + num(features::kK95 * s, 6) + "}"; };
    out << "{\"feature\": " << json_string(features::kind_name(f.kind)) << ", \"points\": " << f.n
        << ", \"frame\": \"measuring\"";
    out << ", \"" << (has_centre(f.kind) ? "centre" : "point") << "\": " << vec(f.point);
    if (has_direction(f.kind)) out << ", \"direction\": " << vec(f.direction);
    if (has_radius(f.kind)) out << ", \"radius\": " << num(f.radius);
    if (f.kind == Kind::Cone) out << ", \"half_angle_deg\": " << num(f.half_angle * kDeg);
    out << ", \"form\": {\"rms\": " << num(f.form.rms, 6) << ", \"range\": " << num(f.form.range(), 6);
    if (f.form.minimum_zone) out << ", \"minimum_zone\": " << num(*f.form.minimum_zone, 6);
    out << "}";
    if (u.known) {
        out << ", \"uncertainty\": {\"coverage\": 0.95, \"k\": " << num(features::kK95, 6)
            << ", \"position\": " << pair(u.position);
        if (has_direction(f.kind)) out << ", \"direction_deg\": " << pair(u.direction * kDeg);
        if (has_radius(f.kind)) out << ", \"radius\": " << pair(u.radius);
        if (f.kind == Kind::Cone) out << ", \"half_angle_deg\": " << pair(u.half_angle * kDeg);
        out << ", \"form\": " << pair(u.form) << "}";
    }
    out << ", \"poorly_determined\": " << (f.poorly_determined ? "true" : "false") << ", \"notes\": [";
    for (std::size_t i = 0; i < f.notes.size(); ++i) out << (i ? ", " : "") << json_string(f.notes[i]);
    out << "]}\n";
}

void print_text(std::ostream &out, const Feature &f) {
    const auto &u = f.u;
    auto pm = [&](double s, int prec = 4) { return u.known ? "  +- " + num(features::kK95 * s, prec) : std::string(); };
    auto v3 = [](const Vec3 &v, int prec) {
        char b[128];
        std::snprintf(b, sizeof b, "%.*f %.*f %.*f", prec, v.x(), prec, v.y(), prec, v.z());
        return std::string(b);
    };
    out << features::kind_name(f.kind) << " from " << f.n << " points, in the measuring frame\n";
    out << (has_centre(f.kind) ? "  centre      " : "  point       ") << v3(f.point, 4) << " mm" << pm(u.position)
        << "\n";
    if (has_direction(f.kind))
        out << "  direction   " << v3(f.direction, 6) << pm(u.direction * kDeg, 3) << (u.known ? " deg" : "")
            << "\n";
    if (has_radius(f.kind)) {
        char b[64];
        std::snprintf(b, sizeof b, "%.4f", f.radius);
        out << "  radius      " << b << " mm" << pm(u.radius) << "  (diameter ";
        std::snprintf(b, sizeof b, "%.4f", 2 * f.radius);
        out << b << " mm)\n";
    }
    if (f.kind == Kind::Cone) {
        char b[64];
        std::snprintf(b, sizeof b, "%.4f", f.half_angle * kDeg);
        out << "  half angle  " << b << " deg" << pm(u.half_angle * kDeg) << "\n";
    }
    char b[160];
    std::snprintf(b, sizeof b, "  form        rms %.4f mm, range %.4f mm", f.form.rms, f.form.range());
    out << b;
    if (f.form.minimum_zone) {
        std::snprintf(b, sizeof b, ", %s (minimum zone) %.4f mm", f.kind == Kind::Plane ? "flatness" : "roundness",
                      *f.form.minimum_zone);
        out << b;
    } else {
        out << " (Gaussian)";
    }
    out << pm(u.form) << "\n";
    if (u.known) out << "  (+- values: 95% expanded uncertainty from the setup)\n";
    else out << "  (no uncertainty: give the setup with --cfg)\n";
    for (const std::string &n : f.notes) out << "  note: " << n << "\n";
}

} // namespace

int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err,
        const char *version) {
    std::vector<std::string> store;
    store.push_back("kordavex-fit");
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);

    static const option longopts[] = {{"points", required_argument, nullptr, 'p'},
                                      {"cfg", required_argument, nullptr, 'c'},
                                      {"json", no_argument, nullptr, 'j'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    auto usage_error = [&](const std::string &msg) {
        err << "kordavex-fit: " << msg << "\n" << kUsage;
        return 2;
    };
    std::string points_arg, cfg;
    bool json = false, have_points = false;
    optind = 0; // a fresh scan for every call
    opterr = 0;
    int c;
    while ((c = getopt_long(int(argv.size() - 1), argv.data(), ":", longopts, nullptr)) != -1) {
        switch (c) {
        case 'p':
            points_arg = optarg;
            have_points = true;
            break;
        case 'c': cfg = optarg; break;
        case 'j': json = true; break;
        case 'h': out << kUsage; return 0;
        case 'V': out << "kordavex-fit " << version << "\n"; return 0;
        case ':': return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default: return usage_error("unknown option " + std::string(argv[optind - 1]));
        }
    }
    // getopt_long moved the operands behind the options in argv.
    std::vector<std::string> rest(argv.begin() + optind, argv.end() - 1);
    if (rest.empty()) return usage_error("which feature? line, plane, circle, sphere, cylinder or cone");
    const std::optional<Kind> kind = features::kind_from_name(rest[0]);
    if (!kind || *kind == Kind::Point)
        return usage_error("'" + rest[0] + "' is not a feature: line, plane, circle, sphere, cylinder or cone");
    if (rest.size() > 2) return usage_error("one measurement file at most");
    const std::string file = rest.size() == 2 ? rest[1] : std::string();
    const std::string name = file.empty() ? "standard input" : file;

    std::vector<Range> ranges;
    std::string why;
    if (have_points && !parse_ranges(points_arg, ranges, why)) return usage_error("--points: " + why);

    points::Setup setup;
    if (!cfg.empty()) {
        setup = points::load_setup(cfg);
        if (!setup.ok) {
            err << "kordavex-fit: " << setup.why << "\n";
            return 1;
        }
    }

    std::string text;
    if (!read_all(file, in, text, why)) {
        err << "kordavex-fit: " << why << "\n";
        return 1;
    }
    // Lines, numbered from 1; LF or CR LF (the parser drops the CR).
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    std::vector<char> wanted(lines.size(), !have_points);
    for (const Range &r : ranges) {
        if (std::size_t(r.last) > lines.size()) {
            err << "kordavex-fit: --points: line " << r.last << " is past the end of " << name << " ("
                << lines.size() << " lines)\n";
            return 1;
        }
        for (long i = r.first; i <= r.last; ++i) wanted[std::size_t(i - 1)] = 1;
    }

    std::vector<Vec3> pts;
    std::vector<Mat3> covs;
    std::size_t illegal = 0;
    long first_undetermined = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!wanted[i]) continue;
        Vec3 p;
        const LineIs kind_of = read_line(lines[i], p, why);
        if (kind_of == LineIs::Illegal) {
            ++illegal;
            continue;
        }
        if (kind_of == LineIs::Bad) {
            // A last line without its end is one still being written.
            const bool blank = lines[i].find_first_not_of(" \t\r") == std::string_view::npos;
            if (!blank) err << "kordavex-fit: " << name << ", line " << i + 1 << ": " << why << "; skipped\n";
            continue;
        }
        pts.push_back(p);
        if (setup.ok) {
            if (const auto cv = covariance(setup, p)) covs.push_back(*cv);
            else if (!first_undetermined) first_undetermined = long(i + 1);
        }
    }
    if (illegal) err << "kordavex-fit: " << illegal << " \"illegal\" line" << (illegal == 1 ? "" : "s") << " skipped\n";
    if (first_undetermined) {
        err << "kordavex-fit: line " << first_undetermined
            << " lies on the bases' plane, where the setup does not determine it: no uncertainties\n";
        covs.clear();
    }

    const features::FitResult r = features::fit(*kind, pts, covs);
    if (!r.ok) {
        err << "kordavex-fit: " << name << ": " << r.error << "\n";
        return 1;
    }
    if (json) print_json(out, r.feature);
    else print_text(out, r.feature);
    return 0;
}

} // namespace kdx::fitcli
