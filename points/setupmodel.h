// The nine setup parameters as a measuring model: how a point measured at
// fixed counts moves with them, and the uncertainty the setup's own
// readings give them.  The calibration refines the parameters with these;
// the points, features and deviations carry their uncertainty with them.
// Units of the "fit": a scale moves by 1/1000 of itself (1 mm per metre of
// cord), a length by 1 mm.
#pragma once

#include <array>

#include <Eigen/Core>
#include <Eigen/LU>

#include "kdxseam/record.h"

namespace kdx::points {

constexpr int kSetupParams = 9;
// Order: scale 1..3 (mm/count), d12, d23, d31 (mm), t1..t3 (mm).
using SetupParams = std::array<double, kSetupParams>;
extern const char *const kSetupParamNames[kSetupParams];
extern const char *const kSetupParamUnits[kSetupParams];

using SetupMatrix = Eigen::Matrix<double, kSetupParams, kSetupParams>;
using SetupJacobian = Eigen::Matrix<double, 3, kSetupParams>;

SetupParams setup_params(const kdx::ParameterRecord &r);

// Parameter units per fit unit: a scale in 1/1000 of itself, a length in mm.
inline double fit_unit(const SetupParams &p, int k) { return k < 3 ? p[k] / 1000.0 : 1.0; }

// The bases in the measuring frame; false when the distances form no triangle.
bool bases_of(const SetupParams &p, Eigen::Vector3d base[3]);

// The model at one set of parameters, with what all points share worked
// out once: a million points ask it when a file opens.
class PointModel {
public:
    explicit PointModel(const SetupParams &p);
    bool ok() const { return ok_; }
    // At point x (measuring frame): g, the change of the point measured at
    // the counts x gives, per fit unit of each parameter.  False where the
    // point cannot be measured (in the base plane, or with a cord shorter
    // than its top cord).
    bool jacobian(const Eigen::Vector3d &x, SetupJacobian &g) const;
    // g m and g v, without forming g: what a point's share of a
    // covariance factor (or one column of it) needs.
    bool jacobian_times(const Eigen::Vector3d &x, const SetupMatrix &m, SetupJacobian &out) const;
    bool jacobian_times(const Eigen::Vector3d &x, const Eigen::Matrix<double, kSetupParams, 1> &v,
                        Eigen::Vector3d &out) const;

    // g C g^T for a covariance C of the parameters (fit units): what every
    // point of a file asks when it opens, without forming g.
    bool covariance(const Eigen::Vector3d &x, const SetupMatrix &cov, Eigen::Matrix3d &out) const;

    // C taken once through the terms of the point's equations, for the
    // covariance below.  Divided by its cord length and scale, each
    // equation's right-hand side is a sum of two to four fixed directions in
    // parameter space with point-dependent weights (the count n_c, 1, and
    // how far along x and y the point is from base 2 or 3, per mm of cord):
    // nine directions, 0-1 for cord 1, 2-4 for cord 2, 5-8 for cord 3, and
    // G = V^T C V, C seen through them.  Kept as the columns of G the rows
    // of each cord need, zero-padded to pairs.
    struct Share {
        alignas(16) double cord1[2][2] = {}; // G(0..1, 0..1)
        alignas(16) double cord2[3][6] = {}; // G(0..4, 2..4)
        alignas(16) double cord3[4][10] = {}; // G(0..8, 5..8)
    };
    Share share(const SetupMatrix &cov) const;
    // Whether the seam, given `g`, solves each point with the bases and
    // parameters this model has: then its rounding factor at a point is
    // that point's system already solved.
    bool same_geometry(const kdx::Geometry &g) const {
        return ok_ && g.scale[0] == p_[0] && g.scale[1] == p_[1] && g.scale[2] == p_[2] && g.top[0] == p_[6] &&
               g.top[1] == p_[7] && g.top[2] == p_[8] && g.base.d12 == b_(0, 1) && g.base.p3x == b_(0, 2) &&
               g.base.p3y == b_(1, 2);
    }
    // g C g^T from the seam's rounding factor F = J diag(scale) at x (J the
    // inverse of the unit rows (P - B_c) / r_c), for a geometry where
    // same_geometry() holds: the 3 x 3 system is not solved a second time.
    // The same term as covariance() above, false at the same points.
    bool covariance(const Eigen::Vector3d &x, const double (&factor)[3][3], const Share &share,
                    Eigen::Matrix3d &out) const;

private:
    // The point's equations, A dP = R dp: A's rows are P - B_c, R's rows
    // have r_c n_c s_c / 1000 (scale c, n_c its count), r_c (top cord c),
    // and how base 2 and base 3 move with the distances.
    struct Equations {
        Eigen::Matrix3d a;
        double det = 0;
        double r[3] = {}, n[3] = {}, on_scale[3] = {}, on_d12 = 0, on_base3[3] = {};
    };
    // A, r, n and det alone, and whether the point can be measured.
    bool measurable(const Eigen::Vector3d &x, Equations &e) const;
    bool equations(const Eigen::Vector3d &x, Equations &e) const;
    bool linearise(const Eigen::Vector3d &x, Eigen::PartialPivLU<Eigen::Matrix3d> &lu, SetupJacobian &rhs) const;

    SetupParams p_{};
    Eigen::Matrix3d b_ = Eigen::Matrix3d::Zero(); // the bases, one a column
    double dp3x_[3] = {}, dp3y_[3] = {};
    double area2_ = 0; // d12 p3y: A's determinant is z d12 p3y, the bases lying in z = 0
    bool ok_ = false;
};

// PointModel(p).jacobian(x, g).
bool point_model(const SetupParams &p, const Eigen::Vector3d &x, SetupJacobian &g);

// The same in the parameters' own units (mm/count, mm): a point moves by
// J dp.  With the covariance C of the parameters, J C J^T is the setup's
// part of the point's covariance, one term shared by all points.
bool point_parameter_jacobian(const SetupParams &p, const Eigen::Vector3d &point, SetupJacobian &out);

// Half-widths of the setup's errors (uniform within +-half-width).
struct SetupTolerances {
    double bar_pull = 0.5;    // mm: the cord end held at the bar's end
    double base = 1.5;        // mm: the cord stretched from base to base
    double top = 0.5;         // mm: the top cord measured with a ruler
    double top_reading = 0.1; // mm: the resolution the top cord was typed to
};

// What the setup measured, as observations with their tolerances: the
// three bar pulls, the three base distances read through the cords and the
// three typed top cords.
struct Priors {
    double bar = 0;                      // the bar length the pulls were made with, mm
    std::array<double, 3> bar_counts{};  // counts of the bar pulls: bar / scale
    std::array<double, 3> base_counts{}; // counts of the base distances: d / scale (cord 1 d12, 2 d23, 3 d31)
    std::array<double, 3> top{};         // typed top cords, mm
    // Standard deviations, mm: the tolerance (uniform, so half-width / sqrt 3)
    // and the rounding of the count (1/sqrt 12 count) or of the typed value.
    std::array<double, 3> sigma_bar{}, sigma_base{}, sigma_top{};
    SetupTolerances tolerances;
};

// The setup's readings, recovered from the record: the counts are the
// record's bar length and distances divided by its scales.
Priors setup_priors(const kdx::ParameterRecord &r, const SetupTolerances &tol = {});

// The information the setup's own readings carry about the parameters, in
// fit units; its inverse is their covariance when nothing else is known.
SetupMatrix prior_information(const Priors &pr, const SetupParams &p);

} // namespace kdx::points
