#include "inspect_cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "align.h"
#include "cmdline.h"
#include "deviation.h"
#include "featureset.h"
#include "fit.h"
#include "kdxseam/files.h"
#include "kdxseam/mline.h"
#include "kordavex_version.h"

namespace kdx::inspect::cli {

const char *const kUsage =
    "usage: kordavex-inspect MODEL FILE [--cfg FILE] [--align auto|best-fit|none|SIDECAR] [--pairs FILE]\n"
    "                        [--points LIST] [--tip-radius MM] [--tolerance MM] [--json] [--csv OUT] [--ply OUT]\n"
    "The deviation of every point of the measurement FILE from the part's MODEL (STEP, IGES,\n"
    "STL or PLY): its signed distance to the surface along the face's normal, positive outside\n"
    "the material, with its 95% uncertainty, its face and, with a tolerance, its verdict.\n"
    "  --cfg FILE        the kordavex.cfg in force when the points were measured, for their\n"
    "                    uncertainty (default: kordavex.cfg beside FILE, else in the current folder)\n"
    "  --align HOW       auto: principal axes, each symmetric alternative refined by the best fit\n"
    "                    (the default without --pairs); best-fit: point-to-plane best fit from\n"
    "                    the --pairs, or else from the points as they are (the default with\n"
    "                    --pairs); none: the points are in the model's frame already; any other\n"
    "                    value is a file holding a pose, the JSON of an earlier --json run\n"
    "  --pairs FILE      lines \"N x y z\": point N (its line in FILE) lies near x y z on the model\n"
    "  --points LIST     the lines the alignment uses, e.g. 1-40,52 (default: all)\n"
    "  --tip-radius MM   the probe tip's radius, taken off along the normal (default 0)\n"
    "  --tolerance MM    +-MM on every deviation: pass, fail or cannot decide\n"
    "  --json            one JSON object on standard output instead of the table\n"
    "  --csv OUT         the deviations as CSV\n"
    "  --ply OUT         the points in the model's frame, coloured by deviation\n"
    "  --help            this text\n"
    "  --version         the version\n";

namespace {

using nlohmann::json;

constexpr std::size_t kMeasurementLimit = 256u << 20;
constexpr std::size_t kSmallFileLimit = 16u << 20;

bool parse_number(const std::string &t, double &out) {
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

struct Points {
    std::vector<Vec3> xyz;
    std::vector<int> line; // each point's line in the file
    std::size_t illegal = 0;
    std::string error;
};

Points read_points(const std::string &path) {
    Points p;
    std::string text;
    if (!read_regular_file(path, kMeasurementLimit, text, p.error)) return p;
    for (const NumberedLine &l : read_point_lines(text)) {
        if (l.line.kind == LineKind::Illegal) {
            ++p.illegal;
        } else if (l.line.kind == LineKind::Point) {
            p.xyz.emplace_back(l.line.p.v[0], l.line.p.v[1], l.line.p.v[2]);
            p.line.push_back(l.number);
        } else {
            p.error = path + ", line " + std::to_string(l.number) + ": " + l.line.why;
            return p;
        }
    }
    if (p.xyz.empty()) p.error = path + ": no points";
    return p;
}

std::optional<std::size_t> index_of_line(const Points &p, long line) {
    const auto it = std::lower_bound(p.line.begin(), p.line.end(), line);
    if (it == p.line.end() || *it != line) return std::nullopt;
    return static_cast<std::size_t>(it - p.line.begin());
}

bool read_pairs(const std::string &path, const Points &pts, std::vector<PointPair> &out, std::string &error) {
    std::string text;
    if (!read_regular_file(path, kSmallFileLimit, text, error)) return false;
    std::istringstream in(text);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find_first_not_of(" \t") == std::string::npos || l[l.find_first_not_of(" \t")] == '#') continue;
        std::istringstream w(l);
        std::string a[5];
        int k = 0;
        while (k < 5 && (w >> a[k])) ++k;
        double v[4];
        if (k != 4 || !parse_number(a[0], v[0]) || !parse_number(a[1], v[1]) || !parse_number(a[2], v[2]) ||
            !parse_number(a[3], v[3]) || v[0] < 1 || v[0] != std::floor(v[0])) {
            error = path + ", line " + std::to_string(n) + ": not \"N x y z\" (a point's line and where it lies on the model)";
            return false;
        }
        const auto i = index_of_line(pts, static_cast<long>(v[0]));
        if (!i) {
            error = path + ", line " + std::to_string(n) + ": line " + a[0] + " of the measurement file holds no point";
            return false;
        }
        out.push_back({*i, Vec3(v[1], v[2], v[3])});
    }
    return true;
}

// A pose kept by an earlier run: its JSON's "alignment".
bool read_pose(const std::string &path, Pose &pose, std::string &error) {
    std::string text;
    if (!read_regular_file(path, kSmallFileLimit, text, error)) return false;
    try {
        const json j = json::parse(text);
        const json &a = j.contains("alignment") ? j.at("alignment") : j;
        const auto r = a.at("rotation").get<std::vector<std::vector<double>>>();
        const auto t = a.at("translation").get<std::vector<double>>();
        if (r.size() != 3 || t.size() != 3) throw std::runtime_error("a 3x3 rotation and 3 translations expected");
        for (int i = 0; i < 3; ++i) {
            if (r[i].size() != 3) throw std::runtime_error("a 3x3 rotation expected");
            for (int k = 0; k < 3; ++k) pose.rotation(i, k) = r[i][k];
            pose.translation(i) = t[i];
        }
        if (!pose.rotation.allFinite() || !pose.translation.allFinite() ||
            (pose.rotation * pose.rotation.transpose() - Mat3::Identity()).norm() > 1e-6 || pose.rotation.determinant() < 0)
            throw std::runtime_error("the rotation is not a rotation");
    } catch (const std::exception &e) {
        error = path + ": not a pose (the JSON of kordavex-inspect --json): " + e.what();
        return false;
    }
    return true;
}

json nullable(double v) { return v >= 0 && std::isfinite(v) ? json(v) : json(nullptr); }

const char *verdict_of(const Deviation &d) { return d.verdict ? features::verdict_name(*d.verdict) : nullptr; }

std::string fixed(double v, int decimals = 4) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Green inside the tolerance, red above, blue below; without one, a ramp
// from blue through green to red over the largest deviation.
std::array<unsigned char, 3> colour(double d, std::optional<double> tol, double range) {
    if (tol) {
        if (d > *tol) return {220, 30, 30};
        if (d < -*tol) return {30, 60, 220};
        return {40, 180, 60};
    }
    const double s = range > 0 ? std::clamp(d / range, -1.0, 1.0) : 0;
    if (s >= 0) return {static_cast<unsigned char>(40 + 180 * s), static_cast<unsigned char>(180 - 150 * s), 60};
    return {40, static_cast<unsigned char>(180 + 150 * s), static_cast<unsigned char>(60 - 160 * s)};
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string cfg, align, pairs_file, points_list, tip_text, tol_text, csv, ply;
    bool json_out = false, help = false, version = false;
    std::vector<kdx::cli::Option> options = {kdx::cli::flag("help", help, 'h'), kdx::cli::flag("version", version),
                                             kdx::cli::flag("json", json_out), kdx::cli::text("align", align),
                                             kdx::cli::text("pairs", pairs_file), kdx::cli::text("points", points_list),
                                             kdx::cli::text("tip-radius", tip_text), kdx::cli::text("tolerance", tol_text),
                                             kdx::cli::text("csv", csv), kdx::cli::text("ply", ply),
                                             kdx::cli::text("cfg", cfg)};
    const kdx::cli::Parsed p = kdx::cli::parse(args, options);
    auto usage = [&](const std::string &why) {
        err << "kordavex-inspect: " << why << "\n" << kUsage;
        return 2;
    };
    if (!p.error.empty()) return usage(p.error);
    if (help) {
        out << kUsage;
        return 0;
    }
    if (version) {
        out << "kordavex-inspect " << KORDAVEX_VERSION_STRING << "\n";
        return 0;
    }
    if (p.operands.size() != 2) return usage(p.operands.size() < 2 ? "the model and the measurement file are needed" : "one model and one measurement file only");
    const std::string &model_path = p.operands[0], &points_path = p.operands[1];
    double tip = 0, tol = 0;
    if (!tip_text.empty() && (!parse_number(tip_text, tip) || tip < 0))
        return usage("--tip-radius takes a radius of 0 mm or more, got '" + tip_text + "'");
    if (!tol_text.empty() && (!parse_number(tol_text, tol) || !(tol > 0)))
        return usage("--tolerance takes a number of mm above 0, got '" + tol_text + "'");
    std::vector<features::NumberRange> ranges;
    std::string why;
    if (!points_list.empty() && !features::parse_ranges(points_list, ranges, why)) return usage("--points: " + why);
    if (align.empty()) align = pairs_file.empty() ? "auto" : "best-fit";
    if (!pairs_file.empty() && align != "best-fit") return usage("--pairs is the start of --align best-fit");
    if (!ply.empty() && ply == csv) return usage("--csv and --ply name the same file");

    const Setup setup = setup_from(points_path, cfg);
    if (!setup.error.empty()) {
        err << "kordavex-inspect: " << setup.error << "\n";
        return 2;
    }
    const Points pts = read_points(points_path);
    if (!pts.error.empty()) {
        err << "kordavex-inspect: " << pts.error << "\n";
        return 1;
    }
    std::vector<PointPair> pairs;
    if (!pairs_file.empty() && !read_pairs(pairs_file, pts, pairs, why)) {
        err << "kordavex-inspect: " << why << "\n";
        return 2;
    }
    Pose given;
    const bool pose_file = align != "auto" && align != "best-fit" && align != "none";
    if (pose_file && !read_pose(align, given, why)) {
        err << "kordavex-inspect: " << why << "\n";
        return 2;
    }
    std::vector<std::size_t> use;
    for (const features::NumberRange &r : ranges)
        for (long l = r.first; l <= r.last; ++l) {
            const auto i = index_of_line(pts, l);
            if (!i) {
                err << "kordavex-inspect: --points: line " << l << " of " << points_path << " holds no point\n";
                return 2;
            }
            use.push_back(*i);
        }

    // Covariances for all points or none: a mixture would weigh some points by guesswork.
    std::vector<Mat3> covs;
    std::string no_uncertainty = setup.why_none;
    if (setup.covariance) {
        for (std::size_t i = 0; i < pts.xyz.size() && no_uncertainty.empty(); ++i) {
            if (const auto c = setup.covariance(pts.xyz[i])) covs.push_back(*c);
            else no_uncertainty = "line " + std::to_string(pts.line[i]) + " is a point the setup does not determine";
        }
        if (!no_uncertainty.empty()) covs.clear();
    }

    const Loaded loaded = load_model(model_path);
    if (!loaded.model) {
        err << "kordavex-inspect: " << loaded.error << "\n";
        return 1;
    }
    const Model &model = *loaded.model;

    AlignOptions ao;
    ao.use = use;
    ao.tip_radius = tip;
    Alignment a;
    if (align == "auto") {
        a = auto_align(model, pts.xyz, covs, ao);
    } else if (align == "best-fit") {
        a = pairs.empty() ? best_fit(model, pts.xyz, covs, Pose{}, ao) : best_fit_from_pairs(model, pts.xyz, covs, pairs, ao);
    } else {
        a.ok = true;
        a.method = align == "none" ? "none" : "given";
        a.pose = given;
    }
    if (!a.ok) {
        err << "kordavex-inspect: the alignment failed: " << a.error << "; no deviations\n";
        return 1;
    }
    DeviationOptions dopt;
    dopt.tip_radius = tip;
    if (!tol_text.empty()) dopt.tolerance = tol;
    const Deviations d = deviations(model, pts.xyz, covs, a.pose, a.cov, dopt);
    if (!d.ok) {
        err << "kordavex-inspect: " << model_path << ": " << d.error << "\n";
        return 1;
    }

    // Summary.
    std::size_t pass = 0, fail = 0, undecided = 0;
    double lo = INFINITY, hi = -INFINITY, sum = 0, ss = 0;
    for (const Deviation &x : d.points) {
        lo = std::min(lo, x.deviation);
        hi = std::max(hi, x.deviation);
        sum += x.deviation;
        ss += x.deviation * x.deviation;
        if (x.verdict) {
            pass += *x.verdict == features::Verdict::Pass;
            fail += *x.verdict == features::Verdict::Fail;
            undecided += *x.verdict == features::Verdict::CannotDecide;
        }
    }
    const double n = static_cast<double>(d.points.size());
    const Vec3 angles = rotation_angles(a.pose.rotation) * (180 / M_PI);
    std::optional<Eigen::Matrix<double, 6, 1>> pose_u95;
    if (a.cov) pose_u95 = features::kK95 * a.cov->diagonal().cwiseMax(0).cwiseSqrt();
    std::vector<std::string> notes = model.notes();
    if (!no_uncertainty.empty()) notes.push_back("no uncertainties: " + no_uncertainty);
    if (pts.illegal) notes.push_back(std::to_string(pts.illegal) + " \"illegal\" line(s) skipped");
    for (const std::string &s : a.notes) notes.push_back(s);

    if (!csv.empty()) {
        std::string text = "number,x,y,z,deviation,u95,face,face_type,verdict\n";
        for (const Deviation &x : d.points) {
            const Vec3 &q = pts.xyz[x.index];
            text += std::to_string(pts.line[x.index]) + "," + fixed(q.x(), 6) + "," + fixed(q.y(), 6) + "," + fixed(q.z(), 6) + "," +
                    fixed(x.deviation, 6) + "," + (x.u95 >= 0 ? fixed(x.u95, 6) : "") + "," +
                    std::to_string(model.faces()[x.face].id) + "," + face_type_name(model.faces()[x.face].type) + "," +
                    (x.verdict ? verdict_of(x) : "") + "\n";
        }
        if (!replace_file(csv, text, false, why)) {
            err << "kordavex-inspect: " << why << "\n";
            return 1;
        }
    }
    if (!ply.empty()) {
        std::string text = "ply\nformat ascii 1.0\ncomment kordavex-inspect: points in the model's frame, mm; tip radius " +
                           fixed(tip, 4) + " mm\nelement vertex " + std::to_string(d.points.size()) +
                           "\nproperty double x\nproperty double y\nproperty double z\nproperty uchar red\n"
                           "property uchar green\nproperty uchar blue\nproperty float deviation\nend_header\n";
        const double range = std::max(std::fabs(lo), std::fabs(hi));
        for (const Deviation &x : d.points) {
            const Vec3 q = a.pose.apply(pts.xyz[x.index]);
            const auto c = colour(x.deviation, dopt.tolerance, range);
            text += fixed(q.x(), 6) + " " + fixed(q.y(), 6) + " " + fixed(q.z(), 6) + " " + std::to_string(c[0]) + " " +
                    std::to_string(c[1]) + " " + std::to_string(c[2]) + " " + fixed(x.deviation, 6) + "\n";
        }
        if (!replace_file(ply, text, false, why)) {
            err << "kordavex-inspect: " << why << "\n";
            return 1;
        }
    }

    if (json_out) {
        json j;
        j["model"] = model_path;
        j["format"] = format_name(model.format());
        j["units"] = model.unit();
        j["unit_in_mm"] = model.unit_in_mm();
        j["lengths"] = "mm";
        j["measurement"] = points_path;
        j["tip_radius"] = tip;
        j["tolerance"] = tol_text.empty() ? json(nullptr) : json(tol);
        json al;
        al["method"] = a.method;
        al["rotation"] = json::array();
        for (int i = 0; i < 3; ++i) al["rotation"].push_back({a.pose.rotation(i, 0), a.pose.rotation(i, 1), a.pose.rotation(i, 2)});
        al["translation"] = {a.pose.translation.x(), a.pose.translation.y(), a.pose.translation.z()};
        al["angles_deg"] = {angles.x(), angles.y(), angles.z()};
        al["rms"] = a.rms;
        al["points"] = a.method == "none" || a.method == "given" ? json(nullptr) : json(a.points);
        al["iterations"] = a.iterations;
        if (pose_u95) {
            const auto &u = *pose_u95;
            al["u95"] = {{"rotation_deg", {u(0) * 180 / M_PI, u(1) * 180 / M_PI, u(2) * 180 / M_PI}},
                         {"translation", {u(3), u(4), u(5)}}};
        } else {
            al["u95"] = nullptr;
        }
        al["runner_up_rms"] = a.runner_up_rms ? json(*a.runner_up_rms) : json(nullptr);
        j["alignment"] = al;
        json list = json::array();
        for (const Deviation &x : d.points) {
            const Face &f = model.faces()[x.face];
            list.push_back({{"number", pts.line[x.index]},
                            {"deviation", x.deviation},
                            {"u95", nullable(x.u95)},
                            {"face", f.id},
                            {"face_type", face_type_name(f.type)},
                            {"verdict", x.verdict ? json(verdict_of(x)) : json(nullptr)}});
        }
        j["points"] = list;
        j["summary"] = {{"count", d.points.size()}, {"min", lo}, {"max", hi}, {"mean", sum / n}, {"rms", std::sqrt(ss / n)},
                        {"pass", pass}, {"fail", fail}, {"cannot_decide", undecided}};
        j["notes"] = notes;
        out << j.dump(2) << "\n";
        return 0;
    }

    out << "Model " << model_path << " (" << format_name(model.format()) << ", " << model.faces().size() << " face"
        << (model.faces().size() == 1 ? "" : "s") << ", file unit " << model.unit()
        << (model.unit_assumed() ? " assumed" : "") << "; lengths in mm)\n";
    out << "Tip radius " << fixed(tip) << " mm" << (tol_text.empty() ? std::string() : ", tolerance +-" + fixed(tol) + " mm") << "\n";
    out << "Alignment " << a.method;
    if (a.method != "none" && a.method != "given")
        out << ": " << a.points << " points, residual RMS " << fixed(a.rms, 5) << " mm, " << a.iterations << " steps";
    if (a.runner_up_rms) out << "; runner-up RMS " << fixed(*a.runner_up_rms, 5) << " mm";
    out << "\n  translation " << fixed(a.pose.translation.x()) << " " << fixed(a.pose.translation.y()) << " "
        << fixed(a.pose.translation.z()) << " mm, angles (x, y, z) " << fixed(angles.x(), 5) << " " << fixed(angles.y(), 5)
        << " " << fixed(angles.z(), 5) << " deg\n";
    if (pose_u95)
        out << "  U95: translation " << fixed((*pose_u95)(3)) << " " << fixed((*pose_u95)(4)) << " " << fixed((*pose_u95)(5))
            << " mm, rotation " << fixed((*pose_u95)(0) * 180 / M_PI, 5) << " " << fixed((*pose_u95)(1) * 180 / M_PI, 5) << " "
            << fixed((*pose_u95)(2) * 180 / M_PI, 5) << " deg\n";
    for (const std::string &s : notes) out << "Note: " << s << "\n";
    out << "\n  line   deviation     U95  face  type       verdict\n";
    for (const Deviation &x : d.points) {
        const Face &f = model.faces()[x.face];
        char b[160];
        std::snprintf(b, sizeof b, "%6d %11.4f %7s %5d  %-10s %s\n", pts.line[x.index], x.deviation,
                      x.u95 >= 0 ? fixed(x.u95).c_str() : "-", f.id, face_type_name(f.type), x.verdict ? verdict_of(x) : "");
        out << b;
    }
    out << "\n" << d.points.size() << " points: deviation min " << fixed(lo) << ", max " << fixed(hi) << ", mean "
        << fixed(sum / n) << ", RMS " << fixed(std::sqrt(ss / n)) << " mm";
    if (!tol_text.empty()) out << "; " << pass << " pass, " << fail << " fail, " << undecided << " cannot decide";
    out << "\n";
    return 0;
}

} // namespace kdx::inspect::cli
