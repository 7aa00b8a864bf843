/*
 * Turns a measured value, its 95% uncertainty and a tolerance into a verdict. judge_feature and
 * judge_relation choose the number to be judged and put it with its U95 into a Judged. From there
 * judge tests the interval value +- U95 against the limits, while a form with known noise goes to
 * judge_form_interval with an interval of its own. An unknown uncertainty travels as -1 and ends
 * as "cannot decide". No state is kept between calls.
 */
#include "tolerance.h"

#include <cmath>
#include <numbers>

namespace kdx::features {

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::CannotDecide: return "cannot decide";
    }
    return "?";
}

// A Judgement starts as CannotDecide, so the early returns only add a reason. With limits of
// +-0.05 and a deviation of 0.03, a U95 of 0.01 gives 0.02..0.04 and passes; a U95 of 0.03 gives
// 0.00..0.06, which crosses the upper limit and stays undecided.
Judgement judge(const Tolerance &t, double value, double u95) {
    Judgement j;
    j.deviation = value - t.nominal;
    const double lo = t.form ? -INFINITY : t.lower; // form has no lower limit that can fail
    const double hi = t.upper;
    if (!(std::isfinite(value))) {
        j.why = "no value";
        return j;
    }
    // Written as a negation so that NaN, which compares false with everything, is caught along
    // with the negative values.
    if (!(u95 >= 0)) {
        j.why = "the uncertainty is not known";
        return j;
    }
    const double zone = t.form ? t.zone : t.upper - t.lower;
    // Tested before the limits, so even a value far outside them stays undecided when its U95
    // exceeds the zone's full width.
    if (u95 > zone) {
        j.why = "the 95% uncertainty is larger than the tolerance zone";
        return j;
    }
    const double d = j.deviation;
    if (d - u95 >= lo && d + u95 <= hi) {
        j.verdict = Verdict::Pass;
    } else if (d - u95 > hi || d + u95 < lo) {
        j.verdict = Verdict::Fail;
    } else {
        j.why = "the 95% interval reaches over a limit";
    }
    return j;
}

// The verdict rests on low and high; value only gives the deviation. For a zone of 0.02,
// 0.010..0.018 passes, 0.021..0.030 fails and 0.015..0.025 is undecided.
Judgement judge_form_interval(const Tolerance &t, double value, double low, double high) {
    Judgement j;
    j.deviation = value - t.nominal;
    if (!std::isfinite(value) || !std::isfinite(low) || !std::isfinite(high)) {
        j.why = "no value";
        return j;
    }
    if (high <= t.zone) j.verdict = Verdict::Pass;
    else if (low > t.zone) j.verdict = Verdict::Fail;
    else j.why = "the 95% interval for the true form reaches over the zone";
    return j;
}

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;

double expanded(const Feature &f, double u) { return f.u.known ? kK95 * u : -1; }

// Works on a copy, so what the caller has already filled in, such as toleranced, is kept.
Judged nothing_to_judge(Judged j, std::string why) {
    j.judged = false;
    j.judgement = Judgement{};
    j.judgement.why = std::move(why);
    return j;
}

} // namespace

double form_value(const Feature &f) { return f.form.minimum_zone ? *f.form.minimum_zone : f.form.range(); }

Judged judge_feature(const Feature &f, bool constructed, const std::optional<Tolerance> &t,
                     const NominalShape *nominal) {
    Judged j;
    if (!t) return j;
    j.toleranced = true;
    if (t->form) {
        if (f.kind == Kind::Point) return nothing_to_judge(j, "a point has no form");
        if (constructed) return nothing_to_judge(j, "a constructed feature has no form of its own");
        j.characteristic = f.form.minimum_zone ? "form, minimum zone" : "form, Gaussian range";
        j.value = form_value(f);
        j.u95 = expanded(f, f.u.form);
        if (f.u.known && f.form.noise_known) {
            // The noise pushes every measured form up: judged on the interval
            // for the true form, not on value +- U95.
            j.interval = true;
            j.low = f.form.interval95_low;
            j.high = f.form.interval95_high;
            j.judged = true;
            j.judgement = judge_form_interval(*t, j.value, j.low, j.high);
            // A form read below what a perfect feature of these points
            // reads is more than their noise explains: its interval closes
            // on next to nothing and would pass a zone however fine.  The
            // points do not resolve a zone finer than that floor.
            if (j.judgement.verdict == Verdict::Pass && j.value < f.form.noise_floor && t->zone < f.form.noise_floor) {
                // A floor of 0.010, a zone of 0.005 and a form of 0.004 come here; with a zone of
                // 0.012 the pass would stand.
                j.judgement.verdict = Verdict::CannotDecide;
                j.judgement.why = "the form reads below what a perfect feature of these points reads, which is more "
                                  "than the zone";
            }
            return j;
        }
    } else if (f.kind == Kind::Circle || f.kind == Kind::Cylinder || f.kind == Kind::Sphere) {
        j.characteristic = "diameter";
        j.value = 2 * f.radius;
        j.u95 = f.u.known ? 2 * kK95 * f.u.radius : -1;
    } else if (f.kind == Kind::Plane && nominal && nominal->shape.kind == Kind::Plane) {
        // Where the plane lies against its nominal, at its points' centre.
        const Vec3 n = nominal->shape.direction;
        j.characteristic = "position";
        j.value = n.dot(f.point - nominal->shape.point);
        // The covariance's top left block belongs to the plane's point; n'Cn is its variance along
        // the normal. The nominal's variance adds as independent: 0.003 and 0.004 give 0.005.
        const double var = n.dot(f.u.cov.block<3, 3>(0, 0) * n) + nominal->position_u * nominal->position_u;
        j.u95 = f.u.known && var >= 0 ? kK95 * std::sqrt(var) : -1;
    } else if (f.kind == Kind::Cone) {
        j.characteristic = "full angle";
        j.degrees = true;
        j.value = 2 * f.half_angle * kDeg;
        j.u95 = f.u.known ? 2 * kK95 * f.u.half_angle * kDeg : -1;
    } else {
        return nothing_to_judge(j, std::string("a ") + kind_name(f.kind) + " has no size");
    }
    j.judged = true;
    j.judgement = judge(*t, j.value, j.u95);
    return j;
}

Judged judge_relation(const Value &v, bool angle, const std::optional<Tolerance> &t) {
    Judged j;
    j.characteristic = angle ? "angle" : "distance";
    j.degrees = angle;
    // NaN makes judge answer "no value", which the relation's own error replaces below.
    j.value = v.ok ? v.value : NAN;
    j.u95 = v.ok && v.known ? v.expanded() : -1;
    if (!t) return j;
    j.toleranced = true;
    j.judged = true;
    j.judgement = judge(*t, j.value, j.u95);
    if (!v.ok && !v.error.empty()) j.judgement.why = v.error;
    return j;
}

const char *verdict_text(const Judged &j) {
    if (!j.toleranced) return "";
    // Must come before the verdict is read: nothing_to_judge leaves that at CannotDecide.
    if (!j.judged) return "nothing to judge";
    return verdict_name(j.judgement.verdict);
}

} // namespace kdx::features
