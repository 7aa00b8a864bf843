// Degenerate shapes and large clouds: every fit answers after a bounded
// number of steps, with a refusal or a result, never by running on.
#include "fit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kdx::features {
namespace {

// A face scanned densely: flat to within the instrument's noise.
std::vector<Vec3> flat_cloud(std::size_t n, double noise) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-200, 200);
    std::normal_distribution<double> e(0, noise);
    std::vector<Vec3> p(n);
    for (auto &q : p) q = Vec3(800 + u(g), 300 + u(g), 500 + 0.1 * u(g) + e(g));
    return p;
}

TEST(Bounds, CurvedElementsOnAFlatCloudAnswerWithinFewSteps) {
    for (double noise : {0.0, 0.01}) {
        SCOPED_TRACE(noise);
        // The sphere refuses a near-flat cloud of any size at once.
        const FitResult s = fit(Kind::Sphere, flat_cloud(200000, noise));
        EXPECT_FALSE(s.ok);
        EXPECT_NE(s.error.find("nearly flat"), std::string::npos) << s.error;
        EXPECT_LE(s.iterations, 30);
        // The axis elements give up, or say how poorly the points determine them.
        const std::vector<Vec3> p = flat_cloud(20000, noise);
        for (Kind k : {Kind::Cylinder, Kind::Cone}) {
            SCOPED_TRACE(kind_name(k));
            const FitResult r = fit(k, p);
            if (r.ok) {
                EXPECT_TRUE(r.feature.poorly_determined);
            } else {
                EXPECT_FALSE(r.error.empty());
            }
            EXPECT_LE(r.iterations, 3 * 8 + 100);
        }
    }
}

} // namespace
} // namespace kdx::features
