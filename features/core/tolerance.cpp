#include "tolerance.h"

#include <cmath>

namespace kdx::features {

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::CannotDecide: return "cannot decide";
    }
    return "?";
}

Judgement judge(const Tolerance &t, double value, double u95) {
    Judgement j;
    j.deviation = value - t.nominal;
    const double lo = t.form ? -INFINITY : t.lower; // form has no lower limit that can fail
    const double hi = t.upper;
    if (!(std::isfinite(value))) {
        j.why = "no value";
        return j;
    }
    if (!(u95 >= 0)) {
        j.why = "the uncertainty is not known";
        return j;
    }
    const double zone = t.form ? t.zone : t.upper - t.lower;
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

} // namespace kdx::features
