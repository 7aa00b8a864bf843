// The measurement file's lines: what the library writes, the one reader
// reads back, whatever the line end and the number of decimals.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kdxseam/mline.h"

namespace {

// The fixed seed makes a failure repeat with the same points; fabs keeps z at or above zero.
TEST(PointLines, WhatTheWriterWritesTheReaderReadsBackToTheSixthDecimal) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> v(-3000, 3000);
    char buf[kdx::kPointLineSize];
    for (int i = 0; i < 2000; ++i) {
        const Vector3 p{{v(rng), v(rng), std::fabs(v(rng))}};
        const std::size_t n = kdx::format_point_line(p, buf);
        // The length n counts the CR LF, and the string built from the last two bytes runs up to a
        // NUL, so this also requires a terminator right behind the LF.
        ASSERT_EQ(std::string(buf + n - 2), "\r\n");
        const kdx::PointLine l = kdx::read_point_line(std::string_view(buf, n - 1)); // without the LF
        ASSERT_EQ(l.kind, kdx::LineKind::Point) << buf;
        // Six decimals round by at most half of 1e-6, hence 5e-7; the relative term, 3e-12 at
        // 3000, leaves room for rounding in the doubles themselves.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(l.p.v[k], p.v[k], 5e-7 + 1e-15 * std::fabs(p.v[k]));
    }
}

TEST(PointLines, AFileReadsLineByLineWithCrLfOrLfAndStopsAtTheFirstBadLine) {
    struct Case {
        const char *name;
        std::string text;
        // One kind for each line handed back, so the length also shows where reading ended: the
        // garbage case has three lines of text but two kinds, since nothing follows a Bad line.
        std::vector<kdx::LineKind> kinds;
    } cases[] = {
        {"CR LF", "1.000000 2.000000 3.000000\r\nillegal\r\n", {kdx::LineKind::Point, kdx::LineKind::Illegal}},
        {"LF, any precision", "1 2.5 3.14159265358979\nillegal\n-0.5 1e2 7", {kdx::LineKind::Point, kdx::LineKind::Illegal, kdx::LineKind::Point}},
        {"blank last line", "1 2 3\n\n", {kdx::LineKind::Point}},
        {"blank line inside", "1 2 3\n\n4 5 6\n", {kdx::LineKind::Point, kdx::LineKind::Bad}},
        {"garbage", "1 2 3\r\n1 2 x\r\n4 5 6\r\n", {kdx::LineKind::Point, kdx::LineKind::Bad}},
        {"empty file", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = kdx::read_point_lines(c.text);
        // Must end the test on a mismatch, because the loop below uses positions in lines to index
        // kinds.
        ASSERT_EQ(lines.size(), c.kinds.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(lines[i].line.kind, c.kinds[i]);
        }
    }
    const auto lf = kdx::read_point_lines("1 2.5 3.14159265358979\n");
    EXPECT_EQ(lf[0].line.p.v[2], 3.14159265358979);
}

// Every number reads to the very double that from_chars makes of it, in all
// the forms a file may hold, and what is not a usable number keeps its
// message.
TEST(PointLines, NumbersReadExactlyAsFromCharsReadsThemAndBadOnesKeepTheirMessage) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> v(-3000, 3000);
    std::uniform_int_distribution<int> digits(1, 19), exponent(-30, 30);
    const char *forms[] = {"%.6f", "%.*g", "%.*e", "%.*f"};
    for (int i = 0; i < 20000; ++i) {
        char num[3][80];
        for (auto &n : num) {
            // The form goes by i, so the three numbers of a line share it: i = 6 gives 6 % 4 = 2,
            // the %.*e form, whose values alone are scaled, by up to 1e30 either way.
            const char *form = forms[i % 4];
            const double x = i % 4 == 2 ? v(rng) * std::pow(10.0, exponent(rng)) : v(rng);
            // "%.6f" has no star and takes only x; the other forms consume the digit count as an
            // int first.
            if (i % 4 == 0) std::snprintf(n, sizeof n, form, x);
            else std::snprintf(n, sizeof n, form, digits(rng), x);
        }
        const std::string text = std::string(num[0]) + " " + num[1] + "\t" + num[2];
        const kdx::PointLine l = kdx::read_point_line(text);
        ASSERT_EQ(l.kind, kdx::LineKind::Point) << text;
        for (int k = 0; k < 3; ++k) {
            double want = 0;
            std::from_chars(num[k], num[k] + std::strlen(num[k]), want);
            // Bytes are compared because == takes -0.0 for 0.0: -0.04 printed with one decimal is
            // "-0.0", and its sign must come through.
            ASSERT_EQ(std::memcmp(&l.p.v[k], &want, sizeof want), 0) << num[k];
        }
    }
    // The position in a message counts from 1. Too small is refused like too large: 1e-400 would
    // round to zero, while 4.9e-324 in the next table is still a subnormal double and must read.
    const struct {
        const char *line, *why;
    } bad[] = {
        {"1 2 1e400", "number 3 out of range"},
        {"1e-400 2 3", "number 1 out of range"},
        {"1 inf 3", "number 2 is not finite"},
        {"nan 2 3", "number 1 is not finite"},
        {"+1 2 3", "number 1 is not a number"},
        {"1 0x1p3 3", "number 2 is not a number"},
        {"1 2 3e", "number 3 is not a number"},
        {"1 2,5 3", "number 2 is not a number"},
    };
    for (const auto &b : bad) {
        const kdx::PointLine l = kdx::read_point_line(b.line);
        EXPECT_EQ(l.kind, kdx::LineKind::Bad) << b.line;
        EXPECT_EQ(l.why, b.why) << b.line;
    }
    const struct {
        const char *line;
        double z;
    } edge[] = {{"1 2 0.000000", 0.0}, {"1 2 -0", -0.0}, {"1 2 2.2250738585072014e-308", 2.2250738585072014e-308},
                {"1 2 4.9e-324", 4.9e-324}, {"1 2 1.7976931348623157e308", 1.7976931348623157e308}};
    for (const auto &e : edge) {
        const kdx::PointLine l = kdx::read_point_line(e.line);
        ASSERT_EQ(l.kind, kdx::LineKind::Point) << e.line;
        EXPECT_EQ(std::memcmp(&l.p.v[2], &e.z, sizeof e.z), 0) << e.line;
    }
}

} // namespace
