/*
 * Turns a calibration result into JSON text and back, stores it beside the parameter record, and
 * works out which covariance holds for a setup. On reading, decode_calfile checks the shape of the
 * text, calfile_applies ties it to the record, and setup_covariance falls back to the tolerances
 * of the setup when one of these steps fails. The tie is the SHA-256 of the record's exact bytes
 * plus equal parameters, so a changed record ends the file's validity. Covariances in the file are
 * in parameter units, those returned by setup_covariance in fit units.
 */
#include "calfile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "design.h"
#include "kdxseam/files.h"
#include "priors.h"

namespace kdx::cal {

namespace {

// decode_calfile compares the whole string, so a text with a different ending is refused outright
// instead of being read in part.
constexpr const char *kFormat = "kordavex calibration 1";
constexpr std::size_t kMaxCalfileBytes = 1u << 16;

// Parameter units per fit unit (design.h): a scale in 1/1000 of itself.
double unit_of(const Params &p, int k) { return k < 3 ? p[k] / 1000.0 : 1.0; }

} // namespace

std::string calfile_path(const std::string &record_path) { return record_path + ".cal.json"; }

// Gives two lower-case hex digits per digest byte, 64 characters in all, and an empty string when
// the digest fails.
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
    json names = json::array(), units = json::array(), values = json::array(), cov = json::array();
    for (int k = 0; k < kParams; ++k) {
        names.push_back(kParamNames[k]);
        units.push_back(kParamUnits[k]);
        values.push_back(c.params[k]);
        json row = json::array();
        for (int l = 0; l < kParams; ++l) row.push_back(c.covariance(k, l));
        cov.push_back(row);
    }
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
    // Doubles are printed with enough digits to read back as the same value, which the exact
    // comparison in calfile_applies needs. A non-finite parameter or covariance would come out as
    // null, and decode_calfile would refuse it as the wrong kind.
    return j.dump(2) + "\n";
}

// Fills a local CalFile and copies it to out as the last step, so a refused text leaves out as it
// was and sets why.
bool decode_calfile(std::string_view text, CalFile &out, std::string &why) {
    using nlohmann::json;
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
        if (!values.is_array() || values.size() != kParams || !cov.is_array() || cov.size() != kParams) {
            why = "it does not hold nine parameters and their 9 x 9 covariance";
            return false;
        }
        for (int k = 0; k < kParams; ++k) {
            c.params[k] = values[static_cast<std::size_t>(k)].get<double>();
            const json &row = cov[static_cast<std::size_t>(k)];
            if (!row.is_array() || row.size() != kParams) {
                why = "its covariance is not 9 x 9";
                return false;
            }
            for (int l = 0; l < kParams; ++l) c.covariance(k, l) = row[static_cast<std::size_t>(l)].get<double>();
        }
        c.variance_factor = j.at("variance_factor").get<double>();
        c.predicted_worst = j.at("predicted").at("worst").get<double>();
        c.predicted_p95 = j.at("predicted").at("p95").get<double>();
        c.rounding_floor = j.at("predicted").at("rounding_floor").get<double>();
        c.record_sha256 = j.at("record_sha256").get<std::string>();
        // A covariance must be symmetric with a non-negative diagonal.
        for (int k = 0; k < kParams; ++k) {
            if (!(c.covariance(k, k) >= 0) || !std::isfinite(c.params[k])) {
                why = "its covariance is not one";
                return false;
            }
            // Visits each pair below the diagonal once. The allowed difference follows the two
            // variances: 4e-6 and 1e-6 give 1e-12 times 2e-6, or 2e-18.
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

bool calfile_applies(const CalFile &c, std::string_view record_bytes, const ParameterRecord &r, std::string &why) {
    if (c.record_sha256 != sha256_hex(record_bytes)) {
        why = "the parameter file changed since the calibration (a new setup, or Reinitialise and Accept)";
        return false;
    }
    const Params p = params_of(r);
    // Exact equality without a tolerance: the values must be those the record holds, to the last
    // bit.
    for (int k = 0; k < kParams; ++k)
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
        // An open that fails, as it does when the file already exists, is no error here;
        // replace_file below does the writing either way.
        if (fd >= 0) {
            // fchmod is not subject to the umask, as a mode given to open would be: 0664 under
            // umask 022 would shrink to 0644.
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

bool point_parameter_jacobian(const Params &p, const Eigen::Vector3d &point, Eigen::Matrix<double, 3, kParams> &out) {
    Matrix39 g;
    Eigen::Matrix3d q;
    if (!point_model(p, point, g, q)) return false;
    // A derivative per fit unit becomes one per parameter unit: for a scale of 0.05 the unit is
    // 0.00005, so the column grows 20000 times. The result goes with the covariance as the file
    // holds it, not with the one setup_covariance returns.
    for (int k = 0; k < kParams; ++k) out.col(k) = g.col(k) / unit_of(p, k);
    return out.allFinite();
}

// Tries the calibration file first; whichever step fails leaves its reason in why, and that reason
// ends up in source next to the fallback.
SetupCovariance setup_covariance(const std::string &record_path, const ParameterRecord &r) {
    SetupCovariance sc;
    const Params p = params_of(r);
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
            // From parameter units to fit units: with a scale of 0.05, a variance of 1e-14 divided
            // by 0.00005 squared becomes 4e-6.
            for (int k = 0; k < kParams; ++k)
                for (int l = 0; l < kParams; ++l)
                    sc.covariance(k, l) = c.covariance(k, l) / (unit_of(p, k) * unit_of(p, l));
            sc.from_file = true;
            sc.source = "the setup's parameters with their covariance from " + path + " (calibrated " + c.date + ")";
            return sc;
        }
    }
    // Inverting the information matrix of the tolerances gives their covariance; unlike the values
    // from the file, it needs no unit conversion here.
    sc.covariance = prior_information(setup_priors(r), p).inverse();
    sc.source = "the setup's parameters with the covariance of its own tolerances (" + why + ")";
    return sc;
}

} // namespace kdx::cal
