// Setups drawn from a covariance of the nine parameters, and points
// measured with one of them through the library's own chain: for tests of
// the uncertainty that the setup's parameters give (points/setupcov.h).
// Header only; a test that includes it links the points room.
#pragma once

#include <cmath>
#include <cstdint>

#include <Eigen/Dense>

#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"
#include "setupmodel.h"

namespace kdx::test {

// The stored record's parameters with `e` (fit units) added, as the library
// would hold them after a setup with those readings.
inline bool moved_record(const kdx::ParameterRecord &r, const Eigen::Matrix<double, 9, 1> &e,
                         kdx::ParameterRecord &out) {
    kdx::points::SetupParams p = kdx::points::setup_params(r);
    for (int k = 0; k < kdx::points::kSetupParams; ++k) p[k] += e[k] * kdx::points::fit_unit(p, k);
    out = r;
    kdx::BaseTriangle b;
    if (kdx::base_from_distances(p[3], p[4], p[5], b) != 0) return false;
    kdx::store_base(b, out);
    for (int c = 0; c < 3; ++c) {
        out.scale[c] = p[c];
        out.t[c] = p[6 + c];
    }
    return true;
}

// The point the library measures at `truth` under setup `real`, read with
// setup `believed`: whole counts on the real cords, trilaterated as believed.
inline bool measured_with(const kdx::ParameterRecord &real, const kdx::ParameterRecord &believed,
                          const Eigen::Vector3d &truth, Eigen::Vector3d &out) {
    const kdx::Geometry g = kdx::geometry_of(real);
    const Eigen::Vector3d base[3] = {{0, 0, 0}, {g.base.d12, 0, 0}, {g.base.p3x, g.base.p3y, 0}};
    ::CountTriple counts{};
    for (int c = 0; c < 3; ++c)
        counts.c[c] = static_cast<int32_t>(std::llround(((truth - base[c]).norm() - g.top[c]) / g.scale[c]));
    ::Vector3 m{};
    if (kdx::trilaterate(kdx::geometry_of(believed), counts, &m) != 0) return false;
    out = Eigen::Vector3d(m.v[0], m.v[1], m.v[2]);
    return true;
}

// The covariance that the setup's tolerances give its parameters (fit units).
inline kdx::points::SetupMatrix tolerance_covariance(const kdx::ParameterRecord &r) {
    return kdx::points::prior_information(kdx::points::setup_priors(r), kdx::points::setup_params(r)).inverse();
}

} // namespace kdx::test
