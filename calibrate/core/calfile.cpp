#include "calfile.h"

#include "priors.h"

namespace kdx::cal {

std::string calfile_path(const std::string &record_path) { return record_path + ".cal.json"; }

SetupCovariance setup_covariance(const std::string &record_path, const ParameterRecord &r) {
    SetupCovariance sc;
    sc.covariance = prior_information(setup_priors(r), params_of(r)).inverse();
    sc.source = "the setup's parameters with the covariance of its own tolerances (no calibration file for " +
                record_path + ")";
    return sc;
}

} // namespace kdx::cal
