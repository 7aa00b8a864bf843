// The refined setup's uncertainty, kept beside the record it belongs to:
// kordavex.cfg.cal.json.  The 120-byte record has no room for it and must
// not change; this file holds the nine parameters, their covariance, the
// variance factor and the predicted accuracy, the date, the measurement
// file with its checksum, the bar with its uncertainty, and the record's
// own checksum: when kordavex.cfg changes (a new setup, Reinitialise and
// Accept), the file no longer applies, and a program says so instead of
// using it.  Also the one derivative every user of the covariance needs: how
// a trilaterated point moves with the nine parameters.  Qt-free, over Eigen,
// nlohmann-json and OpenSSL's SHA-256 only, so that it can move below the
// points.
#pragma once

#include <string>
#include <string_view>

#include <Eigen/Dense>

#include "calibration.h"

namespace kdx::cal {

// The calibration file of a parameter file: PATH + ".cal.json".
std::string calfile_path(const std::string &record_path);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

struct CalFile {
    std::string date;                // UTC, ISO 8601
    std::string measurements;        // the measurement file as named
    std::string measurements_sha256;
    double bar = 0;                  // mm
    double bar_u95 = 0;              // mm, k = 2; 0: taken as exact
    Params params{};                 // the refined ones (kParamNames order)
    // Of the parameters, in their own units (mm/count for a scale, mm for a
    // length), row-major.
    Eigen::Matrix<double, kParams, kParams> covariance = Eigen::Matrix<double, kParams, kParams>::Zero();
    double variance_factor = 0;
    double predicted_worst = 0, predicted_p95 = 0, rounding_floor = 0; // mm, over the poses' volume
    std::string record_sha256;       // of the record this belongs to, as stored
};

std::string encode_calfile(const CalFile &c);
// False with why for anything but a whole calibration file of this format.
bool decode_calfile(std::string_view text, CalFile &out, std::string &why);

// Whether `c` belongs to the record whose stored bytes are `record_bytes`
// (holding parameters `r`); why not, when not.
bool calfile_applies(const CalFile &c, std::string_view record_bytes, const ParameterRecord &r, std::string &why);

// Replaces the calibration file of `record_path` whole through the seam's
// file module; a new one takes the record's mode, as the record's backup does.
bool write_calfile(const std::string &record_path, const CalFile &c, std::string &error);

// d(point)/d(parameter) at a point measured with `p`: the 3 x 9 Jacobian,
// in the parameters' own units (a point measured at fixed counts moves by
// J dp).  With the covariance C of the parameters, J C J^T is the setup's
// part of the point's covariance, one term shared by all points.  False
// where the point cannot be measured.
bool point_parameter_jacobian(const Params &p, const Eigen::Vector3d &point, Eigen::Matrix<double, 3, kParams> &out);

// The parameters' covariance in force for the record at `record_path`
// (its bytes read and `r` decoded from them): the calibration file's when it
// applies, else the one the setup's own tolerances give (the priors the
// calibration starts from).  `source` says which, for a report.
struct SetupCovariance {
    Eigen::Matrix<double, kParams, kParams> covariance = Eigen::Matrix<double, kParams, kParams>::Zero(); // fit units (design.h)
    bool from_file = false;
    std::string source;
};
SetupCovariance setup_covariance(const std::string &record_path, const ParameterRecord &r);

} // namespace kdx::cal
