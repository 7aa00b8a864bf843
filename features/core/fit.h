// Least-squares (Gaussian) fits of geometric elements to measured points,
// with the uncertainty of every parameter propagated from the points'
// covariances.
//
// Every fit minimises the sum of squared orthogonal distances (the circle
// in space: its 3D distances, plane and circle together).  The line and
// the plane have closed forms (principal components); the circle, sphere,
// cylinder and cone are solved by Gauss-Newton with Eigen's
// column-pivoting QR on one small residual per point, from an algebraic
// start.  Axis elements are parameterised in a frame that is moved onto
// the current estimate after every step, so that the parameters are always
// small corrections and a direction never passes through a singularity.
#pragma once

#include <Eigen/Dense>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kdx::features {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Mat3f = Eigen::Matrix3f;

enum class Kind { Point, Line, Plane, Circle, Sphere, Cylinder, Cone };

const char *kind_name(Kind k);
std::optional<Kind> kind_from_name(std::string_view name);
// Fewest points that determine the element.
int min_points(Kind k);

// Coverage factor for a 95% interval of one normally distributed quantity.
constexpr double kK95 = 1.959963984540054;

// The parameters that relations and frames work with, in this order:
// point (3), direction (3), radius, half angle (rad).  Entries an element
// does not have are zero.
constexpr int kParams = 8;
using Params = Eigen::Matrix<double, kParams, 1>;
using ParamCov = Eigen::Matrix<double, kParams, kParams>;

struct Form {
    double rms = 0;
    double min = 0; // smallest and largest signed residual, mm
    double max = 0;
    double range() const { return max - min; }
    // Minimum-zone form (flatness for a plane, roundness for a circle);
    // absent for the other elements, whose form is the Gaussian range.
    std::optional<double> minimum_zone;
    // The form as reported and judged: the minimum zone where there is one,
    // otherwise the Gaussian range.
    double value() const { return minimum_zone ? *minimum_zone : range(); }

    // Known with the points' covariances.  The points' own noise makes
    // every measured form larger than the part's: `noise_floor` is what a
    // perfect feature of these points reads on average (mm), and
    // [interval95_low, interval95_high] the 95% interval for the part's
    // true form (mm).  `within_noise`: the measured form is no larger than
    // a perfect feature of these points could read, so the points show no
    // form of the part, only that it is at most interval95_high.
    bool noise_known = false;
    double noise_floor = 0;
    double interval95_low = 0;
    double interval95_high = 0;
    bool within_noise = false;
};

// Standard uncertainties; multiply by kK95 for the 95% expanded ones.
// Position and direction are given in their worst direction.
struct Uncertainty {
    bool known = false;
    ParamCov cov = ParamCov::Zero();
    double position = 0;   // mm: the point or centre (across the axis for axis elements)
    double direction = 0;  // rad
    double radius = 0;     // mm
    double half_angle = 0; // rad
    // mm: half the widest side of the form's 95% interval over kK95, so
    // that value() +- kK95 * form holds Form::interval95_low..high (the
    // interval itself is not symmetric: prefer it).
    double form = 0;
    // The residuals' chi-square over what the points' covariances lead one
    // to expect, per degree of freedom: about 1 when the points fit the
    // element as well as the instrument measures; 0 when not known.
    double variance_factor = 0;
    // The variance factor is well above 1 (beyond its 95% quantile) and
    // `cov` and the uncertainties above have been scaled up by it: the
    // points do not fit the element as well as the instrument measures.
    // Feature::notes says so in words.
    bool scaled_by_residuals = false;
    // When `cov` holds the setup's share (add_setup_share): how the
    // parameters move with each column of the setup's covariance factor.
    // The share is common to every feature measured with that setup, so a
    // relation or construction of two of them takes it once, correlated,
    // and not twice as if independent.  Empty otherwise.
    Eigen::Matrix<double, kParams, Eigen::Dynamic> setup;
};

struct Feature {
    Kind kind = Kind::Point;
    std::size_t n = 0; // points used
    // Point: the point.  Line, plane, cylinder, cone: a point on the line,
    // plane or axis, the one nearest the points' centroid.  Circle, sphere:
    // the centre.
    Vec3 point = Vec3::Zero();
    // Unit.  Line, cylinder: along the axis; plane, circle: the normal.
    // These have no sign of their own: the largest component is made
    // positive.  Cone: from the narrow end to the wide end.  Zero for a
    // point and a sphere.
    Vec3 direction = Vec3::Zero();
    double radius = 0;     // cone: the radius at `point`
    double half_angle = 0; // cone, rad
    // Line, cylinder, cone: where the points begin and end along the axis,
    // from `point` along `direction` (mm).  Relations use them to know where
    // along its axis a feature is.
    double axial_min = 0, axial_max = 0;
    Form form;
    Uncertainty u;
    // Plain words for a feature the points determine poorly, or not at all
    // beyond the minimum; empty when there is nothing to say.
    std::vector<std::string> notes;
    bool poorly_determined = false;

    Params params() const;
};

// Restates position, direction, radius and half angle of `f.u` from its
// covariance.
void summarise_uncertainty(Feature &f);
// Adds a covariance that the points' scatter cannot show, one shared by all
// of them (the setup's), and restates the uncertainties.
void add_shared_covariance(Feature &f, const ParamCov &shared);

// A measured point as a feature, for relations and constructions.
Feature make_point(const Vec3 &p, const std::optional<Mat3> &cov = std::nullopt);

struct FitOptions {
    bool minimum_zone = true;
    // Called poorly determined when the radius's 95% uncertainty is larger
    // than this (mm); 0: only the built-in checks.
    double radius_tolerance = 0;
    // The form's noise floor and interval (Form::noise_known): a small
    // Monte Carlo of refits, which a quick fit for display leaves to later.
    bool form_noise = true;
};

struct FitResult {
    bool ok = false;
    std::string error; // when !ok, in plain words
    Feature feature;
    std::vector<double> residuals; // signed orthogonal distances, one per point (circle: in its plane)
    int iterations = 0;            // Gauss-Newton steps taken (0 for the closed forms)
};

// What a fit is told of its points' errors, one entry per point, or
// nothing (then the result's uncertainty is not known):
// - a 3x3 covariance (mm^2): the error is taken as normal where the form's
//   noise is simulated;
// - for the instrument's own points, how count rounding makes the error:
//   F u, u uniform in [-1/2, 1/2]^3 (each cord's count rounded), F the
//   point's factor in mm per count (points::Quality::rounding()), whose
//   covariance is F F^T / 12.  The form is made of the extreme residuals,
//   and uniform errors have much shorter tails than normal ones of the
//   same covariance: simulated as normal, the form's noise floor and
//   interval would come out too high.
// It views the caller's entries, which must outlive the fit.
class PointErrors {
public:
    PointErrors() = default;
    PointErrors(std::span<const Mat3> covariances) : cov_(covariances) {}
    PointErrors(std::span<Mat3> covariances) : cov_(covariances) {}
    PointErrors(const std::vector<Mat3> &covariances) : cov_(covariances) {}
    static PointErrors rounding(std::span<const Mat3f> factors) {
        PointErrors e;
        e.factor_ = factors;
        return e;
    }

    std::size_t size() const { return factor_.empty() ? cov_.size() : factor_.size(); }
    bool empty() const { return size() == 0; }
    bool rounded() const { return !factor_.empty(); }
    Mat3 covariance(std::size_t i) const {
        if (factor_.empty()) return cov_[i];
        const Mat3 f = factor_[i].cast<double>();
        return f * f.transpose() / 12.0;
    }
    Mat3 factor(std::size_t i) const { return factor_[i].cast<double>(); } // rounded() only

private:
    std::span<const Mat3> cov_;
    std::span<const Mat3f> factor_;
};

FitResult fit(Kind kind, std::span<const Vec3> points, const PointErrors &errors = {}, const FitOptions &opt = {});

// The circle of the points projected into their least-squares plane: the
// plane first, then the circle in it.  On a whole circle it agrees with
// fit(Kind::Circle, ...), which minimises the 3D distances with plane and
// circle together; on an arc whose points leave the plane it does not.
FitResult fit_circle_projected(std::span<const Vec3> points, const PointErrors &errors = {}, const FitOptions &opt = {});

// Largest ratio of a parameter's standard deviation to the points' own,
// for unit, uncorrelated errors across the surface; above this a fit is
// called poorly determined even without covariances.
constexpr double kPoorSensitivity = 10.0;

} // namespace kdx::features
