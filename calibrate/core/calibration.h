// Bar self-calibration: refines the nine setup parameters (three scales,
// three base distances, three top cords) from measurements of a bar of known
// length in several poses.  Qt-free; the geometry, the parameter record, the
// measurement lines and the files are the library's own, through its seam
// (kordavex_seam).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kdxseam/files.h"
#include "kdxseam/mline.h"
#include "kdxseam/record.h"
#include "kordavex.h"
#include "setupmodel.h"

namespace kdx::cal {

// The parameters, their model and the setup's own readings are the
// points' (setupmodel.h): the calibration refines what they carry.
constexpr int kParams = points::kSetupParams;
// Parameter order: scale 1..3 (mm/count), d12, d23, d31 (mm), t1..t3 (mm).
using Params = points::SetupParams;
inline constexpr const auto &kParamNames = points::kSetupParamNames;
inline constexpr const auto &kParamUnits = points::kSetupParamUnits;
using points::Priors;
using points::SetupTolerances;
using points::setup_priors;

inline Params params_of(const ParameterRecord &r) { return points::setup_params(r); }
// The record in force with the parameters replaced; the derived base
// triangle (p3x, p3y, p3ySquared) comes from the library's own
// base_from_distances, the arithmetic of its setup.  Card address, bar length
// and counts stay.  False when the three distances form no triangle.
bool record_with(const ParameterRecord &in_force, const Params &p, ParameterRecord &out);

// Point from counts exactly as the library's measure computes it with these
// parameters; false when the library would write "illegal".
bool point_from_counts(const Params &p, const CountTriple &counts, Vector3 &out);
// Same, with the derived triangle taken from a record as read_parameter does.
bool point_from_record(const ParameterRecord &r, const CountTriple &counts, Vector3 &out);

// Inverse of the trilateration: the counts that gave point `p` under the
// record `r`.  `off` is how far the real-valued counts were from whole ones
// (largest of the three); a point written by the library with these
// parameters is off by far less than 0.01 count.  Counts are reduced to the
// card's 24 bits as the card holds them.
bool counts_from_point(const ParameterRecord &r, const Vector3 &p, CountTriple &out, double &off);

// One line of a measurement file.
struct MeasuredLine {
    int line = 0;         // 1-based
    bool illegal = false; // the library could not compute a point
    Vector3 p{};
};
struct Measurements {
    std::vector<MeasuredLine> lines;
    std::string error; // empty when the text is a measurement file
};
// The lines of a measurement file, through the one line reader
// (kdx::read_point_lines), with errors in this tool's words.
Measurements parse_measurements(std::string_view text);

struct Pose {
    int first_line = 0; // line of the first end; the second is the next line
    CountTriple a{}, b{};
};

// Pairs lines 1-2, 3-4, ... into poses and recovers their counts.  A pose
// with an "illegal" end is dropped (and named in `dropped`).  `error` is set
// for an odd number of lines, no lines, or points that do not come from
// whole counts under `r` (a parameter file other than the one in force).
struct PoseSet {
    std::vector<Pose> poses;
    std::vector<std::string> dropped;
    std::string error;
};
PoseSet make_poses(const Measurements &m, const ParameterRecord &r);

struct Fit {
    Params before{}, after{};
    Params sigma{};                       // standard deviation of each parameter after the fit
    bool sigma_known = false;             // more poses than parameters
    std::vector<double> err_before;       // bar-length error per pose, mm (NaN: no point)
    std::vector<double> err_after;
    std::array<double, kParams> singular{}; // of the column-scaled Jacobian, largest first
    int rank = 0;
    double condition = 0;                 // largest / smallest singular value
    int weakest = -1;                     // parameter the poses determine least, -1 if none stands out
    std::array<double, kParams> weak_direction{}; // right singular vector of the smallest value
    bool degenerate = false;              // the poses do not determine all nine
    bool solved = false;                  // solver converged to a usable result
    std::string solver_message;
    int iterations = 0;
    double rms_before = 0, rms_after = 0, max_before = 0, max_after = 0;
    // Sum of squared weighted residuals over its degrees of freedom: 1 when
    // the residuals are what count rounding (and the setup's tolerances,
    // with priors) explain.  Above 1 the deviations are scaled up by its root.
    double variance_factor = 0;
    bool priors_used = false;
    double bar_u95 = 0;                   // the bar's expanded uncertainty the covariance holds, mm
    // The parameters' change (fit units) for one standard uncertainty of
    // the bar: the covariance holds its outer product.
    std::array<double, kParams> bar_shift{};
    // Of the parameters after the fit, in the fit's units (a scale in 1/1000
    // of itself, a length in mm), row-major, scaled as sigma is.
    std::array<double, kParams * kParams> covariance{};
};

// Condition above which the poses count as not determining the parameters.
constexpr double kMaxCondition = 1.0e3;

// With `priors`, the setup's own readings join the bar poses as weighted
// observations (priors.h).
// `bar_u95`: the bar length's expanded (k = 2) uncertainty, mm, as its
// certificate states it; it joins the parameters' covariance (and so the
// deviations and the predicted accuracy).  0: the bar is taken as exact.
Fit calibrate(const Params &start, const std::vector<Pose> &poses, double bar_length, const Priors *priors = nullptr,
              double bar_u95 = 0.0);

// The same fit with the bar's length as a tenth unknown (the setup's
// readings fix the scale): the length the poses fit best, and the variance
// factor then.  Not ok with too few poses or when the solver cannot start.
struct BarFit {
    bool ok = false;
    double bar = 0;
    double variance_factor = 0;
};
BarFit best_bar(const Params &start, const std::vector<Pose> &poses, double bar_length, const Priors *priors);

// The derivatives the solver works with, in parameter units: row i holds
// d(bar-length error of pose i) / d(parameter k) at `p`.
std::vector<Params> bar_jacobian(const Params &p, const std::vector<Pose> &poses, double bar_length);

// Human-readable report of a fit.
std::string report(const Fit &f, const std::vector<Pose> &poses, double bar_length);
// What kind of pose would fix a degenerate set; empty when not degenerate.
std::string degeneracy_advice(const Fit &f, const std::vector<Pose> &poses, const ParameterRecord &r);

// Files, through the seam's file module (kdx::read_regular_file and
// kdx::replace_file).  Errors name the path.
// The record in force; it must hold a completed setup (kdx::setup_problem).
bool read_record(const std::string &path, ParameterRecord &out, std::string &error);
// Replaces `path` with `r` in the stored record format, the previous file
// kept as PATH.bak; both keep the file's mode.
bool write_record(const std::string &path, const ParameterRecord &r, std::string &error);

} // namespace kdx::cal
