// Scenario files: parsing, errors, playing over a manual clock, and the
// command line of kordavex-rig.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "RigLink.h"
#include "Scenario.h"

namespace kdx::rig {
namespace {

TEST(Scenario, ParsesEveryKindOfStep) {
    const char *text = "# a full setup\n"
                       "\n"
                       "bar 500.5\n"
                       "scale all 0.1   # coarse encoders\n"
                       "scale 2 0.05\n"
                       "top 3 12.5\n"
                       "base 3 1000 1700 -5\n"
                       "jitter 2\n"
                       "mode zero\n"
                       "\tmode bar 3\r\n"
                       "mode bases\n"
                       "mode probe\n"
                       "point 1000 577.3 6e2\n"
                       "rest 3000\n";
    const ParseResult r = parse_scenario(text, "full.rig");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.steps.size(), 12u);
    using K = Step::Kind;
    EXPECT_EQ(r.steps[0].kind, K::Bar);
    EXPECT_EQ(r.steps[0].value, 500.5);
    EXPECT_EQ(r.steps[0].line, 3);
    EXPECT_EQ(r.steps[1].kind, K::Scale);
    EXPECT_EQ(r.steps[1].cord, 0);
    EXPECT_EQ(r.steps[1].text, "scale all 0.1");
    EXPECT_EQ(r.steps[2].cord, 2);
    EXPECT_EQ(r.steps[3].kind, K::Top);
    EXPECT_EQ(r.steps[4].kind, K::Base);
    EXPECT_EQ(r.steps[4].point.z, -5.0);
    EXPECT_EQ(r.steps[5].count, 2);
    EXPECT_EQ(r.steps[7].mode, Mode::CalibrationBar);
    EXPECT_EQ(r.steps[7].cord, 3);
    EXPECT_EQ(r.steps[8].mode, Mode::BaseDistances);
    EXPECT_EQ(r.steps[10].kind, K::Point);
    EXPECT_EQ(r.steps[10].point.z, 600.0);
    EXPECT_EQ(r.steps[11].kind, K::Rest);
    EXPECT_EQ(r.steps[11].count, 3000);
    EXPECT_EQ(r.steps[11].line, 14);
}

TEST(Scenario, ParseErrorsNameFileLineAndWhatWasExpected) {
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"jump 3", "expected a step (mode, point, line, circle, helix, rest, base, scale, top, bar, jitter or setup), got 'jump'"},
        {"mode", "expected a mode (zero, bar, bases or probe) after 'mode', got end of line"},
        {"mode flying", "expected a mode (zero, bar, bases or probe) after 'mode', got 'flying'"},
        {"mode bar", "expected a cord number 1, 2 or 3 after 'mode bar', got end of line"},
        {"mode bar 4", "expected a cord number 1, 2 or 3 after 'mode bar', got '4'"},
        {"mode zero now", "expected end of line, got 'now'"},
        {"point 1 2 3", "expected 'mode probe' before 'point'"},
        {"mode probe\npoint 1 2", "expected Z in mm after 'point X Y', got end of line"},
        {"mode probe\npoint 1,5 2 3", "expected X in mm after 'point', got '1,5'"},
        {"mode probe\npoint 1 nan 3", "expected Y in mm after 'point X', got 'nan'"},
        {"mode probe\nmode zero\npoint 1 2 3", "expected 'mode probe' before 'point'"},
        {"rest", "expected a rest time in ms (a whole number from 0 to 86400000), got end of line"},
        {"rest -5", "expected a rest time in ms (a whole number from 0 to 86400000), got '-5'"},
        {"rest 1.5", "expected a rest time in ms (a whole number from 0 to 86400000), got '1.5'"},
        {"rest 86400001", "expected a rest time in ms (a whole number from 0 to 86400000), got '86400001'"},
        {"base all 1 2 3", "expected a cord number 1, 2 or 3 after 'base', got 'all'"},
        {"base 1 0 0", "expected Z in mm after 'base CORD X Y', got end of line"},
        {"scale 1 0", "expected a scale above 0 in mm per count, got '0'"},
        {"scale 0 0.1", "expected a cord number 1, 2 or 3 or 'all' after 'scale', got '0'"},
        {"top 2 -1", "expected a top cord of 0 mm or more, got '-1'"},
        {"bar", "expected a bar length above 0 in mm, got end of line"},
        {"bar -696.73", "expected a bar length above 0 in mm, got '-696.73'"},
        {"jitter 1001", "expected a jitter of 0 to 1000 counts, got '1001'"},
    };
    for (const Case &c : cases) {
        const std::string text = std::string("# header\n") + c.line + "\n";
        const auto bad_line = std::count(text.begin(), text.end(), '\n'); // the last line
        const ParseResult r = parse_scenario(text, "demo.rig");
        EXPECT_FALSE(r.ok()) << c.line;
        EXPECT_TRUE(r.steps.empty()) << c.line;
        EXPECT_EQ(r.error, "demo.rig:" + std::to_string(bad_line) + ": " + c.message) << c.line;
    }
}

TEST(Scenario, AnUnreadableFileIsNamed) {
    const ParseResult r = load_scenario("/nonexistent/dir/tour.rig");
    EXPECT_EQ(r.error, "/nonexistent/dir/tour.rig: cannot read: No such file or directory");
}

TEST(Scenario, PlaysInTimeAndWritesThePositionsAllAlong) {
    const ParseResult r = parse_scenario("mode bar 1\nrest 500\nmode probe\npoint 1500 500 600\nrest 3000\n"
                                         "scale all 0.1\n",
                                         "t.rig");
    ASSERT_TRUE(r.ok()) << r.error;
    ManualClock clock;
    RigModel m(clock);
    m.place_probe({1000, 500, 600});
    std::vector<std::pair<int64_t, std::array<int64_t, 3>>> written;
    std::ostringstream log;
    play(
        r.steps, m, clock, [&](const std::array<int64_t, 3> &n) { written.emplace_back(clock.now_ms(), n); },
        [&](int64_t ms) { clock.advance(ms); }, 10, &log);

    // 1 s pull, 0.5 s rest, 1 s to the probe, 1 s move of 500 mm, 3 s rest.
    EXPECT_EQ(clock.now_ms(), 6500);
    for (std::size_t i = 1; i < written.size(); ++i)
        ASSERT_LE(written[i].first - written[i - 1].first, 10) << "gap before " << written[i].first;
    // Holding the bar during the rest.
    for (const auto &[t, n] : written) {
        if (t >= 1000 && t < 1500) {
            EXPECT_EQ(n, (std::array<int64_t, 3>{27869, 0, 0})) << t;
        }
    }
    // The coarser scale of the last step shows in the last writing.
    RigParams p;
    const Vec3 at{1500, 500, 600};
    std::array<int64_t, 3> expected{};
    for (int c = 0; c < 3; ++c) expected[c] = to_counts(norm(at - p.base[c]) - p.top_cord[c], 0.1);
    EXPECT_EQ(written.back().second, expected);
    EXPECT_NE(log.str().find("[1.500 s] line 3: mode probe\n"), std::string::npos) << log.str();
}

TEST(Scenario, ShippedScenariosParse) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(KDX_RIG_SCENARIO_DIR)) {
        if (e.path().extension() != ".rig") continue;
        const ParseResult r = load_scenario(e.path().string());
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_FALSE(r.steps.empty()) << e.path();
        ++n;
    }
    EXPECT_GT(n, 0);
}

struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        dir = std::filesystem::temp_directory_path() / ("kdx-rig-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
};

TEST(RunScript, ASecondRigOnTheSameLinkSaysSoAndLeavesItAlone) {
    TempDir tmp;
    const std::string link_path = (tmp.dir / "link").string();
    RigLink holder;
    ASSERT_EQ(holder.open(link_path, true), RigLink::Status::Ok);
    holder.set_positions(11, 22, 33);
    const std::string script = tmp.write("s.rig", "mode bar 1\n");
    std::ostringstream out, err;
    EXPECT_EQ(run_script(script, link_path, out, err), 1);
    EXPECT_EQ(err.str(), "kordavex-rig: another rig simulator holds the link " + link_path +
                             "; not playing, so as not to fight over the encoders\n");
    EXPECT_EQ(holder.position(1), 11);
}

TEST(RunScript, PlaysOntoTheLinkOrReportsTheParseError) {
    TempDir tmp;
    const std::string link_path = (tmp.dir / "link").string();
    std::ostringstream out, err;
    const std::string bad = tmp.write("bad.rig", "mode zero\nrest soon\n");
    EXPECT_EQ(run_script(bad, link_path, out, err), 2);
    EXPECT_EQ(err.str(), "kordavex-rig: " + bad +
                             ":2: expected a rest time in ms (a whole number from 0 to 86400000), got 'soon'\n");
    EXPECT_FALSE(std::filesystem::exists(link_path)); // nothing touched

    const std::string good = tmp.write("good.rig", "bar 100\nscale 2 0.5\nmode bar 2\n");
    err.str("");
    EXPECT_EQ(run_script(good, link_path, out, err), 0) << err.str();
    RigLink reader;
    ASSERT_EQ(reader.open(link_path), RigLink::Status::Ok);
    EXPECT_EQ(reader.position(1), 0);
    EXPECT_EQ(reader.position(2), 200);
}

TEST(RigCommandLine, OptionsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string script, link, grab, error;
        bool help;
        bool version = false;
    } cases[] = {
        {{}, "", "", "", "", false},
        {{"--script", "a.rig"}, "a.rig", "", "", "", false},
        {{"--link", "/tmp/l", "--script", "a.rig"}, "a.rig", "/tmp/l", "", "", false},
        {{"--grab", "x.png"}, "", "", "x.png", "", false},
        {{"--help"}, "", "", "", "", true},
        {{"--version", "--link", "/tmp/l"}, "", "/tmp/l", "", "", false, true},
        {{"--script"}, "", "", "", "--script needs a value", false},
        {{"--link", ""}, "", "", "", "--link needs a value", false},
        {{"-x"}, "", "", "", "unknown option '-x'", false},
        {{"--script", "a", "--grab", "b"}, "a", "", "b", "--script and --grab do not go together", false},
    };
    for (const Case &c : cases) {
        const Options o = parse_options(c.args);
        EXPECT_EQ(o.error, c.error);
        if (!c.error.empty() && c.error.find("together") == std::string::npos) continue;
        EXPECT_EQ(o.script, c.script);
        EXPECT_EQ(o.link, c.link);
        EXPECT_EQ(o.grab, c.grab);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.version, c.version);
    }
}

TEST(RigCommandLine, CompactAndQtsGeometryAreAccepted) {
    const Options o = parse_options({"--compact", "-geometry", "-0+0", "--link", "/tmp/l"});
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.compact);
    EXPECT_EQ(o.link, "/tmp/l");
    EXPECT_FALSE(parse_options({"--link", "/tmp/l"}).compact);
    EXPECT_EQ(parse_options({"-geometry"}).error, "-geometry needs a value");
    EXPECT_EQ(o.geometry, "-0+0");
    EXPECT_EQ(parse_options({"--geometry=-0+0"}).geometry, "-0+0");
}

} // namespace
} // namespace kdx::rig
