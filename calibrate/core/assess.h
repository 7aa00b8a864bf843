// The honest part of the calibration report: what the bar's length means
// for every length, repeated poses, and the accuracy the refined
// parameters are predicted to give over the volume the poses span.
#pragma once

#include <string>
#include <vector>

#include "calibration.h"
#include "design.h"
#include "priors.h"
#include "setupcov.h"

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

// A pose's bar-length error under a fit it is not part of (or, when that
// fit is not solved, under the setup in force), and the standard deviation
// it should have: the pose's own count rounding (bar_row, the model the fit
// weighs by), widened by the fit's variance factor as the report widens
// its deviations, and the uncertainty of the parameters.
struct PoseCheck {
    bool judged = false;       // false where the model cannot judge the pose
    bool by_fit = false;       // under the fit (else under the setup alone)
    double residual = 0;       // mm
    double sigma_rounding = 0; // mm
    double sigma = 0;          // mm
};
PoseCheck check_pose(const Pose &pose, const Fit &f, const Params &start, const Priors &pr, double bar);

// Whether the residuals are what the model explains.  Count rounding and
// the setup's tolerances give a variance factor near 1; a little more is
// noise beyond them (an end not quite seated), and the deviations are
// scaled by it.  Far more is a wrong model, and writing it would wreck the
// setup: a bar of another length than the one given, or single poses far
// off (a misplaced end).  Neither --force nor Apply writes then.
struct ModelCheck {
    bool wrong = false;
    double variance_factor = 0;
    bool bar_explains = false;
    BarFit bar;                 // the poses' own bar, with the bar as an unknown
    struct Outlier {
        int pose = 0;           // 1-based, in the measurement file
        int first_line = 0;
        double residual = 0;    // mm, under the fit of the poses without the outliers
        double sigmas = 0;
    };
    std::vector<Outlier> outliers; // when they explain
    double variance_factor_without = 0;
};
// At most this variance factor is noise beyond count rounding and the
// tolerances; above it the tool looks for a wrong bar or poses far off.
constexpr double kExplainedFactor = 4.0;
// A pose stands out beyond this many standard deviations.
constexpr double kOutlierSigmas = 5.0;
// At most this many poses are named as far off; more is no misplaced end.
constexpr int kMaxOutliers = 5;
// Above this no noise of seating explains the scatter: the lengths spread
// by some 30 x their rounding, about the 0.5 mm a bar pull is held to.
constexpr double kWrongModelFactor = 1000.0;
ModelCheck check_model(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &in_force, double bar);
// Empty when the model is not wrong; otherwise lines saying why.
std::string model_text(const ModelCheck &m, double bar);

struct Assessment {
    double bar = 0;             // the length the fit was given, mm
    ModelCheck model;
    Prediction prediction;      // after refinement, over the volume the poses span
    Prediction design;          // the same without the bar's own uncertainty
    double ratio = 0;           // design.worst / prediction.floor
    bool enough = false;        // ratio within kEnoughRatio
    std::vector<std::string> add; // poses that would help most, when not enough
};
// Predicted worst error at most this many times the rounding floor.
constexpr double kEnoughRatio = 2.0;

Assessment assess(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &in_force, double bar);

std::string assessment_text(const Fit &f, const Assessment &a);

// What writing the refined setup gives: the record, or why nothing may be
// written (a degenerate or unsolved fit, a wrong model whatever `force`
// says, a prediction above kEnoughRatio x the floor without `force`,
// refined distances that form no triangle).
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

// What the calibration file (calfile.h) keeps of a refinement written as
// `record`: the command's --write and the points view's Apply both write
// it with write_calfile after write_record.  `mfile` names the measurement
// file, `mtext` is its text; the date is now (UTC).
points::CalFile calfile_of(const Fit &fit, const Assessment &a, const std::string &mfile, const std::string &mtext,
                   double bar, double bar_u, const ParameterRecord &record);

} // namespace kdx::cal
