// The honest part of the calibration report: what the bar's length means
// for every length, repeated poses, and the accuracy the refined
// parameters are predicted to give over the volume the poses span.
#pragma once

#include <string>
#include <vector>

#include "calibration.h"
#include "design.h"
#include "priors.h"

namespace kdx::cal {

// The one sentence every calibration output carries.
extern const char *const kBarSentence;

// Later poses whose two ends lie within `tolerance` mm of an earlier
// pose's (in either order).  `same_counts` when all six counts are equal:
// such a pose adds no new observation.
struct Repeat {
    int pose = 0, of = 0; // 0-based
    bool same_counts = false;
};
std::vector<Repeat> find_repeats(const std::vector<Pose> &poses, const ParameterRecord &r, double tolerance = 5.0);

struct Assessment {
    Prediction prediction;      // after refinement, over the volume the poses span
    double ratio = 0;           // prediction.worst / prediction.floor
    bool enough = false;        // ratio within kEnoughRatio
    std::vector<std::string> add; // poses that would help most, when not enough
};
// Predicted worst error at most this many times the rounding floor.
constexpr double kEnoughRatio = 2.0;

Assessment assess(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &in_force, double bar);

std::string assessment_text(const Fit &f, const Assessment &a);

} // namespace kdx::cal
