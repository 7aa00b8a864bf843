// The setup's uncertainty and how it reaches the points.
//
// After a bar calibration the nine parameters' covariance is kept beside
// the record it belongs to: kordavex.cfg.cal.json.  The 120-byte record has
// no room for it and must not change; this file holds the nine parameters,
// their covariance, the variance factor and the predicted accuracy, the
// date, the measurement file with its checksum, the bar with its
// uncertainty, and the record's own checksum: when kordavex.cfg changes (a
// new setup, Reinitialise and Accept), the file no longer applies, and a
// program says so instead of using it.  Without one, the setup's own
// tolerances give the covariance.
//
// An error of the parameters moves every point at once, each by J_i dp, so
// the setup's part of the points' covariance is one correlated term: J_i C
// J_j^T between points i and j.  It is carried as C's Cholesky factor L
// (C = L L^T): each point's J_i L is its move for one standard deviation
// of nine independent parts of the setup's error.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <Eigen/Core>

#include "mline.h"
#include "setupmodel.h"

namespace kdx::points {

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
    SetupParams params{};            // the refined ones (kSetupParamNames order)
    // Of the parameters, in their own units (mm/count for a scale, mm for a
    // length), row-major.
    SetupMatrix covariance = SetupMatrix::Zero();
    double variance_factor = 0;
    double predicted_worst = 0, predicted_p95 = 0, rounding_floor = 0; // mm, over the poses' volume
    std::string record_sha256;       // of the record this belongs to, as stored
};

std::string encode_calfile(const CalFile &c);
// False with why for anything but a whole calibration file of this format.
bool decode_calfile(std::string_view text, CalFile &out, std::string &why);

// Whether `c` belongs to the record whose stored bytes are `record_bytes`
// (holding parameters `r`); why not, when not.
bool calfile_applies(const CalFile &c, std::string_view record_bytes, const kdx::ParameterRecord &r, std::string &why);

// Replaces the calibration file of `record_path` whole through the seam's
// file module; a new one takes the record's mode, as the record's backup does.
bool write_calfile(const std::string &record_path, const CalFile &c, std::string &error);

// The parameters' covariance in force for the record at `record_path`
// (its bytes read and `r` decoded from them): the calibration file's when it
// applies, else the one the setup's own tolerances give (the priors the
// calibration starts from).
struct SetupCovariance {
    SetupMatrix covariance = SetupMatrix::Zero(); // fit units (setupmodel.h)
    bool from_file = false;
    std::string source;    // which, in a sentence, for a report
    std::string statement; // which, in a line for every output: "setup uncertainty: from ..."
};
SetupCovariance setup_covariance(const std::string &record_path, const kdx::ParameterRecord &r);

// The setup's correlated term, ready for many points.
class SetupTerm {
public:
    SetupTerm() = default;
    // False (and known() false) when the covariance has no factor.
    bool set(const SetupParams &p, const SetupMatrix &covariance, bool from_file, std::string statement);

    bool known() const { return known_; }
    bool from_file() const { return from_file_; }
    // "setup uncertainty: from ..." for every output that uses it.
    const std::string &statement() const { return statement_; }
    const SetupMatrix &factor() const { return l_; } // L, fit units

    // J(x) L, mm: the point's move for one standard deviation of each of
    // nine independent parts of the setup's error.  False where the point
    // cannot be measured.
    bool shift(const Vec3 &x, SetupJacobian &out) const;
    // Column k of it alone.
    bool shift(const Vec3 &x, int k, Vec3 &out) const;
    // J(x) C J(x)^T, mm^2; false as for shift().
    bool covariance(const Vec3 &x, Eigen::Matrix3d &out) const;
    // The same from what the seam worked out for the point: its rounding
    // factor (PointCovariance::factor) at x under geometry `g`.  Cheaper
    // when `g` is the term's own setup; otherwise as above.
    bool covariance(const Vec3 &x, const kdx::Geometry &g, const double (&factor)[3][3], Eigen::Matrix3d &out) const;

private:
    bool known_ = false, from_file_ = false;
    std::string statement_;
    SetupMatrix l_ = SetupMatrix::Zero(), cov_ = SetupMatrix::Zero();
    PointModel model_{SetupParams{}};
    PointModel::Share share_;
};

// The term of the record at `record_path`, as setup_covariance() finds it.
SetupTerm setup_term(const std::string &record_path, const kdx::ParameterRecord &r);

// A result computed from points (a feature's parameters, an alignment's
// pose) as a function of them; false where it cannot be computed.
using ResultOf = std::function<bool(std::span<const Vec3> points, Eigen::VectorXd &result)>;

// How the result moves with each of the nine independent parts of the
// setup's error: column k is d result / d u_k, the points moved together
// by their J_i L (central differences of `f` at one standard deviation;
// the moves are a fraction of a millimetre, where every fit is linear).
// S S^T is the setup's covariance of the result.  False when a point cannot
// be measured or `f` fails.
bool result_shift(const SetupTerm &t, std::span<const Vec3> points, const ResultOf &f, Eigen::MatrixXd &out);

} // namespace kdx::points
