// Positions compared coordinate by coordinate, for the rig's tests.
#pragma once

#include <gtest/gtest.h>

#include "RigModel.h"

namespace kdx::rig {

constexpr double kPi = 3.14159265358979323846;

inline void expect_near(Vec3 a, Vec3 b, double tol = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace kdx::rig
