// The refined setup's uncertainty, kept beside the record it belongs to:
// kordavex.cfg.cal.json.  The 120-byte record has no room for it and must
// not change; this file holds the nine parameters, their covariance, the
// variance factor and the predicted accuracy, the date, the measurement
// file with its checksum and the bar with its uncertainty, and the
// record's own checksum: when kordavex.cfg changes (a new setup,
// Reinitialise and Accept), the file no longer applies, and every program
// says so instead of using it.  Qt-free, over Eigen and nlohmann-json only,
// so that it can move below the points.
#pragma once

#include <string>

#include "calibration.h"
#include "design.h"

namespace kdx::cal {

// The calibration file of a parameter file: PATH + ".cal.json".
std::string calfile_path(const std::string &record_path);

// The parameters' covariance in force for a record read from
// `record_path`: the calibration file's when it applies to `r`, else the
// one the setup's own tolerances give (the priors the calibration starts
// from).  `source` says which, for a report ("the setup's covariance from
// kordavex.cfg.cal.json of 2026-12-16" or "... from the setup's tolerances,
// as no calibration file applies: <why>").
struct SetupCovariance {
    Matrix9 covariance = Matrix9::Zero(); // fit units (design.h)
    bool from_file = false;
    std::string source;
};
SetupCovariance setup_covariance(const std::string &record_path, const ParameterRecord &r);

} // namespace kdx::cal
