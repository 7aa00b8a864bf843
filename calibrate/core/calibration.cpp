/*
 * Fits the nine setup parameters to poses of a bar of known length and puts the result into words.
 * parse_measurements and make_poses turn measured points back into encoder counts, using the
 * record that was in force; calibrate then varies the parameters until the lengths computed from
 * those counts agree with the bar, and report and degeneracy_advice describe the Fit. BarResiduals
 * is shared by calibrate, best_bar and bar_jacobian, so a change to its rows or units reaches all
 * three. The solver works in offsets from the start parameters, and Fit::covariance stays in those
 * units while Fit::sigma is in parameter units.
 */
#include "calibration.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include "kdxseam/files.h"
#include "priors.h"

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

// The card's counters hold 24 bits.
constexpr int64_t kCountMask24 = 0xFFFFFF;

namespace {

// The geometry the library would hold after a setup with these parameters:
// the derived triangle from the library's own base_from_distances.
bool geometry_from(const Params &p, Geometry &g) {
    // The order of Params used throughout: scales at 0 to 2, base distances at 3 to 5, top cords
    // at 6 to 8.
    for (int c = 0; c < 3; ++c) {
        g.scale[c] = p[c];
        g.top[c] = p[6 + c];
    }
    return base_from_distances(p[3], p[4], p[5], g.base) == 0;
}

// The library's own trilateration; false where it would write "illegal".
bool point_with(const Geometry &g, const CountTriple &counts, Vector3 &out) {
    return trilaterate(g, counts, &out) == 0 && std::isfinite(out.v[0]) && std::isfinite(out.v[1]) &&
           std::isfinite(out.v[2]);
}

double distance(const Vector3 &a, const Vector3 &b) {
    return std::hypot(a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]);
}

} // namespace

bool record_with(const ParameterRecord &in_force, const Params &p, ParameterRecord &out) {
    Geometry g;
    if (!geometry_from(p, g)) return false;
    // Starts from the record in force so that fields outside the nine parameters carry over; out
    // is untouched when the distances are refused.
    out = in_force;
    store_base(g.base, out);
    for (int c = 0; c < 3; ++c) {
        out.scale[c] = p[c];
        out.t[c] = p[6 + c];
    }
    return true;
}

bool point_from_counts(const Params &p, const CountTriple &counts, Vector3 &out) {
    Geometry g;
    return geometry_from(p, g) && point_with(g, counts, out);
}

bool point_from_record(const ParameterRecord &r, const CountTriple &counts, Vector3 &out) {
    return point_with(geometry_of(r), counts, out);
}

// Inverts the trilateration: the distance from the point to a base, less the top cord, divided by
// the scale. With a length of 450 mm, a top cord of 200 and a scale of 0.05 the count is 5000. off
// receives the largest distance of a count from a whole number, at most 0.5.
bool counts_from_point(const ParameterRecord &r, const Vector3 &p, CountTriple &out, double &off) {
    const double base[3][3] = {{0.0, 0.0, 0.0}, {r.d12, 0.0, 0.0}, {r.p3x, r.p3y, 0.0}};
    off = 0.0;
    for (int c = 0; c < 3; ++c) {
        const double len = std::hypot(p.v[0] - base[c][0], p.v[1] - base[c][1], p.v[2] - base[c][2]);
        const double n = (len - r.t[c]) / r.scale[c];
        // Catches a zero scale and keeps the conversion to an integer below within range. A count
        // of -3 passes and is stored as 16777213 by the mask.
        if (!std::isfinite(n) || std::fabs(n) > 1.0e9) return false;
        const double whole = std::round(n);
        off = std::max(off, std::fabs(n - whole));
        // The card holds 24 bits; a cord shorter than its top cord reads as
        // a count just below 2^24.
        out.c[c] = static_cast<int32_t>(static_cast<int64_t>(whole) & kCountMask24);
    }
    return true;
}

Measurements parse_measurements(std::string_view text) {
    Measurements m;
    for (const NumberedLine &l : read_point_lines(text)) {
        const std::string n = std::to_string(l.number);
        switch (l.line.kind) {
        case LineKind::Bad:
            m.error = l.line.why == "empty line"
                          ? "line " + n + " is empty; every line must be a point or 'illegal'"
                          : "line " + n + " is neither three numbers 'X Y Z' nor 'illegal' (" + l.line.why + ")";
            return m;
        // An 'illegal' line keeps its place in the list, since make_poses pairs lines by position;
        // leaving it out would join ends of different poses.
        case LineKind::Illegal: m.lines.push_back({l.number, true, {}}); break;
        case LineKind::Point: m.lines.push_back({l.number, false, l.line.p}); break;
        }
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
        // The entries at 4 and 5 form pose 3. Dropped pairs use up a number too, so first_line
        // rather than the index in ps.poses leads back to the file.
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
            // Points from the right record give nearly whole counts. With unrelated parameters a
            // count falls within 0.01 of a whole number about 2 times in 100, so all three of a
            // line do so about 8 times in a million.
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
    // x holds offsets, so x = 0 is the start itself. An offset of 2 turns a scale of 0.05 into
    // 0.0501, and a distance of 1000 into 1002.
    Params p = start;
    for (int c = 0; c < 3; ++c) p[c] = start[c] * (1.0 + x[c] / 1000.0);
    for (int k = 3; k < kParams; ++k) p[k] = start[k] + x[k];
    return p;
}
// Parameter units per solver unit.
double unit_of(const Params &start, int k) { return k < 3 ? start[k] / 1000.0 : 1.0; }

// A pose whose point cannot be computed counts as this many mm off.
constexpr double kNoPointResidual = 1.0e3;

// The functor Eigen's Levenberg-Marquardt solver calls, with the member names it expects. Rows are
// the poses in order, then the prior rows; calibrate relies on that order when it takes the top
// rows or addresses a prior row. start, poses and weight are references and must outlive the
// object.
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
    bool free_bar = false;             // a tenth unknown: the bar's length, mm from `bar`

    int inputs() const { return kParams + (free_bar ? 1 : 0); }
    int values() const { return static_cast<int>(poses.size()) + (priors ? kPriorRows : 0); }

    // One geometry serves all poses of an evaluation. A row is the length error times its weight:
    // 1000.2 mm against a bar of 1000 with a noise of 0.02 gives 10.
    void residuals(const Eigen::VectorXd &x, Eigen::VectorXd &f) const {
        f.resize(values());
        Geometry g;
        const bool ok = geometry_from(to_params(start, x), g);
        const double length = bar + (free_bar ? x[kParams] : 0.0);
        for (std::size_t i = 0; i < poses.size(); ++i) {
            // A pose without a point gets a large finite value instead of NaN, so a trial step
            // into impossible geometry looks worse to the solver and can be rejected.
            Vector3 a{}, b{};
            if (ok && point_with(g, poses[i].a, a) && point_with(g, poses[i].b, b))
                f[static_cast<Eigen::Index>(i)] = (distance(a, b) - length) * weight[i];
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
        // The step is in solver units: 0.0001 mm for a length, a ten-millionth of itself for a
        // scale. A larger one adds curvature error, a much smaller one rounding error.
        constexpr double h = 1.0e-4;
        j.resize(values(), inputs());
        Eigen::VectorXd xp = x, fp, fm;
        for (int k = 0; k < inputs(); ++k) {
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
    Geometry g;
    const bool ok = geometry_from(p, g);
    for (const Pose &pose : poses) {
        Vector3 a{}, b{};
        double var = 0;
        if (ok && point_with(g, pose.a, a) && point_with(g, pose.b, b)) {
            const double len = distance(a, b);
            for (int end = 0; end < 2; ++end)
                for (int c = 0; c < 3; ++c) {
                    // One count more on this reading, as a scale change of this end alone.
                    const CountTriple &n = end == 0 ? pose.a : pose.b;
                    // The scale change below cannot lengthen a cord that reads zero, so such a
                    // reading adds nothing.
                    if (n.c[c] == 0) continue;
                    Geometry moved;
                    Params q = p;
                    // Scaling by 1 + 1/n lengthens the cord by one count: 5000 counts at 0.05 go
                    // from 250 to 250.05 mm, because 0.05001 x 5000 = 250.05.
                    q[c] = p[c] * (1.0 + 1.0 / static_cast<double>(n.c[c]));
                    Vector3 m{};
                    if (!geometry_from(q, moved) || !point_with(moved, n, m)) continue;
                    const double dl = distance(end == 0 ? m : a, end == 0 ? b : m) - len;
                    var += dl * dl / 12.0;
                }
        }
        // Without a usable variance the noise is taken as 1 mm, which keeps the inverse used as a
        // weight finite.
        out.push_back(var > 0 ? std::sqrt(var) : 1.0);
    }
    return out;
}

std::vector<double> bar_errors(const Params &p, const std::vector<Pose> &poses, double bar) {
    std::vector<double> e;
    Geometry g;
    const bool ok = geometry_from(p, g);
    for (const Pose &pose : poses) {
        Vector3 a{}, b{};
        if (ok && point_with(g, pose.a, a) && point_with(g, pose.b, b))
            e.push_back(distance(a, b) - bar);
        else
            e.push_back(std::numeric_limits<double>::quiet_NaN());
    }
    return e;
}

// A NaN stays out of the RMS but makes max infinite; calibrate tests max_after for being finite
// and so does not call a fit with a lost pose solved.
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

// Differentiates at p itself, since x is zero, with weights of 1, and divides by the unit to get
// mm per parameter unit. bar_length cancels in the differences and has no influence on the rows.
std::vector<Params> bar_jacobian(const Params &p, const std::vector<Pose> &poses, double bar_length) {
    const std::vector<double> unweighted(poses.size(), 1.0);
    const BarResiduals fn{p, poses, bar_length, unweighted, nullptr};
    Eigen::MatrixXd j;
    fn.df(Eigen::VectorXd::Zero(kParams), j);
    std::vector<Params> rows(poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i)
        for (int k = 0; k < kParams; ++k) rows[i][k] = j(static_cast<Eigen::Index>(i), k) / unit_of(p, k);
    return rows;
}

// Checks the poses at the start parameters, solves, then repeats the check at the solution before
// working out the deviations. after equals start until the solver has run, so an early return
// hands back unchanged parameters.
Fit calibrate(const Params &start, const std::vector<Pose> &poses, double bar_length, const Priors *priors,
              double bar_u95) {
    Fit f;
    f.bar_u95 = bar_u95 > 0 ? bar_u95 : 0.0;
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
        // Records rank, condition and weakest parameter in f from the pose rows, overwriting an
        // earlier call, but returns the unscaled Jacobian with the prior rows, which the
        // covariance needs.
        Eigen::MatrixXd j;
        fn.df(at, j);
        // Columns scaled to unit length so that the condition measures the
        // poses (without the priors), not the units.
        Eigen::MatrixXd js = j.topRows(static_cast<Eigen::Index>(poses.size()));
        Eigen::VectorXd norms = js.colwise().norm().transpose();
        // A zero column is left alone, as dividing would give NaN; it then yields a zero singular
        // value and a degenerate verdict.
        for (int k = 0; k < kParams; ++k)
            if (norms[k] > 0) js.col(k) /= norms[k];
        // The full V is needed because with fewer than nine poses a thin one would lack the last
        // column read below.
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
        // The right singular vector of the smallest singular value: moving the scaled parameters
        // along it changes the lengths least.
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
    // Priors do not rescue a poor set: even with their rows present, at least nine poses that
    // determine the parameters by themselves are required.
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

    // Must run at the solution before the deviations: it refreshes degenerate, which decides
    // solved and the branch below, and supplies the j used for the covariance.
    const Eigen::MatrixXd j = analyse(x);
    using namespace Eigen::LevenbergMarquardtSpace;
    f.solved = status != ImproperInputParameters && status != TooManyFunctionEvaluation && status != NotStarted &&
               std::isfinite(f.max_after) && !f.degenerate;

    const int m = static_cast<int>(poses.size()) + (priors ? kPriorRows : 0);
    // Deviations need more rows than parameters: nine poses without priors leave 9 - 9 = 0 degrees
    // of freedom, fifteen leave 6.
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
        Eigen::MatrixXd pinv = Eigen::MatrixXd::Zero(kParams, kParams); // (J^T J)^-1
        // Builds V S^-2 V^T from the singular values of J, which avoids forming J^T J and squaring
        // its condition; zero singular values are left out.
        for (int i = 0; i < kParams; ++i)
            if (s[i] > 0) pinv += v.col(i) * v.col(i).transpose() / (s[i] * s[i]);
        // The bar's own uncertainty moves every pose's length alike (and the
        // setup's bar pulls too when they were made with the same bar): the
        // parameters follow it by dx/dL = -(J^T J)^-1 J^T dr/dL.
        Eigen::VectorXd dx_dbar = Eigen::VectorXd::Zero(kParams);
        if (f.bar_u95 > 0) {
            Eigen::VectorXd dr = Eigen::VectorXd::Zero(m);
            // The residual is (length - L) times the weight, so its derivative by L is minus the
            // weight.
            for (std::size_t i = 0; i < poses.size(); ++i) dr[static_cast<Eigen::Index>(i)] = -weight[i];
            // Nominal lengths equal to one part in 1e9, or 0.000001 mm in 1000, are taken as the
            // same bar. The first three prior rows must be the bar pulls, one per cord.
            if (priors && std::fabs(priors->bar - bar_length) <= 1e-9 * bar_length)
                for (int c = 0; c < 3; ++c)
                    dr[static_cast<Eigen::Index>(poses.size()) + c] = -1.0 / priors->sigma_bar[c];
            dx_dbar = -pinv * (j.transpose() * dr);
        }
        // The 95 % figure is taken as two standard deviations: 0.02 mm gives 0.01.
        const double u_bar = f.bar_u95 / 2.0;
        for (int k = 0; k < kParams; ++k) f.bar_shift[k] = dx_dbar[k] * u_bar;
        // The bar's part is an outer product because one error shifts all parameters together; it
        // is not widened by var, since scatter between poses says nothing about a common length
        // error.
        for (int k = 0; k < kParams; ++k)
            for (int l = 0; l < kParams; ++l)
                f.covariance[k * kParams + l] = var * pinv(k, l) + dx_dbar[k] * dx_dbar[l] * u_bar * u_bar;
        for (int k = 0; k < kParams; ++k)
            f.sigma[k] = std::sqrt(f.covariance[k * kParams + k]) * unit_of(start, k);
        f.sigma_known = true;
    }
    return f;
}


BarFit best_bar(const Params &start, const std::vector<Pose> &poses, double bar_length, const Priors *priors) {
    BarFit out;
    const int m = static_cast<int>(poses.size()) + (priors ? kPriorRows : 0);
    // There are ten unknowns here, so at least eleven rows are needed besides the nine poses;
    // otherwise out goes back as it was built.
    if (static_cast<int>(poses.size()) < kParams || m <= kParams + 1) return out;
    const std::vector<double> noise = length_noise(start, poses);
    std::vector<double> weight;
    for (double v : noise) weight.push_back(1.0 / v);
    BarResiduals fn{start, poses, bar_length, weight, priors, true};
    Eigen::LevenbergMarquardt<BarResiduals> lm(fn);
    lm.parameters.ftol = 1.0e-14;
    lm.parameters.xtol = 1.0e-14;
    lm.parameters.maxfev = 400;
    Eigen::VectorXd x = Eigen::VectorXd::Zero(kParams + 1);
    const int status = lm.minimize(x);
    using namespace Eigen::LevenbergMarquardtSpace;
    // Unlike in calibrate, a run stopped after too many evaluations is still used, as long as x is
    // finite.
    if (status == ImproperInputParameters || status == NotStarted || !x.allFinite()) return out;
    Eigen::VectorXd r;
    fn.residuals(x, r);
    out.ok = true;
    out.bar = bar_length + x[kParams];
    out.variance_factor = r.squaredNorm() / (m - kParams - 1);
    return out;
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
        // The smallest singular value of the centred ends over the root of their number is the RMS
        // distance from the best plane: widely spread ends, half 15 mm above it and half 15 mm
        // below, give about 15 and count as one plane under the limit of 20.
        flat = svd.singularValues()[2] / std::sqrt(static_cast<double>(ends.size()));
    }
    o << "The poses do not determine all nine parameters";
    if (f.weakest >= 0) o << " (weakest: " << kParamNames[f.weakest] << ")";
    o << ".\n";
    bool said = false;
    // The plane test comes first because ends at one height also lie in one plane; fewer than
    // three ends leave flat infinite and skip it.
    if (flat < 20.0) {
        o << "All bar ends lie in one plane (within " << fmt("%.1f", flat)
          << " mm): add poses above and below that plane, at other heights and with the bar slanted.\n";
        said = true;
    } else if (zmax - zmin < 200.0) {
        o << "All bar ends are at one height (" << fmt("%.0f to %.0f", zmin, zmax)
          << " mm): add poses higher and lower.\n";
        said = true;
    }
    // maxtilt is the sine of the steepest angle to the horizontal, so 0.3 is about 17 degrees.
    // This test is separate and may add its advice to the one above.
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
        // f has to be the fit of these very poses, in this order, because errors are matched to
        // them by index.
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
            // Scales get twelve decimals because a scale of 0.05 that moves by a millionth of
            // itself changes in the eighth decimal, which six would hide.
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

bool read_record(const std::string &path, ParameterRecord &out, std::string &error) {
    return load_record(path, true, out, error);
}

bool write_record(const std::string &path, const ParameterRecord &r, std::string &error) {
    // The file in force must be a plain file; its exact bytes become the
    // backup, and both keep the file's mode and owner.
    return replace_file(path, stored_record(r), true, error);
}

} // namespace kdx::cal
