// Nominals, tolerances and the verdict, with the measurement's
// uncertainty taken into account (the decision rule of ISO 14253-1):
//   Pass          the value and its whole 95% interval lie within the limits;
//   Fail          the value and its whole 95% interval lie outside them;
//   CannotDecide  the 95% interval straddles a limit, or is wider than the
//                 tolerance zone itself, or the uncertainty is not known.
// A value the instrument cannot decide is never called a pass.
#pragma once

#include <string>

namespace kdx::features {

enum class Verdict { Pass, Fail, CannotDecide };
const char *verdict_name(Verdict v); // "pass", "fail", "cannot decide"

struct Tolerance {
    // Size, distance or angle: nominal with limits (lower <= 0 <= upper,
    // as deviations).  Form: a zone, the largest allowed form; nominal 0.
    double nominal = 0;
    double lower = 0;
    double upper = 0;
    bool form = false;
    double zone = 0;

    static Tolerance limits(double nominal, double minus, double plus) { return {nominal, -minus, plus, false, 0}; }
    static Tolerance form_zone(double zone) { return {0, 0, zone, true, zone}; }
};

struct Judgement {
    double deviation = 0; // value - nominal
    Verdict verdict = Verdict::CannotDecide;
    std::string why; // for CannotDecide
};

// `u95` is the value's 95% expanded uncertainty; negative or NaN: unknown.
Judgement judge(const Tolerance &t, double value, double u95);

} // namespace kdx::features
