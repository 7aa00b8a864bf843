/*
 * Refits the feature to points moved by the setup's error and adds the resulting parameter shifts
 * to its covariance.
 */
#include "setupshare.h"

namespace kdx::features {

bool add_setup_share(Feature &f, Kind kind, std::span<const Vec3> points, const kdx::points::SetupTerm &term) {
    if (!f.u.known || !term.known()) return false;
    // The refits need the parameters only.
    FitOptions quick;
    quick.minimum_zone = false;
    quick.form_noise = false;
    Eigen::MatrixXd shift;
    const bool ok = kdx::points::result_shift(term, points, [&](std::span<const Vec3> moved, Eigen::VectorXd &v) {
        const FitResult m = fit(kind, moved, {}, quick);
        if (m.ok) v = m.feature.params();
        return m.ok;
    }, shift);
    if (!ok) return false;
    // The product sums the outer products of shift's columns, so the parameters within one column
    // move together.
    add_shared_covariance(f, shift * shift.transpose());
    f.u.setup = shift;
    return true;
}

} // namespace kdx::features
