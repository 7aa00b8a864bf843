// A fitted feature as the window hands it to the exports and the report:
// its name, the fit, what it is toleranced to, and the points it came from.
// Qt-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fit.h"
#include "frame.h"
#include "relations.h"
#include "tolerance.h"

namespace kdx::view {

struct NamedFeature {
    std::string name;
    kdx::features::Feature feature; // in the measuring frame, as fitted
    // A size tolerance applies to the feature's size (see `Judged`), a form
    // tolerance (Tolerance::form_zone) to its form.
    std::optional<kdx::features::Tolerance> tolerance;
    std::string points; // the measurement lines it was fitted to, as the user chose them: "41-52"
    // Those points, measuring frame: the extent a line, plane, cylinder or
    // cone is drawn over.  Without them such a feature is not drawn.
    std::vector<kdx::features::Vec3> measured;
};

// A distance or an angle between features, as computed by relations.h.
struct NamedRelation {
    std::string name;    // "hole to edge"
    std::string between; // "HOLE1, EDGE"
    bool angle = false;  // degrees; otherwise mm
    kdx::features::Value value;
    std::optional<kdx::features::Tolerance> tolerance;
};

// What a feature's tolerance is checked against, and the verdict.
//   size: circle, cylinder, sphere: the diameter; cone: the included angle
//         (degrees); lines, planes and points have none.
//   form: the minimum-zone form where computed, else the Gaussian range.
struct Judged {
    bool toleranced = false;
    std::string characteristic; // "diameter", "angle", "form"; empty when there is none
    double value = 0;           // mm or degrees
    double u95 = -1;            // negative: not known
    kdx::features::Judgement judgement;
};

Judged judge_feature(const NamedFeature &f);
Judged judge_relation(const NamedRelation &r);

// Frame-free quantities of a feature.
double form_value(const kdx::features::Feature &f);
// 95% expanded uncertainties; negative when not known.
double u95_position(const kdx::features::Feature &f);
double u95_direction_deg(const kdx::features::Feature &f);
double u95_radius(const kdx::features::Feature &f);
double u95_half_angle_deg(const kdx::features::Feature &f);
double u95_form(const kdx::features::Feature &f);

bool has_direction(kdx::features::Kind k);
bool has_radius(kdx::features::Kind k);

} // namespace kdx::view
