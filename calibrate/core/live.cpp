#include "live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "design.h"
#include "kdxseam/files.h"
#include "kdxseam/mline.h"

namespace kdx::cal {
namespace {

// A line as it may be shown in a message: printable, and not too long.
std::string shown(std::string_view s) {
    std::string out;
    for (const char ch : s.substr(0, 60)) out += (ch >= 32 && ch < 127) ? ch : '?';
    if (s.size() > 60) out += "...";
    return out;
}

std::string mm(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

Eigen::Vector3d eig(const Vector3 &v) { return {v.v[0], v.v[1], v.v[2]}; }

// Larger of the two end distances from a pair to a planned pose, in the
// better of the two orders.
double pose_distance(const Eigen::Vector3d &a, const Eigen::Vector3d &b, const PlannedPose &p) {
    const double straight = std::max((a - p.a).norm(), (b - p.b).norm());
    const double swapped = std::max((a - p.b).norm(), (b - p.a).norm());
    return std::min(straight, swapped);
}

} // namespace

PlanFile parse_plan(std::string_view text, double bar) {
    PlanFile pf;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < line.size();) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty() || words[0][0] == '#') continue;
        // Each end is read as a point line is: the one number reader.
        PointLine ends[2];
        if (words.size() == 6)
            for (int e = 0; e < 2; ++e) {
                std::string three;
                for (int k = 0; k < 3; ++k) three += std::string(words[3 * e + k]) + " ";
                ends[e] = read_point_line(three);
            }
        if (words.size() != 6 || ends[0].kind != LineKind::Point || ends[1].kind != LineKind::Point) {
            pf.error = where + "expected six numbers \"x1 y1 z1 x2 y2 z2\" (mm, as kordavex-calibrate --plan prints them), got '" +
                       shown(line) + "'";
            pf.poses.clear();
            return pf;
        }
        PlannedPose p{eig(ends[0].p), eig(ends[1].p)};
        const double len = (p.a - p.b).norm();
        if (!(len >= 1.0)) {
            pf.error = where + "the two ends are " + mm(len) + " mm apart: no bar pose";
            pf.poses.clear();
            return pf;
        }
        if (bar > 0 && !(std::fabs(len - bar) <= kPlanBarTolerance)) {
            pf.error = where + "the ends are " + mm(len) + " mm apart, but the bar is " + mm(bar) +
                       " mm long: a plan for another bar or another setup (make one with kordavex-calibrate --plan N)";
            pf.poses.clear();
            return pf;
        }
        if (static_cast<int>(pf.poses.size()) == kMaxPlanPoses) {
            pf.error = where + "more than " + std::to_string(kMaxPlanPoses) + " poses";
            pf.poses.clear();
            return pf;
        }
        pf.poses.push_back(p);
    }
    if (pf.poses.empty()) pf.error = "no pose in it (a line \"x1 y1 z1 x2 y2 z2\" a pose)";
    return pf;
}

PlanFile load_plan(const std::string &path, double bar) {
    PlanFile pf;
    std::string text, error;
    if (!read_regular_file(path, 1u << 20, text, error)) {
        pf.error = error;
        return pf;
    }
    pf = parse_plan(text, bar);
    if (!pf.error.empty()) pf.error = path + ": " + pf.error;
    return pf;
}

LiveCalibration::LiveCalibration(std::vector<PlannedPose> plan, const ParameterRecord &in_force, double bar)
    : plan_(std::move(plan)), in_force_(in_force), bar_(bar), priors_(setup_priors(in_force)) {
    update({});
}

namespace {

// Judges one pose against a fit.  In the fit (at index `in`), by its
// deleted residual: the error the fit of all the other poses predicts,
// r / (1 - h), with h its leverage, standard deviation sd / sqrt(1 - h).
// Not in the fit, or no fit yet: its error under those parameters against
// its rounding and their uncertainty.
void judge(LivePose &lp, const Pose &pose, const Fit &f, const Params &start, const Priors &pr, double bar, bool in) {
    lp.judged = false;
    lp.flagged = false;
    lp.by_fit = f.solved && f.sigma_known;
    const Params &p = lp.by_fit ? f.after : start;
    Matrix9 cov;
    if (lp.by_fit) {
        // The covariance without the variance factor's widening: an
        // outlier must not widen the limit it is judged by.
        const double widened = std::max(1.0, f.variance_factor);
        for (int k = 0; k < kParams; ++k)
            for (int l = 0; l < kParams; ++l) cov(k, l) = f.covariance[k * kParams + l] / widened;
    } else {
        cov = prior_information(pr, p).inverse();
        in = false;
    }
    Vector3 a{}, b{};
    if (!point_from_counts(p, pose.a, a) || !point_from_counts(p, pose.b, b)) return;
    Row9 j;
    double var = 0;
    if (!bar_row(p, eig(a), eig(b), j, var)) return;
    const double r = (eig(a) - eig(b)).norm() - bar;
    const double pv = (j * cov * j.transpose())(0, 0);
    double sd = 0;
    if (in) {
        const double h = pv / var;
        if (!(h < 1.0 - 1e-6)) return; // the pose alone fixes a direction: nothing to compare it with
        lp.residual = r / (1.0 - h);
        sd = std::sqrt(var / (1.0 - h));
    } else {
        lp.residual = r;
        sd = std::sqrt(var + pv);
    }
    lp.sigma_rounding = std::sqrt(var);
    lp.limit = kFlagSigmas * sd;
    lp.judged = std::isfinite(lp.residual) && std::isfinite(lp.limit);
    lp.flagged = lp.judged && std::fabs(lp.residual) > lp.limit;
}

} // namespace

void LiveCalibration::update(const std::vector<MeasuredLine> &lines) {
    LiveState s;
    const std::size_t whole = lines.size() - lines.size() % 2;
    s.half = lines.size() % 2 != 0;
    const Params start = params_of(in_force_);

    std::vector<Pose> pose_of; // per pair, when legal
    if (whole > 0) {
        for (std::size_t i = 0; i < whole; ++i)
            if (lines[i].line != static_cast<int>(i) + 1) {
                s.error = "line " + std::to_string(i + 1) +
                          " is no point and no 'illegal': the calibration pairs every two lines, so the file "
                          "must hold nothing else";
                state_ = s;
                return;
            }
        Measurements m;
        m.lines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(whole));
        const PoseSet ps = make_poses(m, in_force_);
        if (!ps.error.empty()) {
            s.error = ps.error;
            state_ = s;
            return;
        }
        std::size_t k = 0;
        for (std::size_t i = 0; i < whole; i += 2) {
            LivePose lp;
            lp.first_line = lines[i].line;
            lp.illegal = lines[i].illegal || lines[i + 1].illegal;
            Pose pose;
            if (!lp.illegal) {
                pose = ps.poses[k++];
                const Eigen::Vector3d a = eig(lines[i].p), b = eig(lines[i + 1].p);
                lp.length = (a - b).norm();
                lp.deviation = lp.length - bar_;
                double best = kPoseMatch;
                for (std::size_t q = 0; q < plan_.size(); ++q) {
                    const double d = pose_distance(a, b, plan_[q]);
                    if (d <= best) {
                        best = d;
                        lp.planned = static_cast<int>(q);
                    }
                }
            }
            s.poses.push_back(lp);
            pose_of.push_back(pose);
        }
    }

    // The latest pair at a planned pose counts for it: the operator
    // measures a pose again when it was flagged, and the redo replaces it.
    std::vector<int> holder(plan_.size(), -1);
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        LivePose &lp = s.poses[i];
        if (lp.illegal || lp.planned < 0) continue;
        int &h = holder[static_cast<std::size_t>(lp.planned)];
        if (h >= 0) s.poses[static_cast<std::size_t>(h)].replaced_by = static_cast<int>(i);
        h = static_cast<int>(i);
    }

    // The candidates for the fit, with the command's rule for repeats.
    std::vector<int> cand;
    for (std::size_t i = 0; i < s.poses.size(); ++i)
        if (!s.poses[i].illegal && s.poses[i].replaced_by < 0) cand.push_back(static_cast<int>(i));
    {
        std::vector<Pose> ps;
        for (const int i : cand) ps.push_back(pose_of[static_cast<std::size_t>(i)]);
        std::vector<bool> drop(cand.size(), false);
        for (const Repeat &r : find_repeats(ps, in_force_))
            if (r.same_counts) drop[static_cast<std::size_t>(r.pose)] = true;
        std::vector<int> kept;
        for (std::size_t q = 0; q < cand.size(); ++q)
            if (!drop[q]) kept.push_back(cand[q]);
        cand = kept;
    }

    // Fit without the excluded pairs and judge every legal pair by it.  A
    // misplaced end drags a fit of a few poses and with it the others'
    // residuals, so the pairs leave one at a time, the one furthest beyond
    // its limit first, and the rest are judged again without it; a pair
    // left out that the final fit clears joins again.
    auto run = [&](const std::vector<char> &excluded, Fit &f, std::vector<Pose> &used) {
        used.clear();
        std::vector<int> at(s.poses.size(), -1);
        for (const int i : cand)
            if (!excluded[static_cast<std::size_t>(i)]) {
                at[static_cast<std::size_t>(i)] = static_cast<int>(used.size());
                used.push_back(pose_of[static_cast<std::size_t>(i)]);
            }
        f = calibrate(start, used, bar_, &priors_);
        for (std::size_t i = 0; i < s.poses.size(); ++i)
            if (!s.poses[i].illegal) judge(s.poses[i], pose_of[i], f, start, priors_, bar_, at[i] >= 0);
    };
    std::vector<char> excluded(s.poses.size(), 0);
    Fit fit;
    std::vector<Pose> used;
    run(excluded, fit, used);
    if (!fit.solved) {
        // Judged against the setup alone, each pair on its own.
        bool any = false;
        for (const int i : cand)
            if (s.poses[static_cast<std::size_t>(i)].flagged) any = excluded[static_cast<std::size_t>(i)] = 1;
        if (any) run(excluded, fit, used);
    }
    for (int round = 0; round < kMaxLeftOut && fit.solved; ++round) {
        int worst = -1;
        double most = 1.0;
        for (const int i : cand) {
            const LivePose &lp = s.poses[static_cast<std::size_t>(i)];
            if (excluded[static_cast<std::size_t>(i)] || !lp.flagged) continue;
            if (std::fabs(lp.residual) / lp.limit > most) {
                most = std::fabs(lp.residual) / lp.limit;
                worst = i;
            }
        }
        if (worst < 0) break;
        excluded[static_cast<std::size_t>(worst)] = 1;
        run(excluded, fit, used);
    }
    bool back = false;
    for (const int i : cand)
        if (excluded[static_cast<std::size_t>(i)] && !s.poses[static_cast<std::size_t>(i)].flagged) {
            excluded[static_cast<std::size_t>(i)] = 0;
            back = true;
        }
    if (back) run(excluded, fit, used);
    std::vector<char> flags(s.poses.size(), 0);
    for (const int i : cand) flags[static_cast<std::size_t>(i)] = excluded[static_cast<std::size_t>(i)];
    for (const int i : cand) s.poses[static_cast<std::size_t>(i)].in_fit = !flags[static_cast<std::size_t>(i)];
    s.fit = fit;
    s.fit_poses = used;
    s.fitted = fit.solved && fit.sigma_known;
    if (s.fitted) s.assessment = assess(fit, used, in_force_, bar_);

    // Next: the first flagged planned pose not redone, else the first not taken.
    for (const LivePose &lp : s.poses) {
        if (lp.flagged && lp.replaced_by < 0) {
            ++s.flagged;
            if (lp.planned >= 0 && s.next < 0) {
                s.next = lp.planned;
                s.next_is_redo = true;
            }
        }
        if (lp.in_fit && lp.planned >= 0) ++s.taken;
    }
    if (s.next < 0)
        for (std::size_t q = 0; q < plan_.size(); ++q)
            if (holder[q] < 0 || s.poses[static_cast<std::size_t>(holder[q])].illegal) {
                s.next = static_cast<int>(q);
                break;
            }
    state_ = std::move(s);
}

Refined LiveCalibration::refined(bool force) const {
    if (!state_.error.empty()) {
        Refined r;
        r.why = state_.error + "; nothing written\n";
        return r;
    }
    return refined_record(state_.fit, state_.assessment, state_.fit_poses, in_force_, force);
}

} // namespace kdx::cal
