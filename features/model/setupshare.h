// The setup's share of a fitted feature.  An error of the setup's
// parameters moves all the points together (points/setupcov.h), so it is
// no part of the points' scatter and does not average out over them: the
// fit's response to each part of it is one correlated term in the
// feature's covariance.  It barely widens a bore's diameter (the points
// move almost rigidly over a small feature) and widens what spans the
// volume.
#pragma once

#include <span>

#include "fit.h"
#include "setupcov.h"

namespace kdx::features {

// Adds the share to `f` (fitted as `kind` to `points`) and restates its
// uncertainties; false, and `f` as it was, when the term is not known, its
// uncertainty is not, or a refit fails.
bool add_setup_share(Feature &f, Kind kind, std::span<const Vec3> points, const kdx::points::SetupTerm &term);

} // namespace kdx::features
