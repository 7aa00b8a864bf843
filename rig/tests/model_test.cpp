// The rig model over a manual clock.
#include <cmath>
#include <gtest/gtest.h>

#include "RigModel.h"
#include "expect_near.h"

namespace kdx::rig {
namespace {

TEST(ToCounts, RoundsToTheNearestCountAndSaturates) {
    struct Case {
        double mm, scale;
        int64_t counts;
    } cases[] = {
        {0.0, 0.025, 0},
        {0.0124, 0.025, 0},
        {0.0125, 0.025, 1},     // half a count rounds away from zero
        {-0.0125, 0.025, -1},
        {696.73, 0.025, 27869}, // 27869.2
        {696.73, 0.1, 6967},    // 6967.3
        {2000.0, 0.025, 80000},
        {1e30, 1e-9, 4'000'000'000'000'000'000},
        {-1e30, 1e-9, -4'000'000'000'000'000'000},
        {std::nan(""), 0.025, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(to_counts(c.mm, c.scale), c.counts) << c.mm << " mm at " << c.scale;
}

TEST(RigModel, JitterStaysWithinItsBoundsAndUsesAllOfThem) {
    ManualClock clock;
    RigModel m(clock, 7);
    RigParams p;
    p.jitter = 5;
    m.set_params(p);
    m.set_mode(Mode::CalibrationBar, 2);
    clock.advance(kModeChangeMs);
    const int64_t exact = m.exact_positions()[1];
    int lo = 0, hi = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto n = m.positions();
        const int64_t d0 = n[0], d1 = n[1] - exact;
        ASSERT_LE(std::abs(d0), 5);
        ASSERT_LE(std::abs(d1), 5);
        lo = std::min<int>(lo, static_cast<int>(d1));
        hi = std::max<int>(hi, static_cast<int>(d1));
    }
    EXPECT_EQ(lo, -5);
    EXPECT_EQ(hi, 5);

    p.jitter = 0;
    m.set_params(p);
    EXPECT_EQ(m.positions(), m.exact_positions());
}

TEST(RigModel, EachModePutsTheCordsWhereTheOperatorWouldHaveThem) {
    ManualClock clock;
    RigModel m(clock);
    const Vec3 probe{1000.0, 577.0, 600.0};
    m.place_probe(probe);
    const RigParams p;
    auto counts = [&](double mm) { return to_counts(mm, 0.025); };
    auto r = [&](int c) { return norm(probe - p.base[c]) - p.top_cord[c]; };
    const double d23 = norm(p.base[2] - p.base[1]), d31 = norm(p.base[0] - p.base[2]);
    struct Case {
        Mode mode;
        int cord;
        std::array<int64_t, 3> expected;
    } cases[] = {
        {Mode::CalibrationBar, 1, {27869, 0, 0}},
        {Mode::CalibrationBar, 2, {0, 27869, 0}},
        {Mode::CalibrationBar, 3, {0, 0, 27869}},
        {Mode::BaseDistances, 1, {80000, counts(d23), counts(d31)}},
        {Mode::Probe, 1, {counts(r(0)), counts(r(1)), counts(r(2))}},
        {Mode::ZeroPosition, 1, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        m.set_mode(c.mode, c.cord);
        clock.advance(kModeChangeMs);
        EXPECT_EQ(m.exact_positions(), c.expected) << mode_name(c.mode) << " " << c.cord;
        clock.advance(60'000); // and it holds
        EXPECT_EQ(m.exact_positions(), c.expected) << mode_name(c.mode) << " " << c.cord;
    }
    m.set_mode(Mode::Probe);
    clock.advance(kModeChangeMs);
    const auto dist = m.probe_distances();
    const auto ext = m.extensions();
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(ext[c], dist[c] - p.top_cord[c]);
}

TEST(RigModel, TheBarPullTakesASecondOfSmoothMotionThenHolds) {
    ManualClock clock;
    clock.set(5000);
    RigModel m(clock);
    m.set_mode(Mode::CalibrationBar, 1);
    EXPECT_EQ(m.extensions()[0], 0.0);
    double last = 0.0;
    for (int t = 50; t < kModeChangeMs; t += 50) {
        clock.set(5000 + t);
        const double e = m.extensions()[0];
        EXPECT_GT(e, last) << t;
        EXPECT_LT(e, 696.73) << t;
        last = e;
    }
    clock.set(5500);
    EXPECT_NEAR(m.extensions()[0], 696.73 / 2, 1e-9);
    clock.set(6000);
    EXPECT_EQ(m.extensions()[0], 696.73);
    EXPECT_EQ(m.motion_end_ms(), 6000);

    // The next cord: the first goes back to zero while the second comes out.
    m.set_mode(Mode::CalibrationBar, 2);
    clock.set(7000);
    EXPECT_EQ(m.extensions(), (std::array<double, 3>{0.0, 696.73, 0.0}));
    // Choosing the same cord again starts no motion.
    m.set_mode(Mode::CalibrationBar, 2);
    EXPECT_EQ(m.motion_end_ms(), 7000);
}

TEST(RigModel, ATourMovesToEachPointAndRestsThreeSecondsThere) {
    ManualClock clock;
    clock.set(1000);
    RigModel m(clock);
    const Vec3 a{1000, 500, 600}, b{1500, 500, 600}, c{1500, 900, 300};
    m.place_probe(a);
    m.start_tour({b, c});
    const int64_t ab = probe_move_ms(a, b), bc = probe_move_ms(b, c);
    EXPECT_EQ(ab, 1000); // 500 mm at 500 mm/s
    EXPECT_EQ(bc, 1000);
    EXPECT_TRUE(m.touring());
    expect_near(m.probe(), a);

    clock.set(1000 + ab / 2);
    expect_near(m.probe(), Vec3{1250, 500, 600});
    clock.set(1000 + ab);
    expect_near(m.probe(), b);
    clock.set(1000 + ab + kTourRestMs); // rested its three seconds, leaves now
    expect_near(m.probe(), b);
    clock.advance(1);
    EXPECT_NE(m.probe().y, b.y);
    clock.set(1000 + ab + kTourRestMs + bc);
    expect_near(m.probe(), c);
    EXPECT_TRUE(m.touring());
    const int64_t end = 1000 + ab + kTourRestMs + bc + kTourRestMs;
    EXPECT_EQ(m.motion_end_ms(), end);
    clock.set(end - 1);
    EXPECT_TRUE(m.touring());
    clock.set(end);
    EXPECT_FALSE(m.touring());
    expect_near(m.probe(), c);

    // Stopping halfway leaves the probe where it was.
    m.start_tour({a});
    clock.advance(probe_move_ms(c, a) / 2);
    const Vec3 halfway = m.probe();
    m.stop_tour();
    EXPECT_FALSE(m.touring());
    clock.advance(10'000);
    expect_near(m.probe(), halfway);
}

TEST(RigModel, ShortMovesStillTakeAMoment) {
    EXPECT_EQ(probe_move_ms({0, 0, 0}, {0, 0, 0}), kMinProbeMoveMs);
    EXPECT_EQ(probe_move_ms({0, 0, 0}, {0, 0, 1000}), 2000);
}

TEST(RigModel, MeasuringFrameIgnoresWhereTheRigStandsInTheRoom) {
    ManualClock clock;
    RigModel canonical(clock), moved(clock);
    const Vec3 probe{700.0, 400.0, 900.0};
    canonical.place_probe(probe);
    auto f = canonical.probe_in_measuring_frame();
    ASSERT_TRUE(f.has_value());
    expect_near(*f, probe); // default bases already span the measuring frame

    // The same rig turned by 30 degrees about a tilted axis and shifted.
    const double a = 30.0 * kPi / 180.0;
    auto place = [&](Vec3 v) {
        const Vec3 r{v.x * std::cos(a) - v.y * std::sin(a), v.x * std::sin(a) + v.y * std::cos(a), v.z};
        const Vec3 t{r.x, r.y * std::cos(a) - r.z * std::sin(a), r.y * std::sin(a) + r.z * std::cos(a)};
        return t + Vec3{-300.0, 1200.0, 50.0};
    };
    RigParams p;
    for (Vec3 &b : p.base) b = place(b);
    moved.set_params(p);
    moved.place_probe(place(probe));
    f = moved.probe_in_measuring_frame();
    ASSERT_TRUE(f.has_value());
    expect_near(*f, probe, 1e-9);

    p.base = {Vec3{0, 0, 0}, Vec3{1000, 0, 0}, Vec3{3000, 0, 0}};
    moved.set_params(p);
    EXPECT_FALSE(moved.probe_in_measuring_frame().has_value());
}

TEST(RigModel, RefusesParametersNoRigCanHave) {
    struct Case {
        void (*change)(RigParams &);
        const char *message;
    } cases[] = {
        {[](RigParams &p) { p.scale[1] = 0.0; }, "the scale of cord 2 must be above 0"},
        {[](RigParams &p) { p.scale[0] = -0.025; }, "the scale of cord 1 must be above 0"},
        {[](RigParams &p) { p.top_cord[2] = -1.0; }, "the top cord of cord 3 must be 0 or more"},
        {[](RigParams &p) { p.bar_length = 0.0; }, "the bar length must be above 0"},
        {[](RigParams &p) { p.jitter = -1; }, "the jitter must be 0 to 1000 counts"},
        {[](RigParams &p) { p.base[1].x = std::nan(""); }, "base 2 needs finite coordinates"},
    };
    ManualClock clock;
    RigModel m(clock);
    EXPECT_EQ(check_params(RigParams{}), "");
    for (const Case &c : cases) {
        RigParams p;
        c.change(p);
        EXPECT_EQ(check_params(p), c.message);
        EXPECT_THROW(m.set_params(p), std::invalid_argument);
    }
    EXPECT_EQ(m.params().scale[1], 0.025); // unchanged
}

TEST(RigModel, LeavingProbeModeRetractsTheCordsOverASecond) {
    ManualClock clock;
    RigModel m(clock);
    m.set_mode(Mode::Probe);
    clock.advance(kModeChangeMs);
    const auto out = m.extensions();
    m.set_mode(Mode::ZeroPosition);
    clock.advance(kModeChangeMs / 2);
    const auto half = m.extensions();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], out[c] / 2, 1e-9);
    clock.advance(kModeChangeMs / 2);
    EXPECT_EQ(m.exact_positions(), (std::array<int64_t, 3>{0, 0, 0}));
}

} // namespace
} // namespace kdx::rig
