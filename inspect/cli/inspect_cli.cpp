#include "inspect_cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "align.h"
#include "cmdline.h"
#include "deviation.h"
#include "featureset.h"
#include "fit.h"
#include "kdxseam/files.h"
#include "kdxseam/mline.h"
#include "kordavex_version.h"
#include "exporters.h"
#include "setupcov.h"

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
    return kdx::inspect::read_pairs(path, [&pts](long line) { return index_of_line(pts, line); }, out, error);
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


// The command line, checked.
struct Args {
    std::string model_path, points_path, cfg, align, pairs_file, points_list, tip_text, tol_text, csv, ply;
    bool json = false;
    double tip = 0, tol = 0;
    std::vector<features::NumberRange> ranges;
    std::optional<double> tolerance() const { return tol_text.empty() ? std::nullopt : std::optional(tol); }
};

// 0: go on; -1: done (help, version); otherwise the exit status.
int parse_args(const std::vector<std::string> &args, Args &a, std::ostream &out, std::ostream &err) {
    bool help = false, version = false;
    std::vector<kdx::cli::Option> options = {kdx::cli::flag("help", help, 'h'), kdx::cli::flag("version", version),
                                             kdx::cli::flag("json", a.json), kdx::cli::text("align", a.align),
                                             kdx::cli::text("pairs", a.pairs_file), kdx::cli::text("points", a.points_list),
                                             kdx::cli::text("tip-radius", a.tip_text), kdx::cli::text("tolerance", a.tol_text),
                                             kdx::cli::text("csv", a.csv), kdx::cli::text("ply", a.ply),
                                             kdx::cli::text("cfg", a.cfg)};
    const kdx::cli::Parsed p = kdx::cli::parse(args, options);
    auto usage = [&](const std::string &why) {
        err << "kordavex-inspect: " << why << "\n" << kUsage;
        return 2;
    };
    if (!p.error.empty()) return usage(p.error);
    if (help) {
        out << kUsage;
        return -1;
    }
    if (version) {
        out << "kordavex-inspect " << KORDAVEX_VERSION_STRING << "\n";
        return -1;
    }
    if (p.operands.size() != 2) return usage(p.operands.size() < 2 ? "the model and the measurement file are needed" : "one model and one measurement file only");
    a.model_path = p.operands[0];
    a.points_path = p.operands[1];
    if (!a.tip_text.empty() && (!parse_number(a.tip_text, a.tip) || a.tip < 0))
        return usage("--tip-radius takes a radius of 0 mm or more, got '" + a.tip_text + "'");
    if (!a.tol_text.empty() && (!parse_number(a.tol_text, a.tol) || !(a.tol > 0)))
        return usage("--tolerance takes a number of mm above 0, got '" + a.tol_text + "'");
    std::string why;
    if (!a.points_list.empty() && !features::parse_ranges(a.points_list, a.ranges, why)) return usage("--points: " + why);
    if (a.align.empty()) a.align = a.pairs_file.empty() ? "auto" : "best-fit";
    if (!a.pairs_file.empty() && a.align != "best-fit") return usage("--pairs is the start of --align best-fit");
    if (!a.ply.empty() && a.ply == a.csv) return usage("--csv and --ply name the same file");
    return 0;
}

// What the files and the setup give, before the model.
struct Inputs {
    Setup setup;
    Points pts;
    std::vector<PointPair> pairs;
    Pose given;                   // --align SIDECAR
    std::vector<std::size_t> use; // --points
    std::vector<Mat3> covs;       // each point's own (count rounding), or none
    std::string no_uncertainty;   // why there are none
};

// 0 or the exit status, with the message on `err`.
int read_inputs(const Args &a, Inputs &in, std::ostream &err) {
    in.setup = setup_from(a.points_path, a.cfg);
    if (!in.setup.error.empty()) {
        err << "kordavex-inspect: " << in.setup.error << "\n";
        return 2;
    }
    in.pts = read_points(a.points_path);
    if (!in.pts.error.empty()) {
        err << "kordavex-inspect: " << in.pts.error << "\n";
        return 1;
    }
    std::string why;
    if (!a.pairs_file.empty() && !read_pairs(a.pairs_file, in.pts, in.pairs, why)) {
        err << "kordavex-inspect: " << why << "\n";
        return 2;
    }
    const bool pose_file = a.align != "auto" && a.align != "best-fit" && a.align != "none";
    if (pose_file && !read_pose(a.align, in.given, why)) {
        err << "kordavex-inspect: " << why << "\n";
        return 2;
    }
    for (const features::NumberRange &r : a.ranges)
        for (long l = r.first; l <= r.last; ++l) {
            const auto i = index_of_line(in.pts, l);
            if (!i) {
                err << "kordavex-inspect: --points: line " << l << " of " << a.points_path << " holds no point\n";
                return 2;
            }
            in.use.push_back(*i);
        }
    // Covariances for all points or none: a mixture would weigh some points by guesswork.
    in.no_uncertainty = in.setup.why_none;
    if (in.setup.covariance) {
        for (std::size_t i = 0; i < in.pts.xyz.size() && in.no_uncertainty.empty(); ++i) {
            if (const auto c = in.setup.covariance(in.pts.xyz[i])) in.covs.push_back(*c);
            else in.no_uncertainty = "line " + std::to_string(in.pts.line[i]) + " is a point the setup does not determine";
        }
        if (!in.no_uncertainty.empty()) in.covs.clear();
    }
    return 0;
}

AlignOptions align_options(const Args &a, const Inputs &in) {
    AlignOptions ao;
    ao.use = in.use;
    ao.tip_radius = a.tip;
    return ao;
}

Alignment align_points(const Args &a, const Model &model, const Inputs &in) {
    const AlignOptions ao = align_options(a, in);
    if (a.align == "auto") return auto_align(model, in.pts.xyz, in.covs, ao);
    if (a.align == "best-fit")
        return in.pairs.empty() ? best_fit(model, in.pts.xyz, in.covs, Pose{}, ao)
                                : best_fit_from_pairs(model, in.pts.xyz, in.covs, in.pairs, ao);
    Alignment al;
    al.ok = true;
    al.method = a.align == "none" ? "none" : "given";
    al.pose = in.given;
    return al;
}

// The setup's share of the deviations and of the pose.  Its error moves
// every point together; a best fit follows the points, and takes up the
// part of the move that is a rigid one.  So each point's move in the
// model's frame, the alignment's response included, is one column per
// part of the setup's error: v_ik = d(pose(x_i + s_ik)) / du_k.  Handed to
// the deviations as each point's covariance R^T V_i V_i^T R (the normal
// picks out n . v), it counts the setup once and correlated as it is.
struct SetupShare {
    bool known = false;
    std::vector<Mat3> covs;                 // each point's own plus its setup share, measuring frame
    std::optional<PoseCov> pose_cov;        // the alignment's own plus its setup share
    std::string note;                       // when the alignment's response could not be had
};

SetupShare setup_share(const Args &a, const Model &model, const Inputs &in, const Alignment &al) {
    SetupShare out;
    const points::SetupTerm &term = in.setup.term;
    if (in.covs.empty() || !term.known()) return out;
    const std::size_t n = in.pts.xyz.size();
    const Mat3 &r = al.pose.rotation;
    // The pose's response, as d(rotation), d(translation) per part.
    Eigen::MatrixXd dpose = Eigen::MatrixXd::Zero(12, points::kSetupParams);
    const bool follows = al.method != "none" && al.method != "given";
    if (follows) {
        AlignOptions ao = align_options(a, in);
        const auto refit = [&](std::span<const Vec3> moved, Eigen::VectorXd &v) {
            const Alignment m = best_fit(model, moved, in.covs, al.pose, ao);
            if (!m.ok) return false;
            v.resize(12);
            for (int i = 0; i < 3; ++i) {
                for (int k = 0; k < 3; ++k) v(3 * i + k) = m.pose.rotation(i, k);
                v(9 + i) = m.pose.translation(i);
            }
            return true;
        };
        if (!points::result_shift(term, in.pts.xyz, refit, dpose)) {
            dpose.setZero();
            out.note = "the best fit's response to the setup's error could not be had: the setup's share is taken "
                       "point by point, as if the alignment did not follow it";
        }
    }
    out.covs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        points::SetupJacobian s;
        if (!term.shift(in.pts.xyz[i], s)) {
            SetupShare none;
            none.note = "the setup's own uncertainty is not included: line " + std::to_string(in.pts.line[i]) +
                        " is a point its model does not follow";
            return none;
        }
        Eigen::Matrix<double, 3, points::kSetupParams> v = r * s;
        for (int k = 0; k < points::kSetupParams; ++k) {
            const Mat3 dr = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(dpose.col(k).data());
            v.col(k) += dr * in.pts.xyz[i] + dpose.col(k).tail<3>();
        }
        const Eigen::Matrix<double, 3, points::kSetupParams> w = r.transpose() * v;
        out.covs[i] = in.covs[i] + w * w.transpose();
    }
    out.pose_cov = al.cov;
    if (al.cov && follows) {
        // Small rotations about the model's axes after the pose, then the
        // translation: d(rotation) = [w] R, d(translation) = [w] t + dt.
        Eigen::Matrix<double, 6, points::kSetupParams> p;
        for (int k = 0; k < points::kSetupParams; ++k) {
            const Mat3 dr = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(dpose.col(k).data());
            const Mat3 w = dr * r.transpose();
            const Vec3 omega(0.5 * (w(2, 1) - w(1, 2)), 0.5 * (w(0, 2) - w(2, 0)), 0.5 * (w(1, 0) - w(0, 1)));
            p.col(k) << omega, Vec3(dpose.col(k).tail<3>()) - omega.cross(al.pose.translation);
        }
        out.pose_cov = *al.cov + p * p.transpose();
    }
    out.known = true;
    return out;
}

struct Summary {
    std::size_t pass = 0, fail = 0, undecided = 0;
    double lo = INFINITY, hi = -INFINITY, mean = 0, rms = 0;
};

Summary summarise(const Deviations &d) {
    Summary s;
    double sum = 0, ss = 0;
    for (const Deviation &x : d.points) {
        s.lo = std::min(s.lo, x.deviation);
        s.hi = std::max(s.hi, x.deviation);
        sum += x.deviation;
        ss += x.deviation * x.deviation;
        if (x.verdict) {
            s.pass += *x.verdict == features::Verdict::Pass;
            s.fail += *x.verdict == features::Verdict::Fail;
            s.undecided += *x.verdict == features::Verdict::CannotDecide;
        }
    }
    const double n = static_cast<double>(d.points.size());
    s.mean = sum / n;
    s.rms = std::sqrt(ss / n);
    return s;
}

// The exports asked for; false with the error on `err`.
bool write_exports(const Args &a, const Model &model, const Inputs &in, const Alignment &al, const Deviations &d,
                   std::ostream &err) {
    std::string why;
    const Points &pts = in.pts;
    if (!a.csv.empty()) {
        std::string text = "number,x,y,z,deviation,u95,face,face_type,verdict\n";
        for (const Deviation &x : d.points) {
            const Vec3 &q = pts.xyz[x.index];
            text += std::to_string(pts.line[x.index]) + "," + fixed(q.x(), 6) + "," + fixed(q.y(), 6) + "," + fixed(q.z(), 6) + "," +
                    fixed(x.deviation, 6) + "," + (x.u95 >= 0 ? fixed(x.u95, 6) : "") + "," +
                    std::to_string(model.faces()[x.face].id) + "," + face_type_name(model.faces()[x.face].type) + "," +
                    (x.verdict ? verdict_of(x) : "") + "\n";
        }
        if (!replace_file(a.csv, text, false, why)) {
            err << "kordavex-inspect: " << why << "\n";
            return false;
        }
    }
    if (!a.ply.empty()) {
        std::vector<exports::DeviationPoint> coloured;
        coloured.reserve(d.points.size());
        for (const Deviation &x : d.points) coloured.push_back({al.pose.apply(pts.xyz[x.index]), x.deviation});
        if (!replace_file(a.ply, exports::deviations_to_ply(coloured, a.tolerance(), a.tip), false, why)) {
            err << "kordavex-inspect: " << why << "\n";
            return false;
        }
    }
    return true;
}

// What every output states besides the deviations.
struct Report {
    const Args &a;
    const Model &model;
    const Inputs &in;
    const Alignment &al;
    const Deviations &d;
    Summary s;
    std::optional<Eigen::Matrix<double, 6, 1>> pose_u95;
    std::string setup_statement; // empty without uncertainties
    std::vector<std::string> notes;
};

void print_json(const Report &r, std::ostream &out) {
    const Args &a = r.a;
    const Alignment &al = r.al;
    const Vec3 angles = rotation_angles(al.pose.rotation) * (180 / M_PI);
    json j;
    j["model"] = a.model_path;
    j["format"] = format_name(r.model.format());
    j["units"] = r.model.unit();
    j["unit_in_mm"] = r.model.unit_in_mm();
    j["lengths"] = "mm";
    j["measurement"] = a.points_path;
    j["tip_radius"] = a.tip;
    j["tolerance"] = a.tol_text.empty() ? json(nullptr) : json(a.tol);
    j["setup_uncertainty"] = r.setup_statement.empty() ? json(nullptr) : json(r.setup_statement);
    json aj;
    aj["method"] = al.method;
    aj["rotation"] = json::array();
    for (int i = 0; i < 3; ++i) aj["rotation"].push_back({al.pose.rotation(i, 0), al.pose.rotation(i, 1), al.pose.rotation(i, 2)});
    aj["translation"] = {al.pose.translation.x(), al.pose.translation.y(), al.pose.translation.z()};
    aj["angles_deg"] = {angles.x(), angles.y(), angles.z()};
    aj["rms"] = al.rms;
    aj["points"] = al.method == "none" || al.method == "given" ? json(nullptr) : json(al.points);
    aj["iterations"] = al.iterations;
    if (r.pose_u95) {
        const auto &u = *r.pose_u95;
        aj["u95"] = {{"rotation_deg", {u(0) * 180 / M_PI, u(1) * 180 / M_PI, u(2) * 180 / M_PI}},
                     {"translation", {u(3), u(4), u(5)}}};
    } else {
        aj["u95"] = nullptr;
    }
    aj["runner_up_rms"] = al.runner_up_rms ? json(*al.runner_up_rms) : json(nullptr);
    j["alignment"] = aj;
    json list = json::array();
    for (const Deviation &x : r.d.points) {
        const Face &f = r.model.faces()[x.face];
        list.push_back({{"number", r.in.pts.line[x.index]},
                        {"deviation", x.deviation},
                        {"u95", nullable(x.u95)},
                        {"face", f.id},
                        {"face_type", face_type_name(f.type)},
                        {"verdict", x.verdict ? json(verdict_of(x)) : json(nullptr)}});
    }
    j["points"] = list;
    j["summary"] = {{"count", r.d.points.size()}, {"min", r.s.lo}, {"max", r.s.hi}, {"mean", r.s.mean}, {"rms", r.s.rms},
                    {"pass", r.s.pass}, {"fail", r.s.fail}, {"cannot_decide", r.s.undecided}};
    j["notes"] = r.notes;
    out << j.dump(2) << "\n";
}

void print_text(const Report &r, std::ostream &out) {
    const Args &a = r.a;
    const Alignment &al = r.al;
    const Model &model = r.model;
    const Vec3 angles = rotation_angles(al.pose.rotation) * (180 / M_PI);
    out << "Model " << a.model_path << " (" << format_name(model.format()) << ", " << model.faces().size() << " face"
        << (model.faces().size() == 1 ? "" : "s") << ", file unit " << model.unit()
        << (model.unit_assumed() ? " assumed" : "") << "; lengths in mm)\n";
    out << "Tip radius " << fixed(a.tip) << " mm" << (a.tol_text.empty() ? std::string() : ", tolerance +-" + fixed(a.tol) + " mm") << "\n";
    out << "Alignment " << al.method;
    if (al.method != "none" && al.method != "given")
        out << ": " << al.points << " points, residual RMS " << fixed(al.rms, 5) << " mm, " << al.iterations << " steps";
    if (al.runner_up_rms) out << "; runner-up RMS " << fixed(*al.runner_up_rms, 5) << " mm";
    out << "\n  translation " << fixed(al.pose.translation.x()) << " " << fixed(al.pose.translation.y()) << " "
        << fixed(al.pose.translation.z()) << " mm, angles (x, y, z) " << fixed(angles.x(), 5) << " " << fixed(angles.y(), 5)
        << " " << fixed(angles.z(), 5) << " deg\n";
    if (r.pose_u95) {
        const auto &u = *r.pose_u95;
        out << "  U95: translation " << fixed(u(3)) << " " << fixed(u(4)) << " " << fixed(u(5)) << " mm, rotation "
            << fixed(u(0) * 180 / M_PI, 5) << " " << fixed(u(1) * 180 / M_PI, 5) << " " << fixed(u(2) * 180 / M_PI, 5)
            << " deg\n";
    }
    if (!r.setup_statement.empty()) out << "U95 includes the " << r.setup_statement << "\n";
    for (const std::string &s : r.notes) out << "Note: " << s << "\n";
    out << "\n  line   deviation     U95  face  type       verdict\n";
    for (const Deviation &x : r.d.points) {
        const Face &f = model.faces()[x.face];
        char b[160];
        std::snprintf(b, sizeof b, "%6d %11.4f %7s %5d  %-10s %s\n", r.in.pts.line[x.index], x.deviation,
                      x.u95 >= 0 ? fixed(x.u95).c_str() : "-", f.id, face_type_name(f.type), x.verdict ? verdict_of(x) : "");
        out << b;
    }
    out << "\n" << r.d.points.size() << " points: deviation min " << fixed(r.s.lo) << ", max " << fixed(r.s.hi) << ", mean "
        << fixed(r.s.mean) << ", RMS " << fixed(r.s.rms) << " mm";
    if (!a.tol_text.empty()) out << "; " << r.s.pass << " pass, " << r.s.fail << " fail, " << r.s.undecided << " cannot decide";
    out << "\n";
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    Args a;
    if (const int s = parse_args(args, a, out, err)) return s < 0 ? 0 : s;
    Inputs in;
    if (const int s = read_inputs(a, in, err)) return s;
    const Loaded loaded = load_model(a.model_path);
    if (!loaded.model) {
        err << "kordavex-inspect: " << loaded.error << "\n";
        return 1;
    }
    const Model &model = *loaded.model;
    const Alignment al = align_points(a, model, in);
    if (!al.ok) {
        err << "kordavex-inspect: the alignment failed: " << al.error << "; no deviations\n";
        return 1;
    }
    const SetupShare share = setup_share(a, model, in, al);
    DeviationOptions dopt;
    dopt.tip_radius = a.tip;
    dopt.tolerance = a.tolerance();
    // With the setup's share, the pose's own covariance: the share already
    // holds the alignment's response to the setup.
    const Deviations d = deviations(model, in.pts.xyz, share.known ? share.covs : in.covs, al.pose, al.cov, dopt);
    if (!d.ok) {
        err << "kordavex-inspect: " << a.model_path << ": " << d.error << "\n";
        return 1;
    }
    if (!write_exports(a, model, in, al, d, err)) return 1;

    Report r{a, model, in, al, d, summarise(d), std::nullopt, {}, model.notes()};
    const std::optional<PoseCov> pose_cov = share.known ? share.pose_cov : al.cov;
    if (pose_cov) r.pose_u95 = features::kK95 * pose_cov->diagonal().cwiseMax(0).cwiseSqrt();
    if (share.known) r.setup_statement = in.setup.term.statement();
    if (!share.note.empty()) r.notes.push_back(share.note);
    if (!in.no_uncertainty.empty()) r.notes.push_back("no uncertainties: " + in.no_uncertainty);
    if (in.pts.illegal) r.notes.push_back(std::to_string(in.pts.illegal) + " \"illegal\" line(s) skipped");
    for (const std::string &s : al.notes) r.notes.push_back(s);
    if (a.json) print_json(r, out);
    else print_text(r, out);
    return 0;
}

} // namespace kdx::inspect::cli
