// kordavex-fit, run in process on a table of good and bad inputs.
#include "fit_cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kdxseam/record.h"
#include "kdxtest/scratch.h"

namespace kdx::fitcli {
namespace {

using kdx::test::Scratch;
using kdx::test::write_text;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run_with(const std::vector<std::string> &args, const std::string &stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    const int s = run(args, in, out, err, "9.9");
    return {s, out.str(), err.str()};
}

// Twelve points on a circle of radius 20 about (900, 700, 1000) in z = 1000,
// "%.6f" like the operator program's, with an "illegal" line in the middle.
std::string circle_file(const char *eol = "\n") {
    std::string t;
    char b[128];
    for (int i = 0; i < 12; ++i) {
        const double a = 2 * M_PI * i / 12;
        std::snprintf(b, sizeof b, "%.6f %.6f %.6f%s", 900 + 20 * std::cos(a), 700 + 20 * std::sin(a), 1000.0, eol);
        t += b;
        if (i == 5) t += std::string("illegal") + eol;
    }
    return t;
}

void store_cfg(const std::string &path) {
    kdx::ParameterRecord r;
    r.d12 = 2000;
    r.d23 = r.d31 = 2000;
    r.p3x = 1000;
    r.p3ySquared = 2000.0 * 2000 - 1000.0 * 1000;
    r.p3y = std::sqrt(r.p3ySquared);
    for (int c = 0; c < 3; ++c) {
        r.t[c] = 30;
        r.scale[c] = 0.025;
    }
    r.bar_length = 700;
    const auto bytes = kdx::encode_record(kdx::pack_record(r));
    write_text(path, std::string(bytes.begin(), bytes.end()));
}

TEST(FitCli, FitsFromFilesAndStandardInput) {
    Scratch s;
    const std::string lf = s.file("lf.txt"), crlf = s.file("crlf.txt"), cfg = s.file("kordavex.cfg");
    write_text(lf, circle_file());
    write_text(crlf, circle_file("\r\n"));
    store_cfg(cfg);

    for (const std::string &f : {lf, crlf}) {
        const Outcome r = run_with({"circle", f});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("circle from 12 points, in the measuring frame"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("radius      20.0000 mm"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("no uncertainty"), std::string::npos);
        EXPECT_NE(r.err.find("1 \"illegal\" line skipped"), std::string::npos) << r.err;
    }
    const Outcome in = run_with({"--json", "circle"}, circle_file());
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out.rfind("{\"feature\": \"circle\", \"points\": 12, \"frame\": \"measuring\", \"centre\": [900", 0), 0u)
        << in.out;
    EXPECT_NE(in.out.find("\"minimum_zone\": "), std::string::npos);
    EXPECT_EQ(in.out.find("\"uncertainty\""), std::string::npos);

    const Outcome u = run_with({"circle", "--cfg", cfg, "--json", lf});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("\"uncertainty\": {\"coverage\": 0.95"), std::string::npos) << u.out;
    EXPECT_NE(u.out.find("\"radius\": {\"standard\": "), std::string::npos) << u.out;
    const Outcome ut = run_with({"circle", "--cfg", cfg, lf});
    EXPECT_NE(ut.out.find("+- "), std::string::npos) << ut.out;

    // Lines 1-4 and 8-9: the circle's first four points and two after the
    // "illegal" line 7.
    const Outcome sel = run_with({"circle", "--points", "1-4,8-9", "--json", lf});
    ASSERT_EQ(sel.status, 0) << sel.err;
    EXPECT_NE(sel.out.find("\"points\": 6"), std::string::npos) << sel.out;
    const Outcome one_illegal = run_with({"circle", "--points", "5-8", lf});
    EXPECT_EQ(one_illegal.status, 0);
    EXPECT_NE(one_illegal.out.find("from 3 points"), std::string::npos);
    EXPECT_NE(one_illegal.out.find("note: 3 points, the fewest"), std::string::npos) << one_illegal.out;

    EXPECT_EQ(run_with({"--help"}).status, 0);
    EXPECT_EQ(run_with({"--version"}).out, "kordavex-fit 9.9\n");
}

TEST(FitCli, EveryElementFromAFile) {
    Scratch s;
    const std::string f = s.file("m.txt");
    std::string t;
    char b[128];
    for (int i = 0; i < 30; ++i) {
        const double a = 2 * M_PI * i / 10, z = 10.0 * (i / 10); // three rings
        // A cone (radius 20 + z/4) about the z axis through (500, 400).
        std::snprintf(b, sizeof b, "%.9f %.9f %.9f\n", 500 + (20 + z / 4) * std::cos(a), 400 + (20 + z / 4) * std::sin(a),
                      900 + z);
        t += b;
    }
    write_text(f, t);
    const Outcome cone = run_with({"cone", "--json", f});
    ASSERT_EQ(cone.status, 0) << cone.err;
    EXPECT_NE(cone.out.find("\"half_angle_deg\": 14.036243"), std::string::npos) << cone.out;
    for (const char *k : {"line", "plane", "circle", "sphere", "cylinder"}) {
        const Outcome r = run_with({k, "--points", "1-10", f});
        // Ten points of one circle: a line or a sphere still fits, a
        // cylinder does not (they lie in a plane).
        const bool flat_fail = std::string(k) == "sphere" || std::string(k) == "cylinder";
        EXPECT_EQ(r.status, flat_fail ? 1 : 0) << k << ": " << r.err;
        if (flat_fail) {
            EXPECT_NE(r.err.find("lie in a plane"), std::string::npos) << r.err;
        }
    }
}

TEST(FitCli, BadInputGetsAClearMessageAndAStatus) {
    Scratch s;
    const std::string good = s.file("good.txt"), line = s.file("line.txt"), few = s.file("few.txt");
    write_text(good, circle_file());
    write_text(line, "0 0 0\n1 1 1\n2 2 2\n3 3 3\n");
    write_text(few, "1 2 3\nillegal\n4 5 6\n");
    write_text(s.file("bad.cfg"), "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{}, 2, "which feature"},
        {{"torus", good}, 2, "'torus' is not a feature"},
        {{"--frobnicate", "plane", good}, 2, "unknown option --frobnicate"},
        {{"plane", "--points"}, 2, "--points needs a value"},
        {{"plane", good, good}, 2, "one measurement file at most"},
        {{"plane", "--points", "3-1", good}, 2, "'3-1' runs backwards"},
        {{"plane", "--points", "0-4", good}, 2, "not a range"},
        {{"plane", "--points", "1,,2", good}, 2, "'' is not a line number"},
        {{"plane", "--points", "a", good}, 2, "not a line number"},
        {{"plane", "--points", "1-99", good}, 1, "line 99 is past the end"},
        {{"plane", s.file("missing.txt")}, 1, "No such file"},
        {{"plane", s.path().string()}, 1, "is a folder"},
        {{"plane", line}, 1, "the points lie on a line"},
        {{"sphere", few}, 1, "needs at least 4 points, 2 given"},
        {{"circle", "--cfg", s.file("bad.cfg"), good}, 1, "cut short"},
        {{"circle", "--cfg", s.file("none.cfg"), good}, 1, "No such file"},
    };
    for (const Case &c : cases) {
        const Outcome r = run_with(c.args, "");
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << joined;
    }
    // A damaged line is named and skipped; the rest still fits.
    write_text(few, circle_file() + "1.0 2.0 x3\n");
    const Outcome r = run_with({"circle", few});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("line 14:"), std::string::npos) << r.err;
}

} // namespace
} // namespace kdx::fitcli
