#include "tolerance.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kdx::features {
namespace {

// A size of 10 +- 0.1 mm and a form zone of 0.05 mm against values and
// their 95% uncertainties, around each limit.
TEST(Tolerance, DecisionRuleNeverPassesWhatItCannotDecide) {
    const Tolerance size = Tolerance::limits(10.0, 0.1, 0.1);
    const Tolerance form = Tolerance::form_zone(0.05);
    struct Case {
        const Tolerance *t;
        double value, u95;
        Verdict want;
    } cases[] = {
        {&size, 10.00, 0.02, Verdict::Pass},
        {&size, 10.07, 0.02, Verdict::Pass},
        {&size, 10.09, 0.02, Verdict::CannotDecide}, // straddles the upper limit
        {&size, 9.91, 0.02, Verdict::CannotDecide},  // and the lower one
        {&size, 10.13, 0.02, Verdict::Fail},
        {&size, 9.85, 0.02, Verdict::Fail},
        {&size, 10.00, 0.25, Verdict::CannotDecide}, // uncertainty wider than the zone
        {&size, 10.00, NAN, Verdict::CannotDecide},  // uncertainty unknown
        {&form, 0.01, 0.01, Verdict::Pass},
        {&form, 0.045, 0.01, Verdict::CannotDecide},
        {&form, 0.07, 0.01, Verdict::Fail},
        {&form, 0.01, 0.06, Verdict::CannotDecide},
    };
    for (const Case &c : cases) {
        const Judgement j = judge(*c.t, c.value, c.u95);
        EXPECT_EQ(j.verdict, c.want) << c.value << " +- " << c.u95;
        EXPECT_NEAR(j.deviation, c.value - c.t->nominal, 1e-15);
        if (j.verdict == Verdict::CannotDecide) {
            EXPECT_FALSE(j.why.empty());
        }
    }
}

} // namespace
} // namespace kdx::features

using namespace kdx::features;

// A form is judged on the interval for the true form, which noise pushes
// above the measured value's own spread; what a feature does not have is
// never judged at all.
TEST(Tolerance, FeaturesAreJudgedOnWhatTheyHave) {
    Feature plane;
    plane.kind = Kind::Plane;
    plane.u.known = true;
    plane.u.form = 0.002;
    plane.form.min = -0.02;
    plane.form.max = 0.02; // reads 0.04
    plane.form.noise_known = true;
    const Tolerance zone = Tolerance::form_zone(0.05);
    const struct {
        double low, high;
        const char *verdict;
    } intervals[] = {{0.0, 0.045, "pass"}, {0.03, 0.055, "cannot decide"}, {0.051, 0.06, "fail"}};
    for (const auto &c : intervals) {
        plane.form.interval95_low = c.low;
        plane.form.interval95_high = c.high;
        const Judged j = judge_feature(plane, false, zone);
        EXPECT_TRUE(j.judged && j.interval);
        EXPECT_STREQ(verdict_text(j), c.verdict) << c.low << ".." << c.high;
        EXPECT_DOUBLE_EQ(j.value, 0.04);
    }
    // Read below what a perfect feature of its points reads (its noise
    // floor), a form's interval closes on next to nothing: a zone finer
    // than the floor is not decided by these points, a wider one is.
    plane.form.noise_floor = 0.06;
    plane.form.interval95_low = plane.form.interval95_high = 0;
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::form_zone(0.01))), "cannot decide");
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::form_zone(0.07))), "pass");
    plane.form.noise_floor = 0.03; // read above its floor: the interval decides
    plane.form.interval95_high = 0.005;
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::form_zone(0.01))), "pass");

    // Without the interval (no covariances) the form is value +- U95.
    plane.form.noise_known = false;
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, zone)), "pass");

    // A constructed line has no form of its own; a point has no form; a
    // plane has no size.
    Feature line;
    line.kind = Kind::Line;
    line.u.known = true;
    EXPECT_STREQ(verdict_text(judge_feature(line, true, zone)), "nothing to judge");
    EXPECT_STREQ(verdict_text(judge_feature(line, false, zone)), "pass");
    Feature point;
    point.kind = Kind::Point;
    EXPECT_STREQ(verdict_text(judge_feature(point, false, zone)), "nothing to judge");
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::limits(10, 0.1, 0.1))), "nothing to judge");
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, std::nullopt)), "");
}

// A plane against a nominal plane: its signed offset along the nominal's
// normal, whose U95 holds the plane's own uncertainty and the nominal's.
TEST(Tolerance, APlanesPositionIsJudgedAgainstItsNominalPlane) {
    Feature plane;
    plane.kind = Kind::Plane;
    plane.point = Vec3(12, -4, 40.03);
    plane.direction = Vec3(0, 0, 1);
    plane.u.known = true;
    plane.u.cov.block<3, 3>(0, 0) = Eigen::Vector3d(1, 1, 0.0003 * 0.0003).asDiagonal(); // across: only z counts
    NominalShape nominal;
    nominal.shape.kind = Kind::Plane;
    nominal.shape.point = Vec3(50, 30, 40);
    nominal.shape.direction = Vec3(0, 0, -1); // out of the material below
    nominal.position_u = 0.0004;
    const Judged j = judge_feature(plane, false, Tolerance::limits(0, 0.05, 0.05), &nominal);
    ASSERT_TRUE(j.judged);
    EXPECT_EQ(j.characteristic, "position");
    EXPECT_NEAR(j.value, -0.03, 1e-12);
    EXPECT_NEAR(j.u95, kK95 * 0.0005, 1e-12);
    EXPECT_STREQ(verdict_text(j), "pass");
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::limits(0, 0.02, 0.02), &nominal)), "fail");
    // Unknown uncertainty: never a pass; a form zone stays the form's.
    plane.u.known = false;
    EXPECT_STREQ(verdict_text(judge_feature(plane, false, Tolerance::limits(0, 0.05, 0.05), &nominal)), "cannot decide");
    EXPECT_EQ(judge_feature(plane, false, Tolerance::form_zone(0.05), &nominal).characteristic, "form, Gaussian range");
}
