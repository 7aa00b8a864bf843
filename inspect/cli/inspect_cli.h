// kordavex-inspect: the deviations of a measurement file's points from a
// part's model.  The whole program but main(), so that the tests run it in
// process.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model.h"
#include "setupcov.h"

namespace kdx::inspect::cli {

// A measured point's covariance (mm^2) from the setup in force; empty when
// the setup does not determine the point.
using CovarianceOf = std::function<std::optional<Mat3>(const Vec3 &)>;

// The setup in force: `cfg`, or else kordavex.cfg beside the measurement
// file or in the working folder.  A covariance for each point, or `error`
// for a named file that is not a setup; no setup found is not an error:
// `why_none` says that the deviations come without uncertainties.  The
// setup's own uncertainty, shared by all points, comes apart in `term`.
struct Setup {
    CovarianceOf covariance;
    points::SetupTerm term;
    std::string error;
    std::string why_none;
};
Setup setup_from(const std::string &measurement, const std::string &cfg);

// Exit status: 0 done, 1 the input gives no result (model, points,
// alignment), 2 a wrong command line.  `args` without the program's name.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

extern const char *const kUsage;

} // namespace kdx::inspect::cli
