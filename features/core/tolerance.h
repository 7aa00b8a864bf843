// Nominals, tolerances and the verdict, with the measurement's
// uncertainty taken into account (the decision rule of ISO 14253-1):
//   Pass          the value and its whole 95% interval lie within the limits;
//   Fail          the value and its whole 95% interval lie outside them;
//   CannotDecide  the 95% interval straddles a limit, or is wider than the
//                 tolerance zone itself, or the uncertainty is not known.
// A value the instrument cannot decide is never called a pass.
#pragma once

#include <optional>
#include <string>

#include "fit.h"
#include "relations.h"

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
// A form zone against the 95% interval [low, high] for the true form: pass
// when high <= zone, fail when low > zone, otherwise cannot decide.
Judgement judge_form_interval(const Tolerance &t, double value, double low, double high);

// What a tolerance on a feature or a relation judges, and the verdict: the
// one answer that the window, the exports, the report and kordavex-fit
// all give.
//   A tolerance with a nominal judges a size: a circle's, sphere's or
//   cylinder's "diameter", a cone's "full angle"; a plane with a nominal
//   plane its "position".  Without a nominal it is
//   a form zone: "form, minimum zone" where the minimum zone is known,
//   otherwise "form, Gaussian range".  A point has no form, and a
//   constructed feature (an intersection, a midpoint) has no form of its
//   own: a tolerance on what a feature does not have is "nothing to judge",
//   never a pass.
struct Judged {
    bool toleranced = false;    // a tolerance was given
    bool judged = false;        // ... and the feature has what it applies to
    std::string characteristic; // empty when there is none
    double value = 0;           // mm, or degrees when `degrees`
    double u95 = -1;            // negative: not known
    bool degrees = false;
    // A form: the 95% interval for the part's true form, which the measured
    // value (pushed up by the points' noise) need not lie in the middle of.
    bool interval = false;
    double low = 0, high = 0;
    Judgement judgement;        // when judged; judgement.why also says why nothing was judged
};

// A nominal element for a feature (a face of the part's model): a size
// takes its nominal from it through the Tolerance, and a plane's position is
// judged against it: the signed distance of the plane's point from the
// nominal plane along its normal, with the tolerance's nominal 0.
struct NominalShape {
    Feature shape; // a plane: a point on it and its unit normal
    // The nominal's own standard uncertainty along that normal (where the
    // alignment placed it), mm; added to the feature's.
    double position_u = 0;
};

// `constructed`: the feature was made from others, not fitted to points.
// `nominal`: a plane's nominal plane, for its "position".
Judged judge_feature(const Feature &f, bool constructed, const std::optional<Tolerance> &t,
                     const NominalShape *nominal = nullptr);
// `angle`: the value is in degrees ("angle"), otherwise mm ("distance").
Judged judge_relation(const Value &v, bool angle, const std::optional<Tolerance> &t);

// "" when no tolerance was given, "nothing to judge", or verdict_name.
const char *verdict_text(const Judged &j);

// The form a feature reports: the minimum zone where known, else the
// Gaussian range of its residuals.
double form_value(const Feature &f);

} // namespace kdx::features
