// The measurement file's lines: what the library writes, the one reader
// reads back, whatever the line end and the number of decimals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "kdxseam/mline.h"

namespace {

TEST(PointLines, WhatTheWriterWritesTheReaderReadsBackToTheSixthDecimal) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> v(-3000, 3000);
    char buf[kdx::kPointLineSize];
    for (int i = 0; i < 2000; ++i) {
        const Vector3 p{{v(rng), v(rng), std::fabs(v(rng))}};
        const std::size_t n = kdx::format_point_line(p, buf);
        ASSERT_EQ(std::string(buf + n - 2), "\r\n");
        const kdx::PointLine l = kdx::read_point_line(std::string_view(buf, n - 1)); // without the LF
        ASSERT_EQ(l.kind, kdx::LineKind::Point) << buf;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(l.p.v[k], p.v[k], 5e-7 + 1e-15 * std::fabs(p.v[k]));
    }
}

TEST(PointLines, AFileReadsLineByLineWithCrLfOrLfAndStopsAtTheFirstBadLine) {
    struct Case {
        const char *name;
        std::string text;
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
        ASSERT_EQ(lines.size(), c.kinds.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(lines[i].line.kind, c.kinds[i]);
        }
    }
    const auto lf = kdx::read_point_lines("1 2.5 3.14159265358979\n");
    EXPECT_EQ(lf[0].line.p.v[2], 3.14159265358979);
}

} // namespace
