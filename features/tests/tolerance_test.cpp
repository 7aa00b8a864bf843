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
