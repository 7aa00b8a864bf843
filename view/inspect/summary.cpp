/*
 * Boils a list of point deviations down to totals, per-face figures, a histogram and the worst
 * points. The points are gone through twice, because the histogram's range depends on the extremes
 * found in the first pass. Without points the summary keeps its defaults, with no bins at all.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace kdx::view {

using kdx::features::Verdict;

namespace {

// The verdict of many: one failure fails them all.
std::optional<Verdict> worse(std::optional<Verdict> a, std::optional<Verdict> b) {
    // A missing verdict gives way to the other one, so a pass and a missing one make a pass;
    // face_unjudged records what is lost here.
    if (!a) return b;
    if (!b) return a;
    if (*a == Verdict::Fail || *b == Verdict::Fail) return Verdict::Fail;
    if (*a == Verdict::CannotDecide || *b == Verdict::CannotDecide) return Verdict::CannotDecide;
    return Verdict::Pass;
}

} // namespace

DeviationSummary summarise(const kdx::inspect::Deviations &d, double tolerance, std::size_t bins, std::size_t worst) {
    DeviationSummary s;
    const auto &ps = d.points;
    s.count = ps.size();
    if (ps.empty()) return s;
    s.min = s.max = ps.front().deviation;
    double sum = 0;
    // Ordered by face index, which puts the summary's faces in ascending order.
    std::map<std::size_t, FaceSummary> faces;
    std::map<std::size_t, bool> face_unjudged; // a point of it has no verdict
    for (const auto &p : ps) {
        sum += p.deviation;
        s.min = std::min(s.min, p.deviation);
        s.max = std::max(s.max, p.deviation);
        if (p.verdict) {
            s.pass += *p.verdict == Verdict::Pass;
            s.fail += *p.verdict == Verdict::Fail;
            s.undecided += *p.verdict == Verdict::CannotDecide;
        }
        FaceSummary &f = faces[p.face];
        // The first point sets both extremes; starting from 0 would give a face with only positive
        // deviations a minimum of 0.
        if (f.count == 0) {
            f.face = p.face;
            f.min = f.max = p.deviation;
        }
        ++f.count;
        // A running sum until the loop over the faces divides it by the count.
        f.mean += p.deviation;
        f.min = std::min(f.min, p.deviation);
        f.max = std::max(f.max, p.deviation);
        if (!p.verdict) face_unjudged[p.face] = true;
        f.verdict = worse(f.verdict, p.verdict);
    }
    s.mean = sum / double(ps.size());
    for (auto &[id, f] : faces) {
        f.mean /= double(f.count);
        // A face some of whose points have no verdict is not a pass.
        if (face_unjudged[id] && f.verdict == Verdict::Pass) f.verdict = Verdict::CannotDecide;
        s.faces.push_back(f);
    }
    // With deviations from -0.03 to 0.12 and a tolerance of 0.05, the largest candidate is 0.12,
    // so the range is ±0.12. The last term keeps the width above 0 when the deviations and the
    // tolerance are all 0.
    const double reach = std::max({std::fabs(s.min), std::fabs(s.max), 2 * tolerance, 1e-6});
    s.hi = reach;
    s.lo = -reach;
    s.bins.assign(std::max<std::size_t>(bins, 1), 0);
    for (const auto &p : ps) {
        const double x = (p.deviation - s.lo) / (s.hi - s.lo) * double(s.bins.size());
        // A deviation equal to hi would land one past the end and goes into the last bin instead.
        // With 41 bins, 0 gives 20.5 and so bin 20, the middle one.
        ++s.bins[std::min(s.bins.size() - 1, static_cast<std::size_t>(std::max(0.0, x)))];
    }
    std::vector<std::size_t> order(ps.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t n = std::min(worst, order.size());
    // Puts only the first n in order, which is cheaper than a full sort; points of equal size come
    // in no fixed order.
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(n), order.end(), [&ps](std::size_t a, std::size_t b) {
        return std::fabs(ps[a].deviation) > std::fabs(ps[b].deviation);
    });
    s.worst.assign(order.begin(), order.begin() + std::ptrdiff_t(n));
    return s;
}

} // namespace kdx::view
