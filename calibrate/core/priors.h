// What the setup already measured, as observations with their tolerances:
// the three bar pulls, the three base distances read through the cords and
// the three typed top cords.  A refinement weighs them against the bar
// poses, so that it keeps what the setup got right.
#pragma once

#include <array>

#include "calibration.h"

namespace kdx::cal {

// SetupTolerances, Priors and setup_priors() are the points' own
// (setupmodel.h): the same tolerances give a setup its uncertainty when no
// calibration applies.

constexpr int kPriorRows = 9;
// Each reading predicted by `p` minus the reading, over its standard
// deviation: bar pulls (mm), base distances (mm), top cords (mm).
std::array<double, kPriorRows> prior_residuals(const Priors &pr, const Params &p);

// One sentence on what the priors assume, for the report.
std::string priors_text(const Priors &pr);

} // namespace kdx::cal
