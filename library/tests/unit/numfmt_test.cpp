// The six-decimal number form of the measurement file.
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

#include "kdxseam/numfmt.h"

namespace {

// Reference: glibc's exact expansion (it prints every digit a double has
// when asked for enough), then half away from zero at the sixth decimal.
std::string exact_rounded(double v) {
    static char buf[1600];
    std::snprintf(buf, sizeof buf, "%.1100f", v);
    std::string s(buf);
    const bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    const std::size_t dot = s.find('.');
    const bool up = s[dot + 7] >= '5';
    s.resize(dot + 7);
    if (up) {
        std::size_t i = s.size();
        while (i-- > 0) {
            if (s[i] == '.') continue;
            if (s[i] == '9') {
                s[i] = '0';
                continue;
            }
            ++s[i];
            break;
        }
        if (i == std::string::npos) s.insert(0, "1");
    }
    if (neg && s.find_first_not_of("0.") != std::string::npos) s.insert(0, "-");
    return s;
}

std::string glibc(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%lf", v);
    return buf;
}

TEST(FormatFixed6, Table) {
    struct Case {
        double v;
        const char *text;
    };
    const Case cases[] = {
        {0.0, "0.000000"},
        {-0.0, "0.000000"},
        {1.0, "1.000000"},
        {-12.5, "-12.500000"},
        {500.0, "500.000000"},
        {288.675134594813, "288.675135"},
        {816.496580927726, "816.496581"},
        // Exact ties at the seventh decimal round away from zero.
        {0.0078125, "0.007813"},
        {-0.0078125, "-0.007813"},
        {0.0390625, "0.039063"},
        {0.0234375, "0.023438"},
        {1000.0078125, "1000.007813"},
        // Values that print as zero carry no sign.
        {-0.0000004, "0.000000"},
        {-0.0000005, "0.000000"}, // the double lies just below 5e-7
        {-0.00000050000000000001, "-0.000001"}, // just above 5e-7
        {-0.0000006, "-0.000001"},
        {0.0000015, "0.000002"},
        // Carries through every digit.
        {0.9999999, "1.000000"},
        {9.9999999, "10.000000"},
        {-999.9999999, "-1000.000000"},
        // Large magnitudes print every integer digit.
        {9007199254740992.0, "9007199254740992.000000"},
        {18446744073709551616.0, "18446744073709551616.000000"},
        {1e22, "10000000000000000000000.000000"},
        {1e23, "99999999999999991611392.000000"},
        {-1e23, "-99999999999999991611392.000000"},
        // Tiny magnitudes.
        {DBL_MIN, "0.000000"},
        {4.9406564584124654e-324, "0.000000"},
        {-4.9406564584124654e-324, "0.000000"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case &c : cases) EXPECT_EQ(kdx::format_fixed6(c.v), c.text) << c.v;
}

TEST(FormatFixed6, FullRangeAgreesWithGlibcWhereGlibcIsRight) {
    // Integers have no rounding and no signed zero: glibc is right.
    for (double v : {1e308, -1e308, DBL_MAX, -DBL_MAX, 0x1p1023, 123456789012345678901234567890.0})
        EXPECT_EQ(kdx::format_fixed6(v), glibc(v)) << v;
    EXPECT_EQ(kdx::format_fixed6(DBL_MAX).size(), 309u + 7u);
}

TEST(FormatFixed6, RandomDoublesMatchTheExactExpansionRoundedAwayFromZero) {
    std::mt19937_64 rng(20261215);
    std::uniform_int_distribution<int> exp(-40, 60); // binary exponents around the six decimals
    std::uniform_real_distribution<double> mant(1.0, 2.0);
    for (int i = 0; i < 20000; ++i) {
        double v = std::ldexp(mant(rng), exp(rng));
        if (i % 2) v = -v;
        if (i % 7 == 0) v = std::round(v * 128.0) / 128.0; // many exact ties
        ASSERT_EQ(kdx::format_fixed6(v), exact_rounded(v)) << std::hexfloat << v;
    }
    for (int i = 0; i < 2000; ++i) {
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        ASSERT_EQ(kdx::format_fixed6(v), exact_rounded(v)) << std::hexfloat << v;
    }
}

TEST(FormatFixed6, IgnoresTheLocale) {
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    const char *de = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (de == nullptr) de = std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(kdx::format_fixed6(-12.5), "-12.500000");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

} // namespace
