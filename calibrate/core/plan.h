// A pose plan for the bar self-calibration: N bar poses chosen for the
// best accuracy over the working volume.  I-optimal design: among
// candidate poses (ends on whole millimetres and bar directions whose
// components are exact decimals, both ends at least kMinEndHeight above the
// base plane and within kCordReach of every base), the set that minimises
// the predicted point variance averaged over the working volume, given what
// the setup's own readings already determine.  Greedy selection, then
// exchange passes; the poses come out in an order that keeps the
// operator's walk short.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Dense>

#include "design.h"
#include "priors.h"

namespace kdx::cal {

struct PlannedPose {
    Eigen::Vector3d a, b; // the two ends, measuring frame, in the order to measure them
};

struct Plan {
    std::vector<PlannedPose> poses;
    Matrix9 covariance = Matrix9::Zero(); // predicted, fit units
    double criterion = 0;                 // average predicted point variance from the parameters, mm^2
    double criterion_priors = 0;          // the same from the setup's readings alone
    int candidates = 0;
    Prediction prediction;
    std::string error; // empty when planned
};

Plan plan_poses(const Params &p, const Priors &pr, double bar, int n);

// The plan a setup made without error on a rig with parameters p gives:
// what the rig simulator's "Bar poses" tours and its shipped scenario plays.
constexpr int kPlannedPoses = 30;
Plan plan_for_exact_setup(const Params &p, double bar, int n = kPlannedPoses);

// "x1 y1 z1 x2 y2 z2" a line, mm.
std::string plan_lines(const Plan &plan);

// Poses of a plan's candidate set that would most improve a measured set,
// described for the operator ("bar upright near base 2, 400 mm high").
// `info` is the information of the poses taken (fit units, priors included).
std::vector<std::string> poses_to_add(const Params &p, const Matrix9 &info, double bar, int count);

} // namespace kdx::cal
