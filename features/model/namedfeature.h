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

namespace kdx::features {

struct NamedFeature {
    std::string name;
    kdx::features::Feature feature; // in the measuring frame, as fitted
    // A size tolerance applies to the feature's size (see judge_feature), a form
    // tolerance (Tolerance::form_zone) to its form.
    std::optional<kdx::features::Tolerance> tolerance;
    std::string points; // the measurement lines it was fitted to, as the user chose them: "41-52"
    // Those points, measuring frame: the extent a line, plane, cylinder or
    // cone is drawn over.  Without them such a feature is not drawn.
    std::vector<kdx::features::Vec3> measured;
    bool constructed = false; // made from other features: no points, no form of its own
    // A plane's nominal plane (from the part's model): its position is judged.
    std::optional<kdx::features::NominalShape> nominal;
};

// A distance or an angle between features, as computed by relations.h.
struct NamedRelation {
    std::string name;    // "hole to edge"
    std::string between; // "HOLE1, EDGE"
    bool angle = false;  // degrees; otherwise mm
    kdx::features::Value value;
    std::optional<kdx::features::Tolerance> tolerance;
};

// The one verdict (tolerance.h), for a named feature or relation.
inline Judged judge(const NamedFeature &f) {
    return judge_feature(f.feature, f.constructed, f.tolerance, f.nominal ? &*f.nominal : nullptr);
}
inline Judged judge(const NamedRelation &r) { return judge_relation(r.value, r.angle, r.tolerance); }

// 95% expanded uncertainties; negative when not known.
double u95_position(const kdx::features::Feature &f);
double u95_direction_deg(const kdx::features::Feature &f);
double u95_radius(const kdx::features::Feature &f);
double u95_half_angle_deg(const kdx::features::Feature &f);
double u95_form(const kdx::features::Feature &f);

bool has_direction(kdx::features::Kind k);
bool has_radius(kdx::features::Kind k);

} // namespace kdx::features
