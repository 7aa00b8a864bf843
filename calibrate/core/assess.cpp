/*
 * Judges a set of measured bar poses and the parameter fit made from them, then words the verdict
 * and prepares what may be stored. Repeated poses are found first from their computed end points,
 * and exact duplicates can be dropped before fitting. The fit then goes to assess, which asks
 * check_model whether the poses fit the model at all, and predicts the point error over the box
 * they span. The resulting Assessment carries both verdicts on to assessment_text, refined_record
 * and calfile_of, so it must come from the same fit and poses as are passed with it. No state is
 * kept between calls.
 */
#include "assess.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "calfile.h"
#include "plan.h"
#include "priors.h"

namespace kdx::cal {

const char *const kBarSentence =
    "Every length scales with the bar: an error of e mm in a bar of L mm gives a relative error of e/L in every "
    "length and coordinate, so the bar's length must come from a calibration.";

// Gives at most one Repeat for each pose, naming the earliest pose in input order that lies within
// the tolerance of it. Three poses alike at 0, 1 and 2 give 1 of 0 and 2 of 0, not 2 of 1. The
// result is in input order, though the search runs in order of x.
std::vector<Repeat> find_repeats(const std::vector<Pose> &poses, const ParameterRecord &r, double tolerance) {
    std::vector<Repeat> out;
    std::vector<std::array<Vector3, 2>> ends;
    std::vector<bool> ok;
    for (const Pose &p : poses) {
        std::array<Vector3, 2> e{};
        // A pose with an end that can't be computed is marked here and skipped below; its ends are
        // still stored, so that ends, ok and poses share one index.
        ok.push_back(point_from_record(r, p.a, e[0]) && point_from_record(r, p.b, e[1]));
        ends.push_back(e);
    }
    auto d = [](const Vector3 &a, const Vector3 &b) {
        return std::hypot(a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]);
    };
    auto same = [](const CountTriple &a, const CountTriple &b) {
        return a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2];
    };
    // Poses in order of their midpoint's x: a repeat's midpoint lies within
    // the tolerance, so only a window is compared, not every pair.
    std::vector<std::size_t> order(poses.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto mid_x = [&](std::size_t i) { return 0.5 * (ends[i][0].v[0] + ends[i][1].v[0]); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return mid_x(a) < mid_x(b); });
    std::vector<int> first(poses.size(), -1);
    for (std::size_t oi = 0; oi < order.size(); ++oi) {
        const std::size_t i = order[oi];
        if (!ok[i]) continue;
        // The midpoint's x differs by the mean of the two end differences, so it can't exceed the
        // tolerance when both ends agree, in either order. Ends at x 100 and 500 against 500.2 and
        // 100.1 give midpoints 300 and 300.15. The order is sorted, so the first midpoint beyond
        // the tolerance ends the window.
        for (std::size_t oj = oi + 1; oj < order.size() && mid_x(order[oj]) - mid_x(i) <= tolerance; ++oj) {
            const std::size_t k = order[oj];
            if (!ok[k]) continue;
            const bool straight = d(ends[i][0], ends[k][0]) <= tolerance && d(ends[i][1], ends[k][1]) <= tolerance;
            const bool swapped = d(ends[i][0], ends[k][1]) <= tolerance && d(ends[i][1], ends[k][0]) <= tolerance;
            if (!straight && !swapped) continue;
            const std::size_t later = std::max(i, k), earlier = std::min(i, k);
            // Neighbours in x come in no particular input order, so the smaller index is kept each
            // time rather than the first one found.
            if (first[later] < 0 || static_cast<int>(earlier) < first[later]) first[later] = static_cast<int>(earlier);
        }
    }
    for (std::size_t i = 0; i < poses.size(); ++i) {
        if (first[i] < 0) continue;
        const std::size_t k = static_cast<std::size_t>(first[i]);
        Repeat rp;
        rp.pose = static_cast<int>(i);
        rp.of = first[i];
        // Counts are compared with the ends in both orders, since a bar laid the other way round
        // gives the same two readings swapped.
        rp.same_counts = (same(poses[i].a, poses[k].a) && same(poses[i].b, poses[k].b)) ||
                         (same(poses[i].a, poses[k].b) && same(poses[i].b, poses[k].a));
        out.push_back(rp);
    }
    return out;
}

// Removes the later pose of a pair with identical counts; a repeat whose counts differ stays, as a
// measurement of its own. The pose numbers in repeats index this same vector, so it must be the
// one find_repeats was given.
std::vector<Pose> counted_once(const std::vector<Pose> &poses, const std::vector<Repeat> &repeats) {
    std::vector<bool> drop(poses.size(), false);
    for (const Repeat &r : repeats)
        if (r.same_counts) drop[static_cast<std::size_t>(r.pose)] = true;
    std::vector<Pose> out;
    for (std::size_t i = 0; i < poses.size(); ++i)
        if (!drop[i]) out.push_back(poses[i]);
    return out;
}

// Compares the pose's computed length with the bar, and gives the standard deviation that
// difference should have. If an end or the derivative row can't be computed it returns early,
// before judged is set from the numbers; callers look at judged before dividing by sigma.
PoseCheck check_pose(const Pose &pose, const Fit &f, const Params &start, const Priors &pr, double bar) {
    PoseCheck c;
    c.by_fit = f.solved && f.sigma_known;
    const Params &p = c.by_fit ? f.after : start;
    Matrix9 cov;
    if (c.by_fit) {
        for (int k = 0; k < kParams; ++k)
            for (int l = 0; l < kParams; ++l) cov(k, l) = f.covariance[k * kParams + l];
    } else {
        // Without a usable fit the start parameters are used, and their uncertainty is what the
        // priors alone allow: the inverse of the prior information.
        cov = prior_information(pr, p).inverse();
    }
    Vector3 a{}, b{};
    if (!point_from_counts(p, pose.a, a) || !point_from_counts(p, pose.b, b)) return c;
    const Eigen::Vector3d ea{a.v[0], a.v[1], a.v[2]}, eb{b.v[0], b.v[1], b.v[2]};
    Row9 j;
    double var = 0;
    if (!bar_row(p, ea, eb, j, var)) return c;
    c.residual = (ea - eb).norm() - bar;
    c.sigma_rounding = std::sqrt(var);
    // A variance factor above 1 widens the rounding part, but one below 1 doesn't narrow it, so a
    // lucky fit can't make ordinary poses look far off.
    const double widen = c.by_fit ? std::max(1.0, f.variance_factor) : 1.0;
    // Rounding and parameter uncertainty add as variances. With var 0.0004, a factor of 4 and a
    // parameter part of 0.0009, sigma is the root of 0.0025, which is 0.05 mm.
    c.sigma = std::sqrt(widen * var + (j * cov * j.transpose())(0, 0));
    c.judged = std::isfinite(c.residual) && std::isfinite(c.sigma) && c.sigma > 0;
    return c;
}

// Looks for a reason when the residuals are too large, simplest first: another bar length, then a
// few bad poses, then general scatter. Returning at the top leaves no fault recorded, either
// because the sigmas are unknown or because the factor is already explained.
ModelCheck check_model(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &in_force, double bar) {
    ModelCheck m;
    m.variance_factor = f.variance_factor;
    if (!f.sigma_known || !(f.variance_factor > kExplainedFactor)) return m;
    const Params start = params_of(in_force);
    const Priors pr = setup_priors(in_force);
    // A bar of another length scales every pose alike: with the bar as an
    // unknown the residuals fall back to rounding.
    m.bar = best_bar(start, poses, bar, &pr);
    // Both conditions matter: the free bar must explain the residuals and also cut the factor at
    // least fourfold. A factor of 12 must fall to 3 or less, so a slight gain from one more
    // unknown isn't taken for a wrong bar.
    m.bar_explains = m.bar.ok && m.bar.variance_factor <= kExplainedFactor &&
                     4.0 * m.bar.variance_factor <= f.variance_factor;
    if (m.bar_explains) {
        m.wrong = true;
        return m;
    }
    // Poses far off: each round, of the few poses furthest off under the
    // fit of the rest, the one furthest off under the fit of all the
    // others leaves, until the rest is explained.
    std::vector<int> rest(poses.size());
    // Holds indices into poses, not copies, so a pose keeps its number while others leave.
    for (std::size_t i = 0; i < poses.size(); ++i) rest[i] = static_cast<int>(i);
    std::vector<int> out;
    auto fit_without = [&](int also_out) {
        std::vector<Pose> ps;
        for (const int i : rest)
            if (i != also_out) ps.push_back(poses[static_cast<std::size_t>(i)]);
        // Passing -1 leaves out nothing more, as no index is negative; that refits exactly the
        // poses in rest.
        return calibrate(start, ps, bar, &pr);
    };
    Fit now = f;
    // At most a fifth of the poses may leave: 14 poses allow 2, and fewer than five allow none,
    // which skips the loop.
    const int most = std::min(kMaxOutliers, static_cast<int>(poses.size()) / 5);
    while (static_cast<int>(out.size()) < most && now.variance_factor > kExplainedFactor) {
        std::vector<std::pair<double, int>> ranked;
        for (const int i : rest) {
            const PoseCheck c = check_pose(poses[static_cast<std::size_t>(i)], now, start, pr, bar);
            if (c.judged) ranked.push_back({std::fabs(c.residual) / c.sigma, i});
        }
        // Sorting through reverse iterators puts the largest ratio first.
        std::sort(ranked.rbegin(), ranked.rend());
        int worst = -1;
        // Starting at the threshold makes one comparison do two jobs: a candidate must exceed
        // kOutlierSigmas and also beat the best found so far.
        double sigmas = kOutlierSigmas;
        for (std::size_t k = 0; k < ranked.size() && k < 4; ++k) {
            const int i = ranked[k].second;
            // A bad pose pulls the fit towards itself and hides part of its own residual, so it is
            // judged by a fit it had no part in. That takes a whole calibration for each
            // candidate, hence only the first four in the ranking.
            const Fit others = fit_without(i);
            if (!(others.solved && others.sigma_known)) continue;
            const PoseCheck c = check_pose(poses[static_cast<std::size_t>(i)], others, start, pr, bar);
            if (c.judged && std::fabs(c.residual) / c.sigma > sigmas) {
                sigmas = std::fabs(c.residual) / c.sigma;
                worst = i;
            }
        }
        // Nothing stands out clearly, though the rest is still unexplained; poses already removed
        // are then not reported, because the test after the loop fails.
        if (worst < 0) break;
        out.push_back(worst);
        rest.erase(std::find(rest.begin(), rest.end(), worst));
        now = fit_without(-1);
        if (!(now.solved && now.sigma_known)) break;
    }
    if (!out.empty() && now.solved && now.sigma_known && now.variance_factor <= kExplainedFactor) {
        m.wrong = true;
        m.variance_factor_without = now.variance_factor;
        // Puts the poses back in input order; they were collected in order of removal.
        std::sort(out.begin(), out.end());
        for (const int i : out) {
            const Pose &p = poses[static_cast<std::size_t>(i)];
            const PoseCheck c = check_pose(p, now, start, pr, bar);
            // Each pose takes two lines, counted from 1, so a first line of 7 gives pose 4.
            // Residual and sigmas come from the final fit without the outliers, not from the round
            // that removed them.
            m.outliers.push_back({(p.first_line + 1) / 2, p.first_line, c.residual, std::fabs(c.residual) / c.sigma});
        }
        return m;
    }
    // A factor above kExplainedFactor with no cause found counts as wrong only beyond
    // kWrongModelFactor; below that the fit stands, with its larger factor.
    m.wrong = f.variance_factor > kWrongModelFactor;
    return m;
}

namespace {
// The shortest text that reads back as v: the bar as it was typed.
std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the string is built from the end pointer it returns.
    return std::string(buf, r.ptr);
}
} // namespace

// Empty unless the model is wrong. The branches follow the order in which check_model decides, so
// a bar that explains the poses is named before any outlier.
std::string model_text(const ModelCheck &m, double bar) {
    if (!m.wrong) return {};
    char buf[400];
    std::string o;
    if (m.bar_explains) {
        std::snprintf(buf, sizeof buf,
                      "The poses fit a bar of about %.1f mm; %s was given (variance factor %.3g, %.3g with a bar "
                      "of %.1f mm; the setup's bar pulls fix the scale to about half a millimetre): a mistyped bar "
                      "length, or poses measured with another bar.\n",
                      m.bar.bar, shortest(bar).c_str(), m.variance_factor, m.bar.variance_factor, m.bar.bar);
        o += buf;
    } else if (!m.outliers.empty()) {
        std::snprintf(buf, sizeof buf, "%s stand%s out (variance factor %.3g, %.3g without %s):\n",
                      m.outliers.size() == 1 ? "One pose" : "Some poses", m.outliers.size() == 1 ? "s" : "",
                      m.variance_factor, m.variance_factor_without, m.outliers.size() == 1 ? "it" : "them");
        o += buf;
        for (const ModelCheck::Outlier &x : m.outliers) {
            std::snprintf(buf, sizeof buf, "  pose %d (lines %d-%d): its length is %.1f mm off, %.0f\u03c3; a misplaced end?\n",
                          x.pose, x.first_line, x.first_line + 1, std::fabs(x.residual), x.sigmas);
            o += buf;
        }
        o += m.outliers.size() == 1 ? "Measure that pose again (or leave its lines out) and run again.\n"
                                    : "Measure those poses again (or leave their lines out) and run again.\n";
    } else {
        std::snprintf(buf, sizeof buf,
                      "The poses scatter far beyond count rounding and the setup's tolerances (variance factor "
                      "%.3g): no bar length and no few poses explain it; check the bar, its ends and the setup.\n",
                      m.variance_factor);
        o += buf;
    }
    return o;
}

// Fills the result in stages and returns as soon as one can't be done, leaving later members at
// their defaults. The model verdict is set before the prediction, so it is there even when no
// volume can be formed.
Assessment assess(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &in_force, double bar) {
    Assessment a;
    if (!f.sigma_known) return a;
    a.bar = bar;
    a.model = check_model(f, poses, in_force, bar);
    // The box starts inside out, so the first computed point sets both limits on each axis. If no
    // end could be computed, x1 stays below x0 and the check after the loop returns.
    Volume v{INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const Pose &p : poses)
        for (const CountTriple &c : {p.a, p.b}) {
            Vector3 e{};
            if (!point_from_record(in_force, c, e)) continue;
            v.x0 = std::min(v.x0, e.v[0]);
            v.x1 = std::max(v.x1, e.v[0]);
            v.y0 = std::min(v.y0, e.v[1]);
            v.y1 = std::max(v.y1, e.v[1]);
            v.z0 = std::min(v.z0, e.v[2]);
            v.z1 = std::max(v.z1, e.v[2]);
        }
    if (!(v.x1 >= v.x0)) return a;
    Matrix9 cov;
    for (int k = 0; k < kParams; ++k)
        for (int l = 0; l < kParams; ++l) cov(k, l) = f.covariance[k * kParams + l];
    a.prediction = predict(f.after, cov, v);
    // The floor divides the worst error below, so it must be positive.
    if (!a.prediction.ok || !(a.prediction.floor > 0)) return a;
    // Whether the poses are enough is a matter of the poses: the bar's own
    // uncertainty is left out of it, as no pose can lower it.
    Eigen::Matrix<double, kParams, 1> shift;
    // The outer product of this shift with itself is the bar's share of the covariance. A
    // parameter with variance 0.05 and shift 0.2 keeps 0.05 - 0.04 = 0.01 from the poses alone.
    for (int k = 0; k < kParams; ++k) shift[k] = f.bar_shift[k];
    a.design = f.bar_u95 > 0 ? predict(f.after, cov - shift * shift.transpose(), v) : a.prediction;
    // A worst error of 0.06 mm without the bar's share over a floor of 0.03 mm gives a ratio of 2.
    a.ratio = a.design.worst / a.prediction.floor;
    a.enough = a.ratio <= kEnoughRatio;
    if (!a.enough) a.add = poses_to_add(f.after, cov.inverse(), bar, 3);
    return a;
}

namespace {
// Arguments the format doesn't use are ignored by snprintf, so one helper serves up to six
// numbers. All are doubles: the format may hold only floating-point conversions, and a literal
// percent sign must be doubled. Text beyond 399 characters is cut.
std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0, double e = 0, double f = 0) {
    char buf[400];
    std::snprintf(buf, sizeof buf, format, a, b, c, d, e, f);
    return buf;
}
} // namespace

// The report stops early where later lines would have no basis: after the bar sentence when the
// sigmas are unknown, and after the model's explanation when the poses don't fit it.
std::string assessment_text(const Fit &f, const Assessment &a) {
    std::ostringstream o;
    o << kBarSentence << "\n";
    if (!f.sigma_known) return o.str();
    o << fmt("Variance factor %.3g", f.variance_factor)
      << (f.priors_used ? " (residuals against count rounding and the setup's tolerances)"
                        : " (residuals against count rounding)");
    // Tested before the factor itself, because a wrong model has a factor above 1 too and would
    // otherwise be reported as mere scaling. In the scaling case a factor of 4 is worded as 2, its
    // square root.
    if (a.model.wrong)
        o << ": the residuals exceed that model by far.\n";
    else if (f.variance_factor > 1.0)
        o << fmt(": the residuals exceed that model, so the standard deviations are scaled by %.3g.\n",
                 std::sqrt(f.variance_factor));
    else
        o << ": the residuals are within that model.\n";
    o << "95 % uncertainty of each parameter: twice its standard deviation.\n";
    if (f.bar_u95 > 0)
        o << fmt("The bar's own uncertainty, %.4g mm (k = 2), is in the standard deviations and the prediction.\n",
                 f.bar_u95);
    else
        o << "The bar is taken as exact: its own uncertainty is in neither the standard deviations nor the "
             "prediction (give it with --bar-u).\n";
    if (a.model.wrong) {
        o << model_text(a.model, a.bar);
        return o.str();
    }
    if (!a.prediction.ok) return o.str();
    const Volume &v = a.prediction.volume;
    o << fmt("Predicted point error after refinement over the volume the poses span (x %.0f..%.0f, y %.0f..%.0f, ", v.x0,
             v.x1, v.y0, v.y1)
      << fmt("z %.0f..%.0f mm):\n", v.z0, v.z1)
      << fmt("  worst %.3f mm, 95 %% of the volume within %.3f mm; count rounding alone %.3f mm (%.2f x).\n",
             a.prediction.worst, a.prediction.p95, a.prediction.floor, a.prediction.worst / a.prediction.floor);
    // With an exact bar the design is the prediction itself, and this line would only repeat the
    // one above.
    if (f.bar_u95 > 0)
        o << fmt("  Without the bar's own uncertainty: worst %.3f mm (%.2f x count rounding alone).\n", a.design.worst,
                 a.ratio);
    if (!a.enough) {
        o << fmt("The poses are not enough: the predicted worst error (the bar's own uncertainty aside) is %.2f x the rounding floor (at most %.0f x ", a.ratio,
                 kEnoughRatio)
          << fmt("wanted), largest near (%.0f, %.0f, %.0f) mm.\n", a.prediction.worst_at.x(), a.prediction.worst_at.y(),
                 a.prediction.worst_at.z());
        if (!a.add.empty()) {
            o << "Add poses like these (kordavex-calibrate --plan gives a whole set):\n";
            for (const std::string &s : a.add) o << "  " << s << "\n";
        }
    }
    return o.str();
}

// Either gives a record with ok set and an empty why, or refuses with the reason in why. The
// refusals run from no result, through a wrong model, to too few poses, and force lifts just the
// last of these.
Refined refined_record(const Fit &f, const Assessment &a, const std::vector<Pose> &poses,
                       const ParameterRecord &in_force, bool force) {
    Refined out;
    std::ostringstream o;
    if (f.degenerate) {
        o << degeneracy_advice(f, poses, in_force) << "Nothing written.\n";
    } else if (!f.solved) {
        o << "the solver found no usable result (" << f.solver_message << "); nothing written\n";
    } else if (a.model.wrong) {
        o << "the poses do not fit the model; nothing written, even with --force\n" << model_text(a.model, a.bar);
    } else if (!a.enough && !force) {
        // Set for this refusal alone, so a caller can tell the one that force would lift from the
        // others.
        out.not_enough = true;
        o << "the poses are predicted to give a worst error of " << a.design.worst << " mm, more than "
          << kEnoughRatio << " x the " << a.prediction.floor
          << " mm of count rounding: add the poses the report names (or use --plan), or give --force; nothing "
             "written\n";
    } else if (!record_with(in_force, f.after, out.record)) {
        o << "the refined base distances form no triangle; nothing written\n";
    } else {
        out.ok = true;
    }
    out.why = o.str();
    return out;
}

// Gathers the fit, its prediction and hashes of its inputs for storing. The first three parameters
// have relative units in the fit, in thousandths of their starting value, so each such index
// brings a factor before/1000. For a start of 800 the factor is 0.8: a variance is multiplied by
// 0.64, a covariance with a later parameter by 0.8. The starting values must be used here, not the
// refined ones.
CalFile calfile_of(const Fit &fit, const Assessment &a, const std::string &mfile, const std::string &mtext, double bar,
                   double bar_u, const ParameterRecord &record) {
    CalFile c;
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The time is broken down in UTC because the format below ends in Z.
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
    c.date = date;
    c.measurements = mfile;
    // The hash is of the text passed in, not of the file named beside it, so mtext must be the
    // text the poses were read from.
    c.measurements_sha256 = sha256_hex(mtext);
    c.bar = bar;
    c.bar_u95 = bar_u;
    c.params = fit.after;
    // The fit's units are relative to the parameters it started from.
    for (int k = 0; k < kParams; ++k)
        for (int l = 0; l < kParams; ++l)
            c.covariance(k, l) = fit.covariance[k * kParams + l] * (k < 3 ? fit.before[k] / 1000.0 : 1.0) *
                                 (l < 3 ? fit.before[l] / 1000.0 : 1.0);
    c.variance_factor = fit.variance_factor;
    // These come from the full prediction, which includes the bar's own uncertainty, not from the
    // design that decides whether the poses are enough.
    c.predicted_worst = a.prediction.worst;
    c.predicted_p95 = a.prediction.p95;
    c.rounding_floor = a.prediction.floor;
    // Hashes the record in its stored form, which ties this calibration to the exact record passed
    // in.
    c.record_sha256 = sha256_hex(stored_record(record));
    return c;
}

} // namespace kdx::cal
