/*
 * Supplies the uncertainty of the setup's parameters and carries it through to points and to
 * results computed from them. A calibration file beside the record is used if it decodes and still
 * matches that record; otherwise the covariance comes from the setup's tolerances. SetupTerm::set
 * factors the chosen matrix once as L L^T, and the shift and covariance methods then reuse that
 * factor for each point. result_shift does the same for a whole computation by moving all points
 * together.
 */
#include "setupcov.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "kdxseam/files.h"

namespace kdx::points {

namespace {

// Written by encode_calfile and compared exactly by decode_calfile: changing it makes existing
// calibration files unreadable.
constexpr const char *kFormat = "kordavex calibration 1";
constexpr std::size_t kMaxCalfileBytes = 1u << 16;

} // namespace

std::string calfile_path(const std::string &record_path) { return record_path + ".cal.json"; }

// Gives two lowercase digits per byte, so 64 characters for SHA-256, or an empty string if the
// digest fails. calfile_applies compares this text exactly, so the case of the digits matters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string encode_calfile(const CalFile &c) {
    using nlohmann::json;
    // Values and covariance are stored as CalFile holds them; the conversion to fit units is left
    // to setup_covariance.
    json names = json::array(), units = json::array(), values = json::array(), cov = json::array();
    for (int k = 0; k < kSetupParams; ++k) {
        names.push_back(kSetupParamNames[k]);
        units.push_back(kSetupParamUnits[k]);
        values.push_back(c.params[k]);
        json row = json::array();
        for (int l = 0; l < kSetupParams; ++l) row.push_back(c.covariance(k, l));
        cov.push_back(row);
    }
    // An unknown bar uncertainty, held as 0, is written as null, and decode_calfile turns null
    // back into 0.
    const json j = {
        {"format", kFormat},
        {"date", c.date},
        {"measurements", {{"file", c.measurements}, {"sha256", c.measurements_sha256}}},
        {"bar", {{"length", c.bar}, {"u95", c.bar_u95 > 0 ? json(c.bar_u95) : json()}, {"k", 2}}},
        {"parameters", {{"names", names}, {"units", units}, {"values", values}}},
        {"covariance", cov},
        {"variance_factor", c.variance_factor},
        {"predicted", {{"worst", c.predicted_worst}, {"p95", c.predicted_p95}, {"rounding_floor", c.rounding_floor}}},
        {"record_sha256", c.record_sha256},
    };
    return j.dump(2) + "\n";
}

// Fills a local CalFile and copies it to `out` only after the last check, so a rejected file
// leaves `out` as it was. Whether the matrix is semi-definite is not tested here but in
// SetupTerm::set.
bool decode_calfile(std::string_view text, CalFile &out, std::string &why) {
    using nlohmann::json;
    // With exceptions off, a syntax error gives a discarded value; the try block below deals with
    // missing fields and wrong types, which at() and get() report by throwing.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "not a JSON object";
        return false;
    }
    try {
        if (j.at("format") != kFormat) {
            why = "not a calibration file of this format";
            return false;
        }
        CalFile c;
        c.date = j.at("date").get<std::string>();
        c.measurements = j.at("measurements").at("file").get<std::string>();
        c.measurements_sha256 = j.at("measurements").at("sha256").get<std::string>();
        c.bar = j.at("bar").at("length").get<double>();
        const json &u = j.at("bar").at("u95");
        c.bar_u95 = u.is_null() ? 0.0 : u.get<double>();
        const json &values = j.at("parameters").at("values");
        const json &cov = j.at("covariance");
        // The sizes are checked before any indexing, because operator[] on a const array does not
        // check its range.
        if (!values.is_array() || values.size() != kSetupParams || !cov.is_array() || cov.size() != kSetupParams) {
            why = "it does not hold nine parameters and their 9 x 9 covariance";
            return false;
        }
        for (int k = 0; k < kSetupParams; ++k) {
            c.params[k] = values[static_cast<std::size_t>(k)].get<double>();
            const json &row = cov[static_cast<std::size_t>(k)];
            if (!row.is_array() || row.size() != kSetupParams) {
                why = "its covariance is not 9 x 9";
                return false;
            }
            for (int l = 0; l < kSetupParams; ++l) c.covariance(k, l) = row[static_cast<std::size_t>(l)].get<double>();
        }
        c.variance_factor = j.at("variance_factor").get<double>();
        c.predicted_worst = j.at("predicted").at("worst").get<double>();
        c.predicted_p95 = j.at("predicted").at("p95").get<double>();
        c.rounding_floor = j.at("predicted").at("rounding_floor").get<double>();
        c.record_sha256 = j.at("record_sha256").get<std::string>();
        // A covariance must be symmetric with a non-negative diagonal.
        for (int k = 0; k < kSetupParams; ++k) {
            // Written as !(x >= 0) so that a NaN is refused as well as a negative variance.
            if (!(c.covariance(k, k) >= 0) || !std::isfinite(c.params[k])) {
                why = "its covariance is not one";
                return false;
            }
            // Compares each pair once, with a tolerance scaled to the two variances: for variances
            // 4 and 9 the entries may differ by 6e-12.
            for (int l = 0; l < k; ++l)
                if (!(std::fabs(c.covariance(k, l) - c.covariance(l, k)) <=
                      1e-12 * std::sqrt(c.covariance(k, k) * c.covariance(l, l)) + 1e-300)) {
                    why = "its covariance is not symmetric";
                    return false;
                }
        }
        out = c;
        return true;
    } catch (const json::exception &) {
        why = "a field is missing or of the wrong kind";
        return false;
    }
}

// The hash covers the record's raw bytes, so even an edit that leaves the values alone ends the
// match. The parameters are then compared exactly, which works because the JSON writer prints
// doubles so that they read back unchanged.
bool calfile_applies(const CalFile &c, std::string_view record_bytes, const kdx::ParameterRecord &r, std::string &why) {
    if (c.record_sha256 != sha256_hex(record_bytes)) {
        why = "the parameter file changed since the calibration (a new setup, or Reinitialise and Accept)";
        return false;
    }
    const SetupParams p = setup_params(r);
    for (int k = 0; k < kSetupParams; ++k)
        if (p[k] != c.params[k]) {
            why = "its parameters are not those of the parameter file";
            return false;
        }
    return true;
}

bool write_calfile(const std::string &record_path, const CalFile &c, std::string &error) {
    const std::string path = calfile_path(record_path);
    struct stat rec {};
    if (::stat(record_path.c_str(), &rec) == 0) {
        // A new file is made first with the record's mode, which the
        // replacement then keeps; an existing one keeps its own.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The mode is set by fchmod because the umask would cut down the one given to open;
            // until then the file is open to its owner alone.
            const bool ok = ::fchmod(fd, rec.st_mode & 07777) == 0;
            ::close(fd);
            if (!ok) {
                error = path + ": cannot set its mode: " + std::strerror(errno);
                return false;
            }
        }
    }
    return replace_file(path, encode_calfile(c), false, error);
}

// Each step that fails leaves its reason in `why` and drops to the tolerances at the end, so a
// covariance is produced in either case and the texts tell which one it is. `r` must be the record
// read from `record_path`, since the file's bytes are read again here for the hash.
SetupCovariance setup_covariance(const std::string &record_path, const kdx::ParameterRecord &r) {
    SetupCovariance sc;
    const SetupParams p = setup_params(r);
    const std::string path = calfile_path(record_path);
    std::string why, text, bytes, error;
    if (::access(path.c_str(), F_OK) != 0) {
        why = "there is no " + path;
    } else if (!read_regular_file(path, kMaxCalfileBytes, text, error)) {
        why = error;
    } else if (!read_regular_file(record_path, 4096, bytes, error)) {
        why = error;
    } else {
        CalFile c;
        if (!decode_calfile(text, c, why)) {
            why = path + ": " + why;
        } else if (!calfile_applies(c, bytes, r, why)) {
            why = path + " no longer applies: " + why;
        } else {
            // Dividing by the units of both row and column brings the stored matrix to fit units:
            // an entry of 6 between parameters with units 2 and 3 becomes 1.
            for (int k = 0; k < kSetupParams; ++k)
                for (int l = 0; l < kSetupParams; ++l)
                    sc.covariance(k, l) = c.covariance(k, l) / (fit_unit(p, k) * fit_unit(p, l));
            sc.from_file = true;
            sc.source = "the setup's parameters with their covariance from " + path + " (calibrated " + c.date + ")";
            sc.statement = "setup uncertainty: from " + path + " (calibrated " + c.date + ")";
            return sc;
        }
    }
    // The priors give an information matrix, the inverse of a covariance. SetupTerm::set takes the
    // result as it is, so it must be in the same units as the converted file matrix above.
    sc.covariance = prior_information(setup_priors(r), p).inverse();
    sc.source = "the setup's parameters with the covariance of its own tolerances (" + why + ")";
    sc.statement = "setup uncertainty: from the setup's tolerances (no calibration applies: " + why + ")";
    return sc;
}

// Resets everything first, so after a failure known_ is false and no factor of an earlier setup
// survives; the statement is stored before the checks and stays readable.
bool SetupTerm::set(const SetupParams &p, const SetupMatrix &covariance, bool from_file, std::string statement) {
    *this = SetupTerm();
    statement_ = std::move(statement);
    from_file_ = from_file;
    model_ = PointModel(p);
    if (!model_.ok() || !covariance.allFinite()) return false;
    // Cholesky where the covariance is definite; a semi-definite one (a
    // combination the calibration fixed exactly) through its eigenvectors.
    const Eigen::LLT<SetupMatrix> llt(covariance);
    if (llt.info() == Eigen::Success) {
        l_ = llt.matrixL();
    } else {
        const Eigen::SelfAdjointEigenSolver<SetupMatrix> es(covariance);
        // Rounding may push a zero eigenvalue slightly below zero: with a largest one of 2, down
        // to -2e-9 is accepted and then raised to 0. Anything lower is no covariance.
        if (es.info() != Eigen::Success || es.eigenvalues().minCoeff() < -1e-9 * es.eigenvalues().maxCoeff()) return false;
        l_ = es.eigenvectors() * es.eigenvalues().cwiseMax(0).cwiseSqrt().asDiagonal();
    }
    // Rebuilt from the factor, so that shift() and covariance() describe the same matrix even when
    // eigenvalues were raised to 0.
    cov_ = l_ * l_.transpose();
    share_ = model_.share(cov_);
    known_ = true;
    return true;
}

// Gives J L, the point's Jacobian times the factor, so that the result times its own transpose is
// J C J^T.
bool SetupTerm::shift(const Vec3 &x, SetupJacobian &out) const { return known_ && model_.jacobian_times(x, l_, out); }

// Column k of the factor is one independent part of the uncertainty, one standard deviation long.
// It generally mixes several parameters, so k does not name a single one.
bool SetupTerm::shift(const Vec3 &x, int k, Vec3 &out) const {
    return known_ && model_.jacobian_times(x, l_.col(k), out);
}

bool SetupTerm::covariance(const Vec3 &x, Eigen::Matrix3d &out) const {
    return known_ && model_.covariance(x, cov_, out);
}

bool SetupTerm::covariance(const Vec3 &x, const kdx::Geometry &g, const double (&factor)[3][3],
                           Eigen::Matrix3d &out) const {
    if (!known_) return false;
    // The caller's factor belongs to `g`, so the shortcut with share_ holds only if this term was
    // built for the same geometry; otherwise the covariance is worked out from the point alone.
    if (!model_.same_geometry(g)) return model_.covariance(x, cov_, out);
    return model_.covariance(x, factor, share_, out);
}

SetupTerm setup_term(const std::string &record_path, const kdx::ParameterRecord &r) {
    const SetupCovariance sc = setup_covariance(record_path, r);
    SetupTerm t;
    // Both statements of setup_covariance contain "from ", and the cut starts there. Keep that
    // word when rewording them, since substr throws if find comes back empty-handed.
    if (!t.set(setup_params(r), sc.covariance, sc.from_file, sc.statement))
        t.set(setup_params(r), SetupMatrix::Zero(), false,
              "setup uncertainty: not known (" + sc.statement.substr(sc.statement.find("from ")) + " gives no covariance)");
    return t;
}

// Gets the effect on any result by central differences: `f` runs twice for each part, on the
// points moved forward and then back by one standard deviation. Column k of `out` is the result's
// change for part k, and to first order `out` times its transpose is the result's covariance.
// `out` may be partly filled when this returns false.
bool result_shift(const SetupTerm &t, std::span<const Vec3> points, const ResultOf &f, Eigen::MatrixXd &out) {
    if (!t.known()) return false;
    // One moved copy of the points, each part's move worked out afresh:
    // a large file's points are not held ten times over.
    std::vector<Vec3> moved(points.size());
    Eigen::VectorXd plus, minus;
    for (int k = 0; k < kSetupParams; ++k) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            Vec3 d;
            if (!t.shift(points[i], k, d)) return false;
            moved[i] = points[i] + d;
        }
        if (!f(moved, plus)) return false;
        // Reflects each moved point about its original without asking for the shift again: a
        // coordinate of 10 moved to 10.5 becomes 9.5.
        for (std::size_t i = 0; i < points.size(); ++i) moved[i] = 2.0 * points[i] - moved[i];
        if (!f(moved, minus) || minus.size() != plus.size()) return false;
        // The length of the result is known only after the first run of `f`, so the matrix is
        // sized here.
        if (k == 0) out.setZero(plus.size(), kSetupParams);
        // Half the difference cancels the even-order terms: results of 7.3 and 6.9 give a shift of
        // 0.2.
        out.col(k) = (plus - minus) / 2.0;
    }
    return out.allFinite();
}

} // namespace kdx::points
