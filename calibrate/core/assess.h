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
// The poses a fit counts: a repeat with the very same counts adds no new
// observation and is left out.
std::vector<Pose> counted_once(const std::vector<Pose> &poses, const std::vector<Repeat> &repeats);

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

// What writing the refined setup gives: the record, or why nothing may be
// written (a degenerate or unsolved fit, a prediction above kEnoughRatio x
// the floor without `force`, refined distances that form no triangle).
// kordavex-calibrate --write and the points view's calibration both decide
// here, and then write with write_record.
struct Refined {
    bool ok = false;
    bool not_enough = false; // refused only because the poses are not enough
    std::string why;         // one or more lines, each ending in '\n'
    ParameterRecord record{};
};
Refined refined_record(const Fit &f, const Assessment &a, const std::vector<Pose> &poses,
                       const ParameterRecord &in_force, bool force);

} // namespace kdx::cal
