#include "calibration.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include "card.h"
#include "priors.h"
#include "geometry.h"
#include "state.h"

namespace kdx::cal {

namespace {
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}
std::string mm(double v) { return std::isnan(v) ? std::string("   no point") : fmt("%+11.4f", v); }
} // namespace

const char *const kParamNames[kParams] = {"scale 1", "scale 2", "scale 3", "d12", "d23", "d31", "t1", "t2", "t3"};
const char *const kParamUnits[kParams] = {"mm/count", "mm/count", "mm/count", "mm", "mm", "mm", "mm", "mm", "mm"};

Params params_of(const ParameterRecord &r) {
    return {r.scale[0], r.scale[1], r.scale[2], r.d12, r.d23, r.d31, r.t[0], r.t[1], r.t[2]};
}

namespace {

// Serves three fixed counts at card address 0, as the card would.
PortIo counts_bus(const CountTriple &counts) {
    return PortIo{"counts",
                  [](void *ctx, uint16_t port) -> uint8_t {
                      const auto *c = static_cast<const CountTriple *>(ctx);
                      const int ch = port / 4, byte = port % 4;
                      if (ch > 2 || byte == 0) return 0;
                      const uint32_t v = static_cast<uint32_t>(c->c[ch]) & kCountMask;
                      return static_cast<uint8_t>(v >> (8 * (3 - byte)));
                  },
                  [](void *, uint16_t, uint8_t) {}, const_cast<CountTriple *>(&counts)};
}

bool state_of(const Params &p, LibraryState &st) {
    st.CardAddress.store(0);
    for (int c = 0; c < 3; ++c) {
        st.Scale[c] = p[c];
        st.TopCords[c] = p[6 + c];
    }
    try {
        set_base_distances(st, p[3], p[4], p[5]);
    } catch (const MeasurementFailure &) {
        return false;
    }
    return true;
}

bool measure_with(const LibraryState &st, const CountTriple &counts, Vector3 &out) {
    const PortIo io = counts_bus(counts);
    CountTriple read{};
    try {
        measure(st, io, &out, &read);
    } catch (const MeasurementFailure &) {
        return false;
    }
    return std::isfinite(out.v[0]) && std::isfinite(out.v[1]) && std::isfinite(out.v[2]);
}

double distance(const Vector3 &a, const Vector3 &b) {
    return std::hypot(a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]);
}

} // namespace

bool record_with(const ParameterRecord &in_force, const Params &p, ParameterRecord &out) {
    LibraryState st;
    if (!state_of(p, st)) return false;
    out = in_force;
    store_base(st.Base, out);
    for (int c = 0; c < 3; ++c) {
        out.scale[c] = p[c];
        out.t[c] = p[6 + c];
    }
    return true;
}

bool point_from_counts(const Params &p, const CountTriple &counts, Vector3 &out) {
    LibraryState st;
    return state_of(p, st) && measure_with(st, counts, out);
}

bool point_from_record(const ParameterRecord &r, const CountTriple &counts, Vector3 &out) {
    LibraryState st;
    st.CardAddress.store(0);
    st.Base = BaseTriangle{r.d12, r.d23, r.d31, r.p3x, r.p3y, r.p3ySquared};
    for (int c = 0; c < 3; ++c) {
        st.Scale[c] = r.scale[c];
        st.TopCords[c] = r.t[c];
    }
    return measure_with(st, counts, out);
}

bool counts_from_point(const ParameterRecord &r, const Vector3 &p, CountTriple &out, double &off) {
    const double base[3][3] = {{0.0, 0.0, 0.0}, {r.d12, 0.0, 0.0}, {r.p3x, r.p3y, 0.0}};
    off = 0.0;
    for (int c = 0; c < 3; ++c) {
        const double len = std::hypot(p.v[0] - base[c][0], p.v[1] - base[c][1], p.v[2] - base[c][2]);
        const double n = (len - r.t[c]) / r.scale[c];
        if (!std::isfinite(n) || std::fabs(n) > 1.0e9) return false;
        const double whole = std::round(n);
        off = std::max(off, std::fabs(n - whole));
        // The card holds 24 bits; a cord shorter than its top cord reads as
        // a count just below 2^24.
        out.c[c] = static_cast<int32_t>(static_cast<int64_t>(whole) & kCountMask);
    }
    return true;
}

Measurements parse_measurements(std::string_view text) {
    Measurements m;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        const bool last = eol == std::string_view::npos;
        if (last) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t b = 0, e = line.size();
        while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
        while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        line = line.substr(b, e - b);
        if (line.empty()) {
            // Only a final newline may leave an empty line behind.
            if (pos >= text.size()) break;
            m.error = "line " + std::to_string(line_no) + " is empty; every line must be a point or 'illegal'";
            return m;
        }
        MeasuredLine ml;
        ml.line = line_no;
        if (line == "illegal") {
            ml.illegal = true;
            m.lines.push_back(ml);
            continue;
        }
        const char *p = line.data();
        const char *end = line.data() + line.size();
        for (int i = 0; i < 3; ++i) {
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            const auto r = std::from_chars(p, end, ml.p.v[i]);
            if (r.ec != std::errc() || !std::isfinite(ml.p.v[i]) ||
                (r.ptr < end && *r.ptr != ' ' && *r.ptr != '\t')) {
                m.error = "line " + std::to_string(line_no) + " is neither three numbers 'X Y Z' nor 'illegal': '" +
                          std::string(line.substr(0, 60)) + "'";
                return m;
            }
            p = r.ptr;
        }
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p != end) {
            m.error = "line " + std::to_string(line_no) + " has more than three numbers";
            return m;
        }
        m.lines.push_back(ml);
    }
    return m;
}

PoseSet make_poses(const Measurements &m, const ParameterRecord &r) {
    PoseSet ps;
    if (m.lines.empty()) {
        ps.error = "the measurement file holds no measurements";
        return ps;
    }
    if (m.lines.size() % 2 != 0) {
        ps.error = "the measurement file holds " + std::to_string(m.lines.size()) +
                   " lines, an odd number: every pose needs two, one at each end of the bar";
        return ps;
    }
    for (std::size_t i = 0; i < m.lines.size(); i += 2) {
        const MeasuredLine &a = m.lines[i], &b = m.lines[i + 1];
        const int pose_no = static_cast<int>(i / 2) + 1;
        if (a.illegal || b.illegal) {
            ps.dropped.push_back("pose " + std::to_string(pose_no) + " (lines " + std::to_string(a.line) + " and " +
                                 std::to_string(b.line) + "): 'illegal' at " +
                                 (a.illegal && b.illegal ? "both ends" : (a.illegal ? "the first end" : "the second end")));
            continue;
        }
        Pose pose;
        pose.first_line = a.line;
        for (const MeasuredLine *l : {&a, &b}) {
            double off = 0;
            CountTriple &c = l == &a ? pose.a : pose.b;
            if (!counts_from_point(r, l->p, c, off) || off > 0.01) {
                ps.error = "line " + std::to_string(l->line) +
                           ": the point does not come from whole encoder counts under the given parameters" +
                           " (off by " + fmt("%.3g", off) +
                           " count); give the kordavex.cfg that was in force when the points were measured";
                return ps;
            }
        }
        ps.poses.push_back(pose);
    }
    return ps;
}

namespace {

// Solver variables, in mm, so that the Jacobian's columns are comparable:
// a scale moves by 1 mm per metre of cord per unit, a length by 1 mm.
Params to_params(const Params &start, const Eigen::VectorXd &x) {
    Params p = start;
    for (int c = 0; c < 3; ++c) p[c] = start[c] * (1.0 + x[c] / 1000.0);
    for (int k = 3; k < kParams; ++k) p[k] = start[k] + x[k];
    return p;
}
// Parameter units per solver unit.
double unit_of(const Params &start, int k) { return k < 3 ? start[k] / 1000.0 : 1.0; }

// A pose whose point cannot be computed counts as this many mm off.
constexpr double kNoPointResidual = 1.0e3;

struct BarResiduals {
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;

    const Params &start;
    const std::vector<Pose> &poses;
    double bar;
    const std::vector<double> &weight; // 1 / expected noise of each pose's length
    const Priors *priors;              // the setup's readings as further rows, or none

    int inputs() const { return kParams; }
    int values() const { return static_cast<int>(poses.size()) + (priors ? kPriorRows : 0); }

    void residuals(const Eigen::VectorXd &x, Eigen::VectorXd &f) const {
        f.resize(values());
        LibraryState st;
        const bool ok = state_of(to_params(start, x), st);
        for (std::size_t i = 0; i < poses.size(); ++i) {
            Vector3 a{}, b{};
            if (ok && measure_with(st, poses[i].a, a) && measure_with(st, poses[i].b, b))
                f[static_cast<Eigen::Index>(i)] = (distance(a, b) - bar) * weight[i];
            else
                f[static_cast<Eigen::Index>(i)] = kNoPointResidual * weight[i];
        }
        if (priors) {
            const auto pf = prior_residuals(*priors, to_params(start, x));
            for (int k = 0; k < kPriorRows; ++k) f[static_cast<Eigen::Index>(poses.size()) + k] = pf[k];
        }
    }
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &f) const {
        residuals(x, f);
        return 0;
    }
    // Central differences over the library's own geometry.
    int df(const Eigen::VectorXd &x, Eigen::MatrixXd &j) const {
        constexpr double h = 1.0e-4;
        j.resize(values(), kParams);
        Eigen::VectorXd xp = x, fp, fm;
        for (int k = 0; k < kParams; ++k) {
            xp[k] = x[k] + h;
            residuals(xp, fp);
            xp[k] = x[k] - h;
            residuals(xp, fm);
            xp[k] = x[k];
            j.col(k) = (fp - fm) / (2.0 * h);
        }
        return 0;
    }
};

// How much a pose's measured length scatters from count rounding alone
// (+-1/2 count on each of its six readings, variance 1/12 count^2): poses
// where the geometry magnifies the rounding count for less.
std::vector<double> length_noise(const Params &p, const std::vector<Pose> &poses) {
    std::vector<double> out;
    LibraryState st;
    const bool ok = state_of(p, st);
    for (const Pose &pose : poses) {
        Vector3 a{}, b{};
        double var = 0;
        if (ok && measure_with(st, pose.a, a) && measure_with(st, pose.b, b)) {
            const double len = distance(a, b);
            for (int end = 0; end < 2; ++end)
                for (int c = 0; c < 3; ++c) {
                    // One count more on this reading, as a scale change of this end alone.
                    const CountTriple &n = end == 0 ? pose.a : pose.b;
                    if (n.c[c] == 0) continue;
                    LibraryState moved;
                    Params q = p;
                    q[c] = p[c] * (1.0 + 1.0 / static_cast<double>(n.c[c]));
                    Vector3 m{};
                    if (!state_of(q, moved) || !measure_with(moved, n, m)) continue;
                    const double dl = distance(end == 0 ? m : a, end == 0 ? b : m) - len;
                    var += dl * dl / 12.0;
                }
        }
        out.push_back(var > 0 ? std::sqrt(var) : 1.0);
    }
    return out;
}

std::vector<double> bar_errors(const Params &p, const std::vector<Pose> &poses, double bar) {
    std::vector<double> e;
    LibraryState st;
    const bool ok = state_of(p, st);
    for (const Pose &pose : poses) {
        Vector3 a{}, b{};
        if (ok && measure_with(st, pose.a, a) && measure_with(st, pose.b, b))
            e.push_back(distance(a, b) - bar);
        else
            e.push_back(std::numeric_limits<double>::quiet_NaN());
    }
    return e;
}

void summarise(const std::vector<double> &e, double &rms, double &max) {
    double sum = 0;
    int n = 0;
    max = 0;
    for (double v : e) {
        if (std::isnan(v)) {
            max = std::numeric_limits<double>::infinity();
            continue;
        }
        sum += v * v;
        ++n;
        max = std::max(max, std::fabs(v));
    }
    rms = n > 0 ? std::sqrt(sum / n) : 0.0;
}

const char *lm_status(int s) {
    using namespace Eigen::LevenbergMarquardtSpace;
    switch (s) {
    case RelativeReductionTooSmall:
    case RelativeErrorTooSmall:
    case RelativeErrorAndReductionTooSmall:
    case CosinusTooSmall: return "converged";
    case TooManyFunctionEvaluation: return "stopped after too many iterations";
    case FtolTooSmall:
    case XtolTooSmall:
    case GtolTooSmall: return "converged to machine precision";
    default: return "could not start";
    }
}

} // namespace

Fit calibrate(const Params &start, const std::vector<Pose> &poses, double bar_length, const Priors *priors) {
    Fit f;
    f.before = start;
    f.after = start;
    f.err_before = bar_errors(start, poses, bar_length);
    summarise(f.err_before, f.rms_before, f.max_before);
    if (poses.empty()) return f;

    // Each length weighted by its own rounding noise, so that the squared
    // residuals sum to about their number when rounding explains them.
    const std::vector<double> noise = length_noise(start, poses);
    std::vector<double> weight;
    for (double v : noise) weight.push_back(1.0 / v);
    f.priors_used = priors != nullptr;
    const BarResiduals fn{start, poses, bar_length, weight, priors};
    Eigen::VectorXd x = Eigen::VectorXd::Zero(kParams);

    // Whether the poses determine the parameters is a property of the
    // Jacobian at the start already; a degenerate set is not solved.
    auto analyse = [&](const Eigen::VectorXd &at) {
        Eigen::MatrixXd j;
        fn.df(at, j);
        // Columns scaled to unit length so that the condition measures the
        // poses (without the priors), not the units.
        Eigen::MatrixXd js = j.topRows(static_cast<Eigen::Index>(poses.size()));
        Eigen::VectorXd norms = js.colwise().norm().transpose();
        for (int k = 0; k < kParams; ++k)
            if (norms[k] > 0) js.col(k) /= norms[k];
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(js, Eigen::ComputeFullV);
        const Eigen::VectorXd s = svd.singularValues();
        f.rank = 0;
        for (int k = 0; k < s.size(); ++k) {
            f.singular[k] = s[k];
            if (s[k] > s[0] * 1.0e-9) ++f.rank;
        }
        const double smin = s.size() == kParams ? s[kParams - 1] : 0.0;
        f.condition = smin > 0 ? s[0] / smin : std::numeric_limits<double>::infinity();
        f.degenerate = f.rank < kParams || !(f.condition <= kMaxCondition);
        const Eigen::VectorXd v = svd.matrixV().col(kParams - 1);
        int big = 0;
        for (int k = 0; k < kParams; ++k) {
            f.weak_direction[k] = v[k];
            if (std::fabs(v[k]) > std::fabs(v[big])) big = k;
        }
        // One parameter stands out when it carries most of the weak direction.
        f.weakest = std::fabs(v[big]) > 0.7 ? big : -1;
        if (f.weakest < 0 && f.degenerate) f.weakest = big;
        return j;
    };

    analyse(x);
    if (f.degenerate || static_cast<int>(poses.size()) < kParams) {
        f.solver_message = "not solved";
        f.err_after = f.err_before;
        f.rms_after = f.rms_before;
        f.max_after = f.max_before;
        return f;
    }

    BarResiduals functor = fn;
    Eigen::LevenbergMarquardt<BarResiduals> lm(functor);
    lm.parameters.ftol = 1.0e-14;
    lm.parameters.xtol = 1.0e-14;
    lm.parameters.maxfev = 400;
    const int status = lm.minimize(x);
    f.iterations = static_cast<int>(lm.iter);
    f.solver_message = lm_status(status);
    f.after = to_params(start, x);
    f.err_after = bar_errors(f.after, poses, bar_length);
    summarise(f.err_after, f.rms_after, f.max_after);

    const Eigen::MatrixXd j = analyse(x);
    using namespace Eigen::LevenbergMarquardtSpace;
    f.solved = status != ImproperInputParameters && status != TooManyFunctionEvaluation && status != NotStarted &&
               std::isfinite(f.max_after) && !f.degenerate;

    const int m = static_cast<int>(poses.size()) + (priors ? kPriorRows : 0);
    if (m > kParams && !f.degenerate) {
        Eigen::VectorXd r;
        fn.residuals(x, r);
        f.variance_factor = r.squaredNorm() / (m - kParams);
        // Residuals beyond the noise model widen the deviations; smaller
        // ones are luck, not precision.
        const double var = std::max(1.0, f.variance_factor);
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(j, Eigen::ComputeFullV);
        const Eigen::VectorXd s = svd.singularValues();
        const Eigen::MatrixXd &v = svd.matrixV();
        for (int k = 0; k < kParams; ++k)
            for (int l = 0; l < kParams; ++l) {
                double acc = 0;
                for (int i = 0; i < kParams; ++i)
                    if (s[i] > 0) acc += v(k, i) * v(l, i) / (s[i] * s[i]);
                f.covariance[k * kParams + l] = var * acc;
            }
        for (int k = 0; k < kParams; ++k)
            f.sigma[k] = std::sqrt(f.covariance[k * kParams + k]) * unit_of(start, k);
        f.sigma_known = true;
    }
    return f;
}


std::string degeneracy_advice(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &r) {
    if (!f.degenerate && static_cast<int>(poses.size()) >= kParams) return {};
    std::ostringstream o;
    if (static_cast<int>(poses.size()) < kParams) {
        o << "Only " << poses.size() << " usable poses for " << kParams
          << " parameters: measure the bar in at least " << kParams
          << " poses (15 or more, spread over the working volume, are better).\n";
        return o.str();
    }
    // Where the ends lie: one plane, one height, one bar direction?
    std::vector<Vector3> ends;
    std::vector<Vector3> dirs;
    for (const Pose &p : poses) {
        Vector3 a{}, b{};
        if (!point_from_record(r, p.a, a) || !point_from_record(r, p.b, b)) continue;
        ends.push_back(a);
        ends.push_back(b);
        const double len = distance(a, b);
        if (len > 0) dirs.push_back(Vector3{{(b.v[0] - a.v[0]) / len, (b.v[1] - a.v[1]) / len, (b.v[2] - a.v[2]) / len}});
    }
    double zmin = INFINITY, zmax = -INFINITY, maxtilt = 0;
    for (const Vector3 &e : ends) {
        zmin = std::min(zmin, e.v[2]);
        zmax = std::max(zmax, e.v[2]);
    }
    for (const Vector3 &d : dirs) maxtilt = std::max(maxtilt, std::fabs(d.v[2]));
    double flat = INFINITY;
    if (ends.size() >= 3) {
        Eigen::MatrixXd pts(static_cast<Eigen::Index>(ends.size()), 3);
        for (std::size_t i = 0; i < ends.size(); ++i)
            for (int k = 0; k < 3; ++k) pts(static_cast<Eigen::Index>(i), k) = ends[i].v[k];
        const Eigen::RowVector3d mean = pts.colwise().mean();
        pts.rowwise() -= mean;
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(pts);
        flat = svd.singularValues()[2] / std::sqrt(static_cast<double>(ends.size()));
    }
    o << "The poses do not determine all nine parameters";
    if (f.weakest >= 0) o << " (weakest: " << kParamNames[f.weakest] << ")";
    o << ".\n";
    bool said = false;
    if (flat < 20.0) {
        o << "All bar ends lie in one plane (within " << fmt("%.1f", flat)
          << " mm): add poses above and below that plane, at other heights and with the bar slanted.\n";
        said = true;
    } else if (zmax - zmin < 200.0) {
        o << "All bar ends are at one height (" << fmt("%.0f to %.0f", zmin, zmax)
          << " mm): add poses higher and lower.\n";
        said = true;
    }
    if (maxtilt < 0.3) {
        o << "The bar lies flat in every pose: add poses with the bar upright or slanted.\n";
        said = true;
    }
    if (!said)
        o << "Add poses in other parts of the volume: near each base and far from it, high and low, and with the bar "
             "pointing in other directions.\n";
    return o.str();
}

std::string report(const Fit &f, const std::vector<Pose> &poses, double bar_length) {
    std::ostringstream o;
    o << fmt("Bar length %.4f mm, %zu poses.\n\n", bar_length, poses.size());
    o << "Bar-length error of each pose (measured length minus bar length, mm):\n";
    o << "  pose  lines        before        after\n";
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const double after = i < f.err_after.size() ? f.err_after[i] : NAN;
        o << fmt("  %4zu  %5d-%-5d %s  %s\n", i + 1, poses[i].first_line, poses[i].first_line + 1,
                 mm(f.err_before[i]).c_str(), f.solved ? mm(after).c_str() : "          -");
    }
    o << fmt("  RMS               %11.4f  %s\n", f.rms_before, f.solved ? fmt("%11.4f", f.rms_after).c_str() : "          -");
    o << fmt("  max               %11.4f  %s\n\n", f.max_before, f.solved ? fmt("%11.4f", f.max_after).c_str() : "          -");
    if (f.solved) {
        o << "Parameters:\n";
        o << fmt("  %-10s %19s  %19s  %17s  %s\n", "parameter", "in force", "refined", "change", "std. dev.");
        for (int k = 0; k < kParams; ++k) {
            const bool scale = k < 3;
            const char *f1 = scale ? "  %-10s %19.12f  %19.12f  %+17.12f  %s %s\n" : "  %-10s %19.6f  %19.6f  %+17.6f  %s %s\n";
            const std::string sd = f.sigma_known ? fmt(scale ? "%.3g" : "%.4f", f.sigma[k]) : std::string("unknown");
            o << fmt(f1, kParamNames[k], f.before[k], f.after[k], f.after[k] - f.before[k], sd.c_str(),
                     kParamUnits[k]);
        }
        o << fmt("  solver: Levenberg-Marquardt, %s after %d iterations\n", f.solver_message.c_str(), f.iterations);
        if (!f.sigma_known) o << "  (as many poses as parameters: no redundancy, so no standard deviations)\n";
        o << "\n";
    }
    o << fmt("Jacobian: rank %d of %d, condition %.3g", f.rank, kParams, f.condition);
    if (f.degenerate)
        o << " -- the poses do not determine all parameters";
    else
        o << " -- all nine parameters determined";
    o << ".\n";
    if (f.weakest >= 0) o << fmt("Weakest parameter: %s.\n", kParamNames[f.weakest]);
    return o.str();
}

bool read_regular_file(const std::string &path, std::size_t limit, std::string &out, std::string &error) {
    // No symlink, and a FIFO or device must not hang or feed the tool.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno == ELOOP ? path + " is a symbolic link; give the file itself"
                               : path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            error = path + " is too large (more than " + std::to_string(limit) + " bytes)";
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool read_record(const std::string &path, ParameterRecord &out, std::string &error) {
    std::string data;
    if (!read_regular_file(path, 4096, data, error)) return false;
    RecordBytes bytes{};
    const std::size_t n = decode_record(reinterpret_cast<const uint8_t *>(data.data()), data.size(), bytes);
    if (n < kRecordSize) {
        error = path + " is cut short: " + std::to_string(n) + " of " + std::to_string(kRecordSize) +
                " record bytes; it is not a complete parameter file";
        return false;
    }
    out = unpack_record(bytes);
    const Params p = params_of(out);
    for (int k = 0; k < kParams; ++k)
        if (!std::isfinite(p[k]) || (k < 6 && !(p[k] > 0))) {
            error = path + ": " + kParamNames[k] + " is " + fmt("%g", p[k]) +
                    "; this is not the parameter file of a completed setup";
            return false;
        }
    if (!std::isfinite(out.p3x) || !(out.p3y > 0) || !std::isfinite(out.p3ySquared)) {
        error = path + ": the base triangle is not valid; this is not the parameter file of a completed setup";
        return false;
    }
    return true;
}

namespace {

// Writes `data` to a new file beside `target` and fsyncs it; returns its name.
bool write_temporary(const std::string &target, const std::vector<uint8_t> &data, std::string &tmp,
                     std::string &error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = "cannot create " + tmp + ": " + std::strerror(errno);
            return false;
        }
        bool ok = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
        const int saved = errno;
        ok = (::close(fd) == 0) && ok;
        if (!ok) {
            error = "cannot write " + tmp + ": " + std::strerror(saved);
            ::unlink(tmp.c_str());
            return false;
        }
        return true;
    }
    error = "cannot create a temporary file beside " + target;
    return false;
}

void sync_folder(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool write_record(const std::string &path, const ParameterRecord &r, std::string &error) {
    // The file in force must be a plain file; its exact bytes become the backup.
    std::string old;
    if (!read_regular_file(path, 4096, old, error)) return false;
    const std::string bak = path + ".bak";
    struct stat sb {};
    if (::lstat(bak.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        error = bak + " exists and is not a regular file; move it away first";
        return false;
    }
    std::string tmp_bak, tmp_new;
    if (!write_temporary(bak, std::vector<uint8_t>(old.begin(), old.end()), tmp_bak, error)) return false;
    if (!write_temporary(path, encode_record(pack_record(r)), tmp_new, error)) {
        ::unlink(tmp_bak.c_str());
        return false;
    }
    if (std::rename(tmp_bak.c_str(), bak.c_str()) != 0) {
        error = "cannot keep the previous file as " + bak + ": " + std::strerror(errno);
        ::unlink(tmp_bak.c_str());
        ::unlink(tmp_new.c_str());
        return false;
    }
    // Still the plain file we read?  Renaming over a symlink planted in the
    // meantime would replace the link, not follow it, but refuse anyway.
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        error = path + " changed into something other than a regular file while writing; nothing replaced";
        ::unlink(tmp_new.c_str());
        return false;
    }
    if (std::rename(tmp_new.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp_new.c_str());
        return false;
    }
    sync_folder(path);
    return true;
}

} // namespace kdx::cal
