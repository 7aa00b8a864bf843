/*
 * Runs a table of single lines through parse_line and checks how each is classified: three finite
 * numbers make a Point, the lone word illegal makes a gap, and the other rows are Bad. A trailing
 * carriage return is tolerated, but alone it is still Bad. Rows share no state, so their order is
 * free.
 */
#include <gtest/gtest.h>

#include <string>

#include "mline.h"

using namespace kdx::points;

TEST(MeasurementLine, ReadsPointsAndGapsAndRefusesTheRest) {
    struct Case {
        // A std::string rather than a char pointer, so the row with the NUL keeps all six of its
        // bytes.
        std::string text;
        LineKind kind;
        double x, y, z;
    } cases[] = {
        {"1000.007176 577.336198 800.011776\r", LineKind::Point, 1000.007176, 577.336198, 800.011776},
        {"-12.500000 0.000000 3.250000", LineKind::Point, -12.5, 0, 3.25},
        {"  1 2\t3  ", LineKind::Point, 1, 2, 3},
        {"1e3 2E-1 0", LineKind::Point, 1000, 0.2, 0},
        {"illegal\r", LineKind::Illegal, 0, 0, 0},
        {"illegal", LineKind::Illegal, 0, 0, 0},
        {"", LineKind::Bad, 0, 0, 0},
        {"\r", LineKind::Bad, 0, 0, 0},
        {"1000,5 2 3", LineKind::Bad, 0, 0, 0},   // comma decimal
        {"1 2", LineKind::Bad, 0, 0, 0},
        {"1 2 3 4", LineKind::Bad, 0, 0, 0},
        {"1 2 abc", LineKind::Bad, 0, 0, 0},
        {"nan 2 3", LineKind::Bad, 0, 0, 0},
        {"inf 2 3", LineKind::Bad, 0, 0, 0},
        {"1e999 2 3", LineKind::Bad, 0, 0, 0},
        {"+1 2 3", LineKind::Bad, 0, 0, 0},
        {"0x10 2 3", LineKind::Bad, 0, 0, 0},
        {"illegal 1", LineKind::Bad, 0, 0, 0},
        {"1000.007176 577.33", LineKind::Bad, 0, 0, 0}, // a line cut by a crash
        {std::string("1\0 2 3", 6), LineKind::Bad, 0, 0, 0}, // a NUL byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedLine p = parse_line(c.text);
        EXPECT_EQ(p.kind, c.kind);
        // The zeros in the other rows are only filler, so coordinates count for points alone.
        if (c.kind == LineKind::Point) {
            EXPECT_DOUBLE_EQ(p.p.x(), c.x);
            EXPECT_DOUBLE_EQ(p.p.y(), c.y);
            EXPECT_DOUBLE_EQ(p.p.z(), c.z);
        }
        if (c.kind == LineKind::Bad) {
            EXPECT_FALSE(p.why.empty());
        }
    }
}
