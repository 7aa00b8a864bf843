// Bar self-calibration while the poses are measured: the next pose of a
// plan, each pose checked the moment its second end arrives, the running
// predicted accuracy, and the refined setup ready to write.  Qt-free; the
// fit, the prediction and the writing rule are the command's own
// (calibration.h, assess.h), so that what is written here is what
// kordavex-calibrate --write writes for the same points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assess.h"
#include "calibration.h"
#include "plan.h"
#include "priors.h"

namespace kdx::cal {

// A plan as kordavex-calibrate --plan prints it: "x1 y1 z1 x2 y2 z2" (mm) a
// line; blank lines and lines starting with '#' are passed over.  Refused
// with the line named: anything but six numbers, two ends closer than 1 mm,
// no pose at all, more than kMaxPlanPoses.  With `bar` > 0 every pose's
// ends must also lie within kPlanBarTolerance of the bar's length apart: a
// plan for another bar would lead the operator astray.
struct PlanFile {
    std::vector<PlannedPose> poses;
    std::string error; // empty when read
};
constexpr int kMaxPlanPoses = 1000;
constexpr double kPlanBarTolerance = 1.0; // mm
PlanFile parse_plan(std::string_view text, double bar = 0);
// The file through the seam's reader (a regular file of the user's); errors name it.
PlanFile load_plan(const std::string &path, double bar = 0);

// A pair is taken at a planned pose when both its ends lie within this of
// that pose's ends (in either order); the nearest such pose wins.
constexpr double kPoseMatch = 100.0; // mm
// The plan pose a pair of ends (a, b) was taken at by that rule, -1 when none.
int matching_pose(const std::vector<PlannedPose> &plan, const Eigen::Vector3d &a, const Eigen::Vector3d &b);
// A pose is flagged when its bar-length residual is more than this many
// standard deviations from what count rounding and the parameters'
// uncertainty allow.
constexpr double kFlagSigmas = 3.0;
// At most this many pairs leave the fit as flagged; beyond them the poses,
// not single ends, are at fault, and the report's variance factor says so.
constexpr int kMaxLeftOut = 5;
// The flags decide the fits that judge later pairs, and those fits decide
// the flags: settled again at most this many times per update.
constexpr int kMaxSettlePasses = 4;

// One pair of lines (2k+1, 2k+2) of the measurement file.
struct LivePose {
    int first_line = 0;
    int planned = -1;       // plan pose it was taken at (0-based), -1 off the plan
    bool illegal = false;   // an end without a point: nothing to check
    double length = 0;      // measured, with the setup in force, mm
    double deviation = 0;   // length - bar, mm
    // The check: the bar-length error under the parameters refined from
    // the poses before this one that are not flagged now (with the setup's
    // readings), or,
    // before nine poses make a fit, under the setup in force; a pose taken
    // before there was a fit is judged again by the fit of all the others
    // once there is one.  `limit` is kFlagSigmas x its standard deviation:
    // this pose's own count rounding (bar_row, the model the fit weighs
    // by) and the uncertainty of those parameters.
    bool judged = false;    // false where the model cannot judge the pose
    bool by_fit = false;    // residual from a fit (else from the setup alone)
    double residual = 0;    // mm
    double sigma_rounding = 0; // the pose's own count rounding, mm
    double limit = 0;       // mm
    bool flagged = false;
    // A redo that measured the same length as the flagged pair it replaced
    // (within their rounding): the pose is right, and it is taken.
    bool confirmed = false;
    int replaced_by = -1;   // index of the later pair that redid it
    bool in_fit = false;
};

struct LiveState {
    std::vector<LivePose> poses;      // every complete pair, in file order
    bool half = false;                // the first end of the next pose is in
    int next = -1;                    // plan pose to measure next; -1 when all are taken
    bool next_is_redo = false;        // it was taken and flagged: measure it again
    int taken = 0;                    // plan poses with a pair in the fit
    int flagged = 0;                  // pairs flagged and not redone
    std::vector<Pose> fit_poses;      // what the fit counts
    Fit fit;
    bool fitted = false;              // fit.solved with its covariance
    Assessment assessment;            // ok once fitted
    std::string error;                // the points cannot be used (named)
};

class LiveCalibration {
public:
    // `in_force`: the setup the points are measured with (read_record);
    // `plan`: from load_plan with the same bar; `bar_u95`: the bar's
    // certified expanded uncertainty (k = 2), mm, as kordavex-calibrate
    // --bar-u takes it; 0 takes the bar as exact.
    LiveCalibration(std::vector<PlannedPose> plan, const ParameterRecord &in_force, double bar, double bar_u95 = 0);

    // All the lines of the measurement file so far, in order.  The poses
    // are judged and fitted again only when a pair completes or changes;
    // a first end alone only moves `half`.  True when the pairs changed.
    bool update(const std::vector<MeasuredLine> &lines);

    // The bar's uncertainty, as the command puts it: into the covariance of
    // the fit of the accepted poses and so into the prediction, never into
    // the checks of single poses (it moves every length alike, and a pose's
    // residual against the others with it).
    void set_bar_u95(double u);
    double bar_u95() const { return bar_u95_; }

    const LiveState &state() const { return state_; }
    const std::vector<PlannedPose> &plan() const { return plan_; }
    const ParameterRecord &in_force() const { return in_force_; }
    double bar() const { return bar_; }
    // What kordavex-calibrate --write would write for the poses in the fit.
    Refined refined(bool force) const;

private:
    std::vector<PlannedPose> plan_;
    ParameterRecord in_force_;
    double bar_;
    double bar_u95_ = 0;
    Priors priors_;
    LiveState state_;
    // The pairs of the last update, each one's judgement with the pairs of
    // the fit that judged it, and which pairs that update left flagged.
    struct Judgement {
        std::vector<int> by;
        LivePose judged;
    };
    std::vector<MeasuredLine> seen_;
    bool seen_ok_ = false; // the last update read its pairs
    std::vector<Judgement> memo_;
    std::vector<char> flagged_;

    // The parts of update: the pairs of the file; how many of them the
    // last update saw unchanged; each pair judged by the fit of the pairs
    // before it not flagged now; the fit of the accepted pairs, with those
    // judged before there was a fit judged again.  Returns the flags.
    bool read_pairs(const std::vector<MeasuredLine> &lines, LiveState &s, std::vector<Pose> &pose_of) const;
    std::size_t unchanged_pairs(const std::vector<MeasuredLine> &lines) const;
    void judge_in_order(LiveState &s, const std::vector<Pose> &pose_of, const std::vector<int> &first_replacer,
                        const std::vector<signed char> &flag_of, std::size_t known);
    std::vector<char> settle_fit(LiveState &s, const std::vector<Pose> &pose_of, const std::vector<int> &cand,
                                 Fit &fit, std::vector<Pose> &used) const;
    // The fit of the accepted poses with the bar's uncertainty, and its assessment.
    void assess_fit(LiveState &s, Fit fit) const;
};

} // namespace kdx::cal
