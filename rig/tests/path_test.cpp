// The probe along a path: line, circle and helix at a steady speed, from the
// model and from a scenario.
#include <cmath>
#include <gtest/gtest.h>

#include "RigModel.h"
#include "expect_near.h"
#include "Scenario.h"

namespace kdx::rig {
namespace {

TEST(Path, LengthAndPointsAlongEachKind) {
    Path circle{Path::Kind::Circle, {100, 200, 300}, {}, 50, 1, 0};
    EXPECT_NEAR(circle.length(), 100 * kPi, 1e-9);
    expect_near(circle.start(), {150, 200, 300});
    expect_near(circle.at(25 * kPi), {100, 250, 300});       // a quarter: counter-clockwise
    expect_near(circle.at(100 * kPi), {150, 200, 300});      // back at the start
    expect_near(circle.at(1e9), circle.at(circle.length())); // clamped

    Path helix{Path::Kind::Helix, {0, 0, 0}, {}, 10, 2, 5};
    EXPECT_NEAR(helix.length(), 2 * std::hypot(20 * kPi, 5.0), 1e-9);
    expect_near(helix.at(helix.length() / 2), {10, 0, 5});
    expect_near(helix.at(helix.length()), {10, 0, 10});

    Path line{Path::Kind::Line, {0, 0, 0}, {30, 40, 0}};
    EXPECT_NEAR(line.length(), 50, 1e-12);
    expect_near(line.at(25), {15, 20, 0});
}

TEST(Path, RefusedWhenItCannotBeRun) {
    struct Case {
        Path p;
        double speed;
        const char *why; // empty: accepted
    } cases[] = {
        {{Path::Kind::Circle, {0, 0, 500}, {}, 50}, 20, ""},
        {{Path::Kind::Circle, {0, 0, 500}, {}, 0}, 20, "the radius must be above 0"},
        {{Path::Kind::Circle, {0, 0, 500}, {}, 50}, 0, "the speed must be above 0 and at most 1000 mm/s"},
        {{Path::Kind::Circle, {0, 0, 500}, {}, 50}, 1001, "the speed must be above 0 and at most 1000 mm/s"},
        {{Path::Kind::Helix, {0, 0, 500}, {}, 50, 0}, 20, "the turns must be above 0 and at most 1000"},
        {{Path::Kind::Line, {0, 0, 0}, {NAN, 0, 0}}, 20, "the path needs finite coordinates"},
        {{Path::Kind::Line, {0, 0, 0}, {1e7, 0, 0}}, 1, "the path would take more than an hour"},
    };
    for (const Case &c : cases) EXPECT_EQ(check_path(c.p, c.speed), c.why);
    ManualClock clock;
    RigModel m(clock);
    EXPECT_THROW(m.start_path(cases[1].p, 20), std::invalid_argument);
}

TEST(RigModel, RunsACircleAtItsSpeedAfterGoingToItsStart) {
    ManualClock clock;
    RigModel m(clock);
    m.set_mode(Mode::Probe);
    m.place_probe({1000, 500, 400});
    const Path circle{Path::Kind::Circle, {1000, 500, 400}, {}, 50};
    const int64_t approach = probe_move_ms({1000, 500, 400}, circle.start());
    const int64_t run = static_cast<int64_t>(std::ceil(100 * kPi * 1000 / 20));
    EXPECT_EQ(m.start_path(circle, 20), approach + run);
    EXPECT_TRUE(m.on_path());
    expect_near(m.probe_target(), circle.start());
    clock.advance(approach);
    expect_near(m.probe(), circle.start());
    // Steady speed: 20 mm/s along the arc, checked every 100 ms.
    Vec3 last = m.probe();
    for (int i = 0; i < 10; ++i) {
        clock.advance(100);
        const Vec3 p = m.probe();
        EXPECT_NEAR(norm(p - Vec3{1000, 500, 400}), 50, 1e-9);
        EXPECT_NEAR(norm(p - last), 2 * 50 * std::sin(1.0 / 50), 1e-9); // the 2 mm arc's chord
        last = p;
    }
    EXPECT_TRUE(m.moving());
    clock.advance(run);
    EXPECT_FALSE(m.on_path());
    EXPECT_FALSE(m.moving());
    expect_near(m.probe(), circle.start(), 1e-6);

    // Stopped half way: the probe stays where it was.
    m.start_path(circle, 20);
    clock.advance(1000);
    const Vec3 here = m.probe();
    m.stop_tour();
    EXPECT_FALSE(m.on_path());
    clock.advance(1000);
    expect_near(m.probe(), here);
}

TEST(Scenario, PathStepsParseAndPlay) {
    const ParseResult r = parse_scenario("mode probe\n"
                                         "point 1050 500 400\n"
                                         "circle 1000 500 400 50 20\n"
                                         "helix 1000 500 400 50 10 100 2.5\n"
                                         "line 1000 500 600 200\n",
                                         "p.rig");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.steps.size(), 5u);
    EXPECT_EQ(r.steps[2].kind, Step::Kind::Path);
    EXPECT_EQ(r.steps[2].path.kind, Path::Kind::Circle);
    EXPECT_EQ(r.steps[2].path.radius, 50);
    EXPECT_EQ(r.steps[2].path.turns, 1);
    EXPECT_EQ(r.steps[2].value, 20);
    EXPECT_EQ(r.steps[3].path.pitch, 10);
    EXPECT_EQ(r.steps[3].path.turns, 2.5);
    EXPECT_EQ(r.steps[4].path.b.z, 600);

    ManualClock clock;
    RigModel m(clock);
    const Vec3 first = m.probe();
    play(
        r.steps, m, clock, [](const std::array<int64_t, 3> &) {}, [&](int64_t ms) { clock.advance(ms); }, 10);
    expect_near(m.probe(), {1000, 500, 600}, 1e-6);
    // Each step lasts its motion: the mode change, the point, then the
    // circle and the helix from where the probe already is, and the line
    // from the helix's top.
    auto ms = [](double mm, double speed) { return static_cast<int64_t>(std::ceil(mm * 1000 / speed)); };
    const int64_t expected = kModeChangeMs + probe_move_ms(first, {1050, 500, 400}) + ms(100 * kPi, 20) +
                             ms(2.5 * std::hypot(100 * kPi, 10.0), 100) +
                             ms(norm(Vec3{1050, 500, 425} - Vec3{1000, 500, 600}), 200);
    EXPECT_EQ(clock.now_ms(), expected);
}

TEST(Scenario, PathStepErrors) {
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"circle 0 0 0 50 20", "c.rig:1: expected 'mode probe' before 'circle'"},
        {"mode probe\ncircle 0 0 0 -5 20", "c.rig:2: expected a radius above 0 in mm after 'circle X Y Z', got '-5'"},
        {"mode probe\ncircle 0 0 0 5 0", "c.rig:2: expected a speed above 0 in mm/s, got '0'"},
        {"mode probe\nline 0 0 0 2000", "c.rig:2: expected a speed of at most 1000 mm/s, got '2000'"},
        {"mode probe\nhelix 0 0 0 5 20", "c.rig:2: expected a speed above 0 in mm/s, got end of line"},
        {"mode probe\ncircle 0 0 0 5 20 0", "c.rig:2: expected a number of turns above 0 and at most 1000, got '0'"},
        {"mode probe\nline 0 0 0 20 3", "c.rig:2: expected end of line, got '3'"},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_scenario(c.text, "c.rig").error, c.error) << c.text;
}

} // namespace
} // namespace kdx::rig
