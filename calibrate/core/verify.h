// A length test of the instrument, as a workshop makes it before it trusts
// a day's work (in the manner of ISO 10360-2): a calibrated bar measured at
// several positions along seven lines through the working volume (the four
// space diagonals and the three axis directions).  Each length's error E is
// stated with its 95 % uncertainty from the instrument's model (the probe's
// count rounding at both ends, the setup's parameters with their
// covariance, the bar's own certified uncertainty), and judged against a
// maximum permissible error by the features' one verdict rule: pass only
// when |E| + U95 <= MPE, fail when |E| - U95 > MPE, otherwise "cannot
// decide".  Qt-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "calibration.h"
#include "design.h"
#include "plan.h"
#include "tolerance.h"

namespace kdx::cal {

// Positions along each of the seven lines.
constexpr int kVerifyPositions = 5;

// The test's poses for a bar of length `bar` over the working volume of p:
// line by line, kVerifyPositions evenly spaced placements of the bar along
// each line that holds it.  Empty when no line holds the bar.
std::vector<PlannedPose> verify_plan(const Params &p, double bar);

// A length in mm as typed (a bar, its uncertainty): a finite decimal
// number above 0 with '.' as the decimal mark, whatever the locale.
bool parse_length(std::string_view text, double &out);

// "A+L/K" (mm; L the length in mm) or "A": the maximum permissible error
// of a length.
struct Mpe {
    double a = 0, k = 0; // k = 0: no length term
    std::string text;    // as given
    double at(double length) const { return a + (k > 0 ? length / k : 0.0); }
};
// False, with why, for anything but "A" or "A+L/K" with A >= 0 and K > 0.
bool parse_mpe(std::string_view text, Mpe &out, std::string &why);

struct LengthResult {
    int pose = 0;          // 1-based, in the file
    double nominal = 0, measured = 0, error = 0, u95 = 0;
    double u95_rounding = 0; // the part count rounding alone gives
    double mpe = 0;          // when an MPE was given
    features::Verdict verdict = features::Verdict::CannotDecide;
};
struct LengthTest {
    std::vector<LengthResult> lengths;
    std::vector<std::string> dropped; // poses with an "illegal" end
    double max_abs_error = 0;
    bool have_mpe = false;
    Mpe mpe;
    features::Verdict verdict = features::Verdict::CannotDecide;
    std::string error;
};

// The lengths of `m` (two lines a pose) measured under the record `r`,
// whose parameters have covariance `cov` (fit units, design.h); the bar's
// expanded (k = 2) uncertainty `bar_u95`, 0 when the bar is taken as exact.
LengthTest length_test(const Measurements &m, const ParameterRecord &r, const Matrix9 &cov, double bar,
                       double bar_u95, const Mpe *mpe);

// The report as text, and as one JSON object:
// {"lengths": [{"pose", "nominal", "measured", "error", "u95", "verdict"}...],
//  "max_abs_error", "mpe" (text or null), "verdict"}.
std::string length_test_text(const LengthTest &t);
std::string length_test_json(const LengthTest &t);

} // namespace kdx::cal
