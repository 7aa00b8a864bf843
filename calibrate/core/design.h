// The linearised measuring model behind the pose plan and the predicted
// accuracy: how a point measured at fixed counts moves with the nine
// parameters, and with one count more on each cord.  Units are the fit's:
// a scale moves by 1/1000 of itself (1 mm per metre of cord), a length by
// 1 mm.
#pragma once

#include <Eigen/Dense>

#include "calibration.h"

namespace kdx::cal {

using Matrix9 = points::SetupMatrix;
using Row9 = Eigen::Matrix<double, 1, kParams>;
using Matrix39 = points::SetupJacobian;

// The point's model and the priors' information are the points' own
// (setupmodel.h).
using points::bases_of;
using points::point_model;
using points::prior_information;

// Bar ends no lower than this above the base plane: trilateration is
// steep near the plane, and a bar there is awkward to hold.
constexpr double kMinEndHeight = 150.0;
// The longest cord (base to probe) a pose may need, mm.
constexpr double kCordReach = 3500.0;

// A box in the measuring frame.
struct Volume {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
};
// The working volume over the base triangle: centred on its centroid,
// 0.75 of the longest base distance wide in x and y, from 200 mm up to 0.6
// of the longest base distance (1.5 m x 1.5 m x 1 m on a 2 m triangle).
Volume working_volume(const Params &p);

// The point's covariance from the rounding of its counts under p: the
// seam's one formula (kdx::count_rounding_covariance), mm^2.
Eigen::Matrix3d rounding_covariance(const Params &p, const Eigen::Vector3d &x);

// 2 sqrt(trace): at least 95% of a point's errors lie within it whatever
// its covariance's shape (the "predicted accuracy" of a volume).  Not the
// points view's 95% radius, which is the sphere holding 95% of a normal
// distribution of that covariance.
double bound95(const Eigen::Matrix3d &cov);

// A bar pose with ends a and b: the row of the fit's Jacobian (measured
// length per unit of each parameter) and the variance of the measured
// length from count rounding (+-1/2 count on each of six readings), mm^2.
bool bar_row(const Params &p, const Eigen::Vector3d &a, const Eigen::Vector3d &b, Row9 &j, double &var);

// Predicted point error over a volume: from the parameters' covariance
// (fit units) and the rounding of the probe's own counts.  The error at a
// point is 2 sqrt(trace of its covariance): at least 95 % of the errors lie
// within it whatever the covariance's shape.
struct Prediction {
    bool ok = false;
    Volume volume;
    double worst = 0;    // largest over the volume, mm
    double p95 = 0;      // 95 % of the volume is within this, mm
    double floor = 0;    // largest from count rounding alone (exact parameters), mm
    Eigen::Vector3d worst_at{0, 0, 0}; // where the largest is
};
Prediction predict(const Params &p, const Matrix9 &cov, const Volume &v, int n = 7);

} // namespace kdx::cal
