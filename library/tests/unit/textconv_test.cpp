/*
 * Holds text_to_int and text_to_double to tables of typed text and expected values. Both skip
 * leading white space, take the longest prefix that forms a number and give zero when there is
 * none. Two further tests cover what the tables cannot show: the sign of a zero result, and
 * independence from the process locale, which the last test switches for its own duration.
 */
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <unistd.h>

#include "textconv.h"

namespace {

struct IntCase {
    const char *text;
    int32_t expected;
};

TEST(TextToInt, FollowsTheTypedNumberRules) {
    // Overflow keeps the low 32 bits, even past 64 bits: twenty nines leave 1661992959, and
    // -2147483649 wraps round to 2147483647. The 0xA0 literal is split in two because a hex escape
    // would otherwise swallow the 5 as another digit.
    const IntCase cases[] = {
        {"768", 768},
        {"  \t\n\v\f\r768", 768},     // every white-space byte
        {"+42", 42},
        {"-42", -42},
        {"12abc", 12},                // digits up to the first non-digit
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-5", 0},
        {"0x300", 0},                 // hex is not a number
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},    // wraps modulo 2^32
        {"4294967296", 0},
        {"4294967297", 1},
        {"-2147483649", 2147483647},
        {"99999999999999999999", static_cast<int32_t>(1661992959u)},
        {"1.5", 1},
        {" 0768", 768},
        {"\xA0" "5", 0},              // 0xA0 is not white space
    };
    for (const auto &c : cases) EXPECT_EQ(kdx::text_to_int(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(kdx::text_to_int(nullptr), 0);
}

struct DoubleCase {
    const char *text;
    double expected;
};

TEST(TextToDouble, FollowsTheTypedNumberRules) {
    const double inf = std::numeric_limits<double>::infinity();
    // Too large a value becomes infinity and too small a one zero, also when the exponent itself
    // would not fit an integer. The number ends where the syntax breaks, so "1e+" is 1 and "1.2.3"
    // is 1.2.
    const DoubleCase cases[] = {
        {"696.73", 696.73},
        {"  696.73mm", 696.73},
        {"696,73", 696.0},           // ',' is never the decimal point
        {"+1.5", 1.5},
        {"-1.5", -1.5},
        {".5", 0.5},
        {"5.", 5.0},
        {".", 0.0},
        {"-.e5", 0.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"2.5e-3", 0.0025},
        {"1e", 1.0},                 // an exponent without digits is not part of the number
        {"1e+", 1.0},
        {"1.2.3", 1.2},
        {"0x10", 0.0},               // hexadecimal is not a number
        {"inf", 0.0},
        {"nan", 0.0},
        {"infinity", 0.0},
        {"", 0.0},
        {"abc", 0.0},
        {"1e999", inf},
        {"-1e999", -inf},
        {"1e99999999999999999999", inf},
        {"1e-999", 0.0},
        {"0.000000000000000000000000000000001e-300", 0.0},
        {"179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368", std::numeric_limits<double>::max()},
        {"000000000000000000000000000001.25", 1.25},
        {"0.1", 0.1},
        {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto &c : cases) EXPECT_EQ(kdx::text_to_double(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(kdx::text_to_double(nullptr), 0.0);
}

// The table's EXPECT_EQ cannot see this, since -0.0 == 0.0 holds.
TEST(TextToDouble, KeepsTheSignOfZero) {
    EXPECT_TRUE(std::signbit(kdx::text_to_double("-0")));
    EXPECT_FALSE(std::signbit(kdx::text_to_double("0")));
}

TEST(TextToDouble, IgnoresTheProcessLocale) {
    // A locale with ',' as decimal point must not change the result.
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the string behind the pointer.
    const std::string saved = old ? old : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        // Build one into a private directory when the system has none.
        const std::string dir = ::testing::TempDir() + "kdx-locale-" + std::to_string(getpid());
        const std::string cmd = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
        // glibc looks for locales under LOCPATH, so it has to be set before setlocale is tried
        // again.
        if (std::system(cmd.c_str()) == 0) setenv("LOCPATH", dir.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no German locale available";
    }
    // Proves that the comma locale is really in force; without it the checks below would pass
    // under the "C" locale and show nothing.
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5) << "the locale's decimal point should be ','";
    EXPECT_EQ(kdx::text_to_double("696.73"), 696.73);
    EXPECT_EQ(kdx::text_to_double("696,73"), 696.0);
    // The locale belongs to the whole process, so tests that run later would inherit it.
    std::setlocale(LC_NUMERIC, saved.c_str());
    // Only a path with this test's own marker is removed; a LOCPATH set for other reasons stays
    // untouched.
    if (const char *own = std::getenv("LOCPATH"); own != nullptr && std::string(own).find("kdx-locale-") != std::string::npos)
        std::system(("rm -rf '" + std::string(own) + "'").c_str());
}

} // namespace
