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

// Judges one pose against a fit it is not part of (or, before nine poses
// make one, against the setup in force): its bar-length error under those
// parameters against its own count rounding and their uncertainty.
void judge(LivePose &lp, const Pose &pose, const Fit &f, const Params &start, const Priors &pr, double bar) {
    lp.judged = false;
    lp.flagged = false;
    lp.by_fit = f.solved && f.sigma_known;
    const Params &p = lp.by_fit ? f.after : start;
    Matrix9 cov;
    if (lp.by_fit) {
        for (int k = 0; k < kParams; ++k)
            for (int l = 0; l < kParams; ++l) cov(k, l) = f.covariance[k * kParams + l];
    } else {
        cov = prior_information(pr, p).inverse();
    }
    Vector3 a{}, b{};
    if (!point_from_counts(p, pose.a, a) || !point_from_counts(p, pose.b, b)) return;
    Row9 j;
    double var = 0;
    if (!bar_row(p, eig(a), eig(b), j, var)) return;
    lp.residual = (eig(a) - eig(b)).norm() - bar;
    lp.sigma_rounding = std::sqrt(var);
    // Residuals of the fit beyond count rounding widen the rounding as the
    // report widens the parameters' deviations (its variance factor).
    const double widen = lp.by_fit ? std::max(1.0, f.variance_factor) : 1.0;
    lp.limit = kFlagSigmas * std::sqrt(widen * var + (j * cov * j.transpose())(0, 0));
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

    // Each pair as it came: judged against the fit of the pairs accepted
    // before it, so that a misplaced end never enters the fit it is judged
    // by (with few poses a fit bends to an outlier and passes it on to the
    // others).  What came before does not change: the judgements are kept
    // while the file only grows.
    std::vector<int> first_replacer(s.poses.size(), -1);
    {
        std::vector<int> last(plan_.size(), -1);
        for (std::size_t i = 0; i < s.poses.size(); ++i) {
            const LivePose &lp = s.poses[i];
            if (lp.illegal || lp.planned < 0) continue;
            int &l = last[static_cast<std::size_t>(lp.planned)];
            if (l >= 0 && first_replacer[static_cast<std::size_t>(l)] < 0) first_replacer[static_cast<std::size_t>(l)] = static_cast<int>(i);
            l = static_cast<int>(i);
        }
    }
    std::size_t known = 0;
    while (known < causal_ok_.size() && 2 * known + 1 < whole && 2 * known + 1 < seen_.size()) {
        auto same = [](const MeasuredLine &a, const MeasuredLine &b) {
            return a.line == b.line && a.illegal == b.illegal && a.p.v[0] == b.p.v[0] && a.p.v[1] == b.p.v[1] &&
                   a.p.v[2] == b.p.v[2];
        };
        if (!same(lines[2 * known], seen_[2 * known]) || !same(lines[2 * known + 1], seen_[2 * known + 1])) break;
        ++known;
    }
    causal_ok_.resize(known);
    for (std::size_t i = known; i < s.poses.size(); ++i) {
        if (s.poses[i].illegal) {
            causal_ok_.push_back(0);
            continue;
        }
        std::vector<Pose> before;
        for (std::size_t j = 0; j < i; ++j)
            if (!s.poses[j].illegal && causal_ok_[j] &&
                !(first_replacer[j] >= 0 && first_replacer[j] < static_cast<int>(i)))
                before.push_back(pose_of[j]);
        const Fit f = calibrate(start, before, bar_, &priors_);
        LivePose probe = s.poses[i];
        judge(probe, pose_of[i], f, start, priors_, bar_);
        // A redo that measures the length the flagged pair measured shows
        // the pose right and the fit short of it, not an end off its seat:
        // it is taken, or the operator would redo it for ever.
        for (std::size_t k = 0; k < i && probe.flagged; ++k)
            if (first_replacer[k] == static_cast<int>(i) && !causal_ok_[k] && causal_[k].judged &&
                std::fabs(s.poses[i].deviation - s.poses[k].deviation) <=
                    kFlagSigmas * std::hypot(probe.sigma_rounding, causal_[k].sigma_rounding)) {
                probe.flagged = false;
                probe.confirmed = true;
            }
        causal_ok_.push_back(!probe.flagged);
        causal_.resize(i);
        causal_.push_back(probe);
    }
    causal_.resize(s.poses.size());
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        const LivePose &c = causal_[i];
        LivePose &lp = s.poses[i];
        lp.judged = c.judged;
        lp.by_fit = c.by_fit;
        lp.residual = c.residual;
        lp.sigma_rounding = c.sigma_rounding;
        lp.limit = c.limit;
        lp.flagged = c.flagged;
        lp.confirmed = c.confirmed;
    }
    seen_.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(whole));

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

    // The fit of the accepted pairs.  Those taken before there was a fit
    // to judge them by are judged again by the fit of all the others, and
    // the one furthest beyond its limit leaves, one at a time; a flagged
    // pair that the fit of all the accepted ones clears joins again.
    std::vector<char> excluded(s.poses.size(), 1);
    for (const int i : cand) excluded[static_cast<std::size_t>(i)] = !causal_ok_[static_cast<std::size_t>(i)];
    auto fit_of = [&](const std::vector<char> &out, int also_out, std::vector<Pose> *used) {
        std::vector<Pose> ps;
        for (const int i : cand)
            if (!out[static_cast<std::size_t>(i)] && i != also_out) ps.push_back(pose_of[static_cast<std::size_t>(i)]);
        Fit f = calibrate(start, ps, bar_, &priors_);
        if (used) *used = ps;
        return f;
    };
    for (int round = 0; round < kMaxLeftOut; ++round) {
        int worst = -1;
        double most = 1.0;
        for (const int i : cand) {
            LivePose &lp = s.poses[static_cast<std::size_t>(i)];
            if (excluded[static_cast<std::size_t>(i)] || causal_[static_cast<std::size_t>(i)].by_fit) continue;
            const Fit others = fit_of(excluded, i, nullptr);
            if (!(others.solved && others.sigma_known)) continue;
            judge(lp, pose_of[static_cast<std::size_t>(i)], others, start, priors_, bar_);
            if (lp.flagged && std::fabs(lp.residual) / lp.limit > most) {
                most = std::fabs(lp.residual) / lp.limit;
                worst = i;
            }
        }
        if (worst < 0) break;
        excluded[static_cast<std::size_t>(worst)] = 1;
    }
    std::vector<Pose> used;
    Fit fit = fit_of(excluded, -1, &used);
    bool back = false;
    for (const int i : cand) {
        LivePose &lp = s.poses[static_cast<std::size_t>(i)];
        if (!excluded[static_cast<std::size_t>(i)] || !causal_[static_cast<std::size_t>(i)].by_fit || !fit.solved) continue;
        judge(lp, pose_of[static_cast<std::size_t>(i)], fit, start, priors_, bar_);
        if (!lp.flagged) {
            excluded[static_cast<std::size_t>(i)] = 0;
            back = true;
        }
    }
    if (back) fit = fit_of(excluded, -1, &used);
    for (const int i : cand) s.poses[static_cast<std::size_t>(i)].in_fit = !excluded[static_cast<std::size_t>(i)];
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
