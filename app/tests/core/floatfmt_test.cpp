/*
 * Checks the text kdx::format_general gives for a double: up to 15 significant digits, no trailing
 * zeros, and an E form without plus sign or padding for large and small magnitudes. The separator
 * is a parameter, so the expected strings don't depend on the process locale. Special values are
 * checked last.
 */
#include <gtest/gtest.h>

#include "floatfmt.h"

namespace {

struct Case {
    double value;
    const char *text;
};

// The notation follows the rounded value: 999999999999999.9 carries to the next power of ten at 15
// digits and so prints as 1E15. Negative zero loses its sign.
TEST(FormatGeneral, Table) {
    const Case cases[] = {
        {696.73, "696.73"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1E-5"},
        {1.5e20, "1.5E20"},
        {1e15, "1E15"},
        {999999999999999.0, "999999999999999"},
        {999999999999999.9, "1E15"}, // rounds to 16 digits' worth
        {123456789012345.0, "123456789012345"},
        {0.0, "0"},
        {-0.0, "0"},
        {0.069673, "0.069673"},
        {1000.0, "1000"},
        {1.0, "1"},
        {-1.0, "-1"},
        {-696.73, "-696.73"},
        {-0.00001, "-1E-5"},
        {-1.5e20, "-1.5E20"},
        {1.25e-7, "1.25E-7"},
        {816.496580927726, "816.496580927726"},
        {288.67513459481287, "288.675134594813"},
        {1e100, "1E100"},
        {1e-300, "1E-300"},
    };
    for (const auto &c : cases) EXPECT_EQ(kdx::format_general(c.value), c.text) << c.value;
}

TEST(FormatGeneral, DecimalSeparatorIsPassedIn) {
    EXPECT_EQ(kdx::format_general(696.73, ','), "696,73");
    EXPECT_EQ(kdx::format_general(0.0001, ','), "0,0001");
    EXPECT_EQ(kdx::format_general(1.5e20, ','), "1,5E20");
    EXPECT_EQ(kdx::format_general(768.0, ','), "768");
    // A locale's separator may take more than one byte (U+066B in UTF-8).
    EXPECT_EQ(kdx::format_general(696.73, "\xD9\xAB"), "696\xD9\xAB" "73");
    // The literal is split because a hex escape would also swallow the digits 0001.
    EXPECT_EQ(kdx::format_general(0.0001, "\xD9\xAB"), "0\xD9\xAB" "0001");
}

TEST(FormatGeneral, NotANumberAndInfinity) {
    EXPECT_EQ(kdx::format_general(std::numeric_limits<double>::quiet_NaN()), "NAN");
    EXPECT_EQ(kdx::format_general(std::numeric_limits<double>::infinity()), "INF");
    EXPECT_EQ(kdx::format_general(-std::numeric_limits<double>::infinity()), "-INF");
}

} // namespace
