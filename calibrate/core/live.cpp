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

int matching_pose(const std::vector<PlannedPose> &plan, const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
    int planned = -1;
    double best = kPoseMatch;
    for (std::size_t q = 0; q < plan.size(); ++q) {
        const double d = pose_distance(a, b, plan[q]);
        if (d <= best) {
            best = d;
            planned = static_cast<int>(q);
        }
    }
    return planned;
}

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

LiveCalibration::LiveCalibration(std::vector<PlannedPose> plan, const ParameterRecord &in_force, double bar,
                                 double bar_u95)
    : plan_(std::move(plan)), in_force_(in_force), bar_(bar), bar_u95_(bar_u95 > 0 ? bar_u95 : 0.0),
      priors_(setup_priors(in_force)) {
    update({});
}

void LiveCalibration::set_bar_u95(double u) {
    u = u > 0 ? u : 0.0;
    if (u == bar_u95_) return;
    bar_u95_ = u;
    if (!state_.error.empty() || state_.fit_poses.empty()) return;
    // The same poses; only the covariance, and so the prediction, moves.
    assess_fit(state_, calibrate(params_of(in_force_), state_.fit_poses, bar_, &priors_, bar_u95_));
}

void LiveCalibration::assess_fit(LiveState &s, Fit fit) const {
    // The command's fit of the same poses: with the bar's uncertainty it
    // differs only in its covariance.
    if (bar_u95_ > 0 && fit.bar_u95 != bar_u95_ && !s.fit_poses.empty())
        fit = calibrate(params_of(in_force_), s.fit_poses, bar_, &priors_, bar_u95_);
    s.fit = std::move(fit);
    s.fitted = s.fit.solved && s.fit.sigma_known;
    s.assessment = s.fitted ? assess(s.fit, s.fit_poses, in_force_, bar_) : Assessment{};
}

namespace {

// Judges one pose against a fit it is not part of (or, before nine poses
// make one, against the setup in force): flagged beyond kFlagSigmas.
void judge(LivePose &lp, const Pose &pose, const Fit &f, const Params &start, const Priors &pr, double bar) {
    const PoseCheck c = check_pose(pose, f, start, pr, bar);
    lp.judged = c.judged;
    lp.by_fit = c.by_fit;
    lp.residual = c.residual;
    lp.sigma_rounding = c.sigma_rounding;
    lp.limit = kFlagSigmas * c.sigma;
    lp.flagged = lp.judged && std::fabs(lp.residual) > lp.limit;
}

} // namespace

namespace {

// The first later pair at the same plan pose: from it on, pair i no longer
// counts for that pose.  -1 when none.
std::vector<int> first_replacers(const LiveState &s, std::size_t plan_size) {
    std::vector<int> first(s.poses.size(), -1), last(plan_size, -1);
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        const LivePose &lp = s.poses[i];
        if (lp.illegal || lp.planned < 0) continue;
        int &l = last[static_cast<std::size_t>(lp.planned)];
        if (l >= 0 && first[static_cast<std::size_t>(l)] < 0) first[static_cast<std::size_t>(l)] = static_cast<int>(i);
        l = static_cast<int>(i);
    }
    return first;
}

// The latest pair at a planned pose counts for it: the operator measures a
// pose again when it was flagged, and the redo replaces it.  Returns the
// pair holding each plan pose (-1: none yet).
std::vector<int> mark_redos(LiveState &s, std::size_t plan_size) {
    std::vector<int> holder(plan_size, -1);
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        LivePose &lp = s.poses[i];
        if (lp.illegal || lp.planned < 0) continue;
        int &h = holder[static_cast<std::size_t>(lp.planned)];
        if (h >= 0) s.poses[static_cast<std::size_t>(h)].replaced_by = static_cast<int>(i);
        h = static_cast<int>(i);
    }
    return holder;
}

// The pairs a fit may count, with the command's rule for repeats: legal,
// not replaced, and a repeat with the very same counts counted once.
std::vector<int> fit_candidates(const LiveState &s, const std::vector<Pose> &pose_of, const ParameterRecord &in_force) {
    std::vector<int> cand;
    for (std::size_t i = 0; i < s.poses.size(); ++i)
        if (!s.poses[i].illegal && s.poses[i].replaced_by < 0) cand.push_back(static_cast<int>(i));
    std::vector<Pose> ps;
    for (const int i : cand) ps.push_back(pose_of[static_cast<std::size_t>(i)]);
    std::vector<bool> drop(cand.size(), false);
    for (const Repeat &r : find_repeats(ps, in_force))
        if (r.same_counts) drop[static_cast<std::size_t>(r.pose)] = true;
    std::vector<int> kept;
    for (std::size_t q = 0; q < cand.size(); ++q)
        if (!drop[q]) kept.push_back(cand[q]);
    return kept;
}

// Next: the first flagged planned pose not redone, else the first not taken.
void choose_next(LiveState &s, const std::vector<int> &holder) {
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
        for (std::size_t q = 0; q < holder.size(); ++q)
            if (holder[q] < 0 || s.poses[static_cast<std::size_t>(holder[q])].illegal) {
                s.next = static_cast<int>(q);
                break;
            }
}

bool same_line(const MeasuredLine &a, const MeasuredLine &b) {
    return a.line == b.line && a.illegal == b.illegal && a.p.v[0] == b.p.v[0] && a.p.v[1] == b.p.v[1] &&
           a.p.v[2] == b.p.v[2];
}

} // namespace

bool LiveCalibration::read_pairs(const std::vector<MeasuredLine> &lines, LiveState &s,
                                 std::vector<Pose> &pose_of) const {
    const std::size_t whole = lines.size() - lines.size() % 2;
    if (whole == 0) return true;
    for (std::size_t i = 0; i < whole; ++i)
        if (lines[i].line != static_cast<int>(i) + 1) {
            s.error = "line " + std::to_string(i + 1) +
                      " is no point and no 'illegal': the calibration pairs every two lines, so the file "
                      "must hold nothing else";
            return false;
        }
    Measurements m;
    m.lines.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(whole));
    const PoseSet ps = make_poses(m, in_force_);
    if (!ps.error.empty()) {
        s.error = ps.error;
        return false;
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
            lp.planned = matching_pose(plan_, a, b);
        }
        s.poses.push_back(lp);
        pose_of.push_back(pose);
    }
    return true;
}

std::size_t LiveCalibration::unchanged_pairs(const std::vector<MeasuredLine> &lines) const {
    std::size_t known = 0;
    while (2 * known + 1 < lines.size() && 2 * known + 1 < seen_.size() &&
           same_line(lines[2 * known], seen_[2 * known]) && same_line(lines[2 * known + 1], seen_[2 * known + 1]))
        ++known;
    return known;
}

void LiveCalibration::judge_in_order(LiveState &s, const std::vector<Pose> &pose_of,
                                     const std::vector<int> &first_replacer, const std::vector<signed char> &flag_of,
                                     std::size_t known) {
    // Each pair is judged by the fit of the pairs before it that are not
    // flagged now, so that a misplaced end never enters the fit it is
    // judged by (with few poses a fit bends to an outlier and passes it on
    // to the others), and no flagged pair judges a later one.  A judgement
    // is kept while the pairs of its fit stay the same.
    const Params start = params_of(in_force_);
    memo_.resize(std::min(memo_.size(), known));
    for (std::size_t i = 0; i < s.poses.size(); ++i) {
        LivePose &lp = s.poses[i];
        if (lp.illegal) continue;
        std::vector<int> by;
        for (std::size_t j = 0; j < i; ++j)
            if (!s.poses[j].illegal && !(flag_of[j] >= 0 ? flag_of[j] : s.poses[j].flagged) &&
                !(first_replacer[j] >= 0 && first_replacer[j] < static_cast<int>(i)))
                by.push_back(static_cast<int>(j));
        if (i >= memo_.size() || memo_[i].by != by) {
            std::vector<Pose> before;
            for (const int j : by) before.push_back(pose_of[static_cast<std::size_t>(j)]);
            const Fit f = calibrate(start, before, bar_, &priors_);
            LivePose probe = lp;
            judge(probe, pose_of[i], f, start, priors_, bar_);
            if (memo_.size() <= i) memo_.resize(i + 1);
            memo_[i] = {by, probe};
        }
        const LivePose &j = memo_[i].judged;
        lp.judged = j.judged;
        lp.by_fit = j.by_fit;
        lp.residual = j.residual;
        lp.sigma_rounding = j.sigma_rounding;
        lp.limit = j.limit;
        lp.flagged = j.flagged;
        lp.confirmed = false;
        // A redo that measures the length the flagged pair measured shows
        // the pose right and the fit short of it, not an end off its seat:
        // it is taken, or the operator would redo it for ever.
        for (std::size_t k = 0; k < i && lp.flagged; ++k)
            if (first_replacer[k] == static_cast<int>(i) && s.poses[k].flagged && s.poses[k].judged &&
                std::fabs(lp.deviation - s.poses[k].deviation) <=
                    kFlagSigmas * std::hypot(lp.sigma_rounding, s.poses[k].sigma_rounding)) {
                lp.flagged = false;
                lp.confirmed = true;
            }
    }
}

std::vector<char> LiveCalibration::settle_fit(LiveState &s, const std::vector<Pose> &pose_of,
                                              const std::vector<int> &cand, Fit &fit,
                                              std::vector<Pose> &used) const {
    // The fit of the accepted pairs.  Those taken before there was a fit
    // to judge them by are judged again by the fit of all the others, and
    // the one furthest beyond its limit leaves, one at a time; a flagged
    // pair that the fit of all the accepted ones clears joins again.
    const Params start = params_of(in_force_);
    std::vector<char> excluded(s.poses.size(), 1);
    std::vector<char> by_fit(s.poses.size(), 0);
    for (const int i : cand) {
        excluded[static_cast<std::size_t>(i)] = s.poses[static_cast<std::size_t>(i)].flagged;
        by_fit[static_cast<std::size_t>(i)] = s.poses[static_cast<std::size_t>(i)].by_fit;
    }
    auto fit_of = [&](const std::vector<char> &out, int also_out, std::vector<Pose> *ps_used) {
        std::vector<Pose> ps;
        for (const int i : cand)
            if (!out[static_cast<std::size_t>(i)] && i != also_out) ps.push_back(pose_of[static_cast<std::size_t>(i)]);
        Fit f = calibrate(start, ps, bar_, &priors_);
        if (ps_used) *ps_used = ps;
        return f;
    };
    for (int round = 0; round < kMaxLeftOut; ++round) {
        int worst = -1;
        double most = 1.0;
        for (const int i : cand) {
            LivePose &lp = s.poses[static_cast<std::size_t>(i)];
            if (excluded[static_cast<std::size_t>(i)] || by_fit[static_cast<std::size_t>(i)]) continue;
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
    fit = fit_of(excluded, -1, &used);
    bool back = false;
    for (const int i : cand) {
        LivePose &lp = s.poses[static_cast<std::size_t>(i)];
        if (!excluded[static_cast<std::size_t>(i)] || !by_fit[static_cast<std::size_t>(i)] || !fit.solved) continue;
        judge(lp, pose_of[static_cast<std::size_t>(i)], fit, start, priors_, bar_);
        if (!lp.flagged) {
            excluded[static_cast<std::size_t>(i)] = 0;
            back = true;
        }
    }
    if (back) fit = fit_of(excluded, -1, &used);
    for (const int i : cand) s.poses[static_cast<std::size_t>(i)].in_fit = !excluded[static_cast<std::size_t>(i)];
    std::vector<char> flagged(s.poses.size(), 0);
    for (std::size_t i = 0; i < s.poses.size(); ++i) flagged[i] = s.poses[i].flagged;
    return flagged;
}

bool LiveCalibration::update(const std::vector<MeasuredLine> &lines) {
    const std::size_t whole = lines.size() - lines.size() % 2;
    if (seen_ok_ && whole == seen_.size() && 2 * unchanged_pairs(lines) == whole) {
        // The same pairs: nothing to judge or fit again.
        state_.half = lines.size() % 2 != 0;
        return false;
    }
    LiveState s;
    s.half = lines.size() % 2 != 0;
    std::vector<Pose> pose_of; // per pair, when legal
    if (!read_pairs(lines, s, pose_of)) {
        state_ = s;
        seen_ok_ = false;
        return true;
    }
    const std::vector<int> holder = mark_redos(s, plan_.size());
    const std::vector<int> first_replacer = first_replacers(s, plan_.size());
    const std::vector<int> cand = fit_candidates(s, pose_of, in_force_);
    const std::size_t known = unchanged_pairs(lines);

    // Which pairs are flagged decides the fits that judge the later ones,
    // and those judgements decide which pairs are flagged: judged in order,
    // then settled by the fit of all, and again while that changes a flag.
    // The pairs that stay start from what they were flagged as last time.
    // A pair new since then (-1) is taken, for the pairs after it, as its
    // own judgement flags it.
    std::vector<signed char> flag_of(s.poses.size(), -1);
    for (std::size_t i = 0; i < known && i < flagged_.size(); ++i) flag_of[i] = flagged_[i];
    const LiveState fresh = s;
    Fit fit;
    std::vector<Pose> used;
    std::vector<char> settled;
    for (int pass = 0; pass < kMaxSettlePasses; ++pass) {
        s = fresh;
        judge_in_order(s, pose_of, first_replacer, flag_of, known);
        // The flags the later pairs were judged with.
        std::vector<char> judged_with(s.poses.size());
        for (std::size_t i = 0; i < s.poses.size(); ++i)
            judged_with[i] = flag_of[i] >= 0 ? flag_of[i] : s.poses[i].flagged;
        settled = settle_fit(s, pose_of, cand, fit, used);
        bool same = true;
        for (std::size_t i = 0; i < settled.size(); ++i) same = same && judged_with[i] == settled[i];
        if (same) break;
        for (std::size_t i = 0; i < settled.size(); ++i) flag_of[i] = settled[i];
    }
    flagged_ = settled;
    seen_.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(2 * s.poses.size()));
    seen_ok_ = true;

    s.fit_poses = used;
    assess_fit(s, std::move(fit));
    choose_next(s, holder);
    state_ = std::move(s);
    return true;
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
