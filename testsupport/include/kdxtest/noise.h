// Points moved by normal errors of their own covariances: one Monte Carlo
// draw of a measurement whose uncertainty is known.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

namespace kdx::test {

template <class Rng>
std::vector<Eigen::Vector3d> perturbed(const std::vector<Eigen::Vector3d> &p, const std::vector<Eigen::Matrix3d> &cov,
                                       Rng &rng) {
    std::normal_distribution<double> z(0, 1);
    std::vector<Eigen::Vector3d> q;
    q.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Eigen::Vector3d n(z(rng), z(rng), z(rng));
        q.push_back(p[i] + Eigen::LLT<Eigen::Matrix3d>(cov[i]).matrixL() * n);
    }
    return q;
}

} // namespace kdx::test
