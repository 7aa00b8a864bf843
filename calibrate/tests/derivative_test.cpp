// The solver's derivatives (central differences over the library's own
// points) against Eigen's NumericalDiff of the same bar-length errors.
#include <gtest/gtest.h>

#include <cmath>
#include <unsupported/Eigen/LevenbergMarquardt>
#include <unsupported/Eigen/NumericalDiff>

#include "kdxtest/rig_sim.h"

namespace kdx {
namespace {

// One residual per pose: measured bar length minus the bar, as a function of
// the nine parameters in their own units.
struct BarLengthErrors : Eigen::DenseFunctor<double> {
    BarLengthErrors(const std::vector<cal::Pose> &poses, double bar)
        : DenseFunctor(cal::kParams, static_cast<int>(poses.size())), poses(poses), bar(bar) {}
    const std::vector<cal::Pose> &poses;
    double bar;
    int operator()(const Eigen::VectorXd &x, Eigen::VectorXd &f) const {
        cal::Params p;
        for (int k = 0; k < cal::kParams; ++k) p[k] = x[k];
        f.resize(values());
        for (std::size_t i = 0; i < poses.size(); ++i) {
            Vector3 a{}, b{};
            if (!cal::point_from_counts(p, poses[i].a, a) || !cal::point_from_counts(p, poses[i].b, b)) return -1;
            f[static_cast<Eigen::Index>(i)] = std::hypot(a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2]) - bar;
        }
        return 0;
    }
};

TEST(CalibrateSolver, DerivativesAgreeWithEigensNumericalDiff) {
    test::SimRig sim(rig::SetupPreset::Workshop, 4);
    const ParameterRecord r = sim.setup();
    const auto poses = sim.poses(sim.model.default_bar_poses(1));
    const double bar = sim.model.params().bar_length;
    const cal::Params p = cal::params_of(r);

    const std::vector<cal::Params> ours = cal::bar_jacobian(p, poses, bar);
    ASSERT_EQ(ours.size(), poses.size());

    // A relative step of 1e-6 for every parameter (scales of 0.025 mm/count
    // and lengths of metres alike).
    const BarLengthErrors fn(poses, bar);
    Eigen::NumericalDiff<BarLengthErrors, Eigen::Central> diff(fn, 1e-12);
    Eigen::VectorXd x(cal::kParams);
    for (int k = 0; k < cal::kParams; ++k) x[k] = p[k];
    Eigen::MatrixXd eigen;
    eigen.resize(static_cast<Eigen::Index>(poses.size()), cal::kParams);
    ASSERT_EQ(diff.df(x, eigen), 2 * cal::kParams);

    for (int k = 0; k < cal::kParams; ++k) {
        SCOPED_TRACE(cal::kParamNames[k]);
        const double column = eigen.col(k).norm();
        ASSERT_GT(column, 0);
        for (std::size_t i = 0; i < poses.size(); ++i)
            EXPECT_NEAR(ours[i][k], eigen(static_cast<Eigen::Index>(i), k), 1e-5 * column) << "pose " << i + 1;
    }
}

} // namespace
} // namespace kdx
