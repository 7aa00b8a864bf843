// What the setup already measured, as observations with their tolerances:
// the three bar pulls, the three base distances read through the cords and
// the three typed top cords.  A refinement weighs them against the bar
// poses, so that it keeps what the setup got right.
#pragma once

#include <array>

#include "calibration.h"

namespace kdx::cal {

// Half-widths of the setup's errors (uniform within +-half-width).
struct SetupTolerances {
    double bar_pull = 0.5;    // mm: the cord end held at the bar's end
    double base = 1.5;        // mm: the cord stretched from base to base
    double top = 0.5;         // mm: the top cord measured with a ruler
    double top_reading = 0.1; // mm: the resolution the top cord was typed to
};

struct Priors {
    double bar = 0;                     // the bar length the pulls were made with, mm
    std::array<double, 3> bar_counts{}; // counts of the bar pulls: bar / scale
    std::array<double, 3> base_counts{}; // counts of the base distances: d / scale (cord 1 d12, 2 d23, 3 d31)
    std::array<double, 3> top{};        // typed top cords, mm
    // Standard deviations, mm: the tolerance (uniform, so half-width / sqrt 3)
    // and the rounding of the count (1/sqrt 12 count) or of the typed value.
    std::array<double, 3> sigma_bar{}, sigma_base{}, sigma_top{};
    SetupTolerances tolerances;
};

// The setup's readings, recovered from the record: the counts are the
// record's bar length and distances divided by its scales.
Priors setup_priors(const ParameterRecord &r, const SetupTolerances &tol = {});

constexpr int kPriorRows = 9;
// Each reading predicted by `p` minus the reading, over its standard
// deviation: bar pulls (mm), base distances (mm), top cords (mm).
std::array<double, kPriorRows> prior_residuals(const Priors &pr, const Params &p);

// One sentence on what the priors assume, for the report.
std::string priors_text(const Priors &pr);

} // namespace kdx::cal
