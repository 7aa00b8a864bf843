// MeasurementFailure crosses the dlopen boundary as a C++ exception that the
// caller catches by type, as the operator program does.
#include <cfenv>
#include <cmath>

#include "kdx_dl.h"

namespace {

using kdx::test::Kordavex;

// Calls `fn` and returns the code of the MeasurementFailure it throws, or 0.
template <typename F> int32_t caught_code(F fn) {
    try {
        fn();
    } catch (const MeasurementFailure &f) {
        return f.code();
    }
    return 0;
}

TEST(FailureThroughDlopen, CaughtByTypeWithItsCode) {
    Kordavex &k = Kordavex::get();
    k.link.set_positions(0, 0, 0);
    k.configure_encoders("768", "696.73");

    // A zero count: division by zero.
    EXPECT_EQ(caught_code([&] { k.calibrate_encoder(1); }), MeasurementFailure::kFloatingPointFault);

    for (int c = 1; c <= 3; ++c) {
        k.link.set_position(c, 10000);
        EXPECT_EQ(caught_code([&] { k.calibrate_encoder(c); }), 0);
        k.link.set_position(c, 0);
    }
    // d12 = d23 and d31 = 0: p3x, p3ySquared and p3y come out exactly 0
    // without a failure, whatever an earlier test in this process left.
    k.link.set_positions(1435, 1435, 0);
    Vector3 line{};
    k.cord_length(&line);
    // Distances 100, 100, 500 form no triangle.
    k.link.set_positions(std::llround(100 / 0.069673), std::llround(100 / 0.069673),
                         std::llround(500 / 0.069673));
    Vector3 d{};
    EXPECT_EQ(caught_code([&] { k.cord_length(&d); }), MeasurementFailure::kNegativeRoot);
    EXPECT_NEAR(d.v[2], 500.0, 0.1);

    // p3y kept its old value 0: y divides by zero after x is written.
    Vector3 p{{-1, -1, -1}};
    CountTriple n{};
    EXPECT_EQ(caught_code([&] { k.measure(&p, &n); }), MeasurementFailure::kFloatingPointFault);
    EXPECT_NE(p.v[0], -1.0);
    EXPECT_EQ(p.v[1], -1.0);
    EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW), 0);

    // take_measurement never lets it out.
    EXPECT_EQ(caught_code([&] { k.take_measurement(&p, &n); }), 0);

    // A valid triangle, then cords whose spheres do not meet.
    k.link.set_positions(std::llround(1000 / 0.069673), std::llround(1000 / 0.069673),
                         std::llround(1000 / 0.069673));
    EXPECT_EQ(caught_code([&] { k.cord_length(&d); }), 0);
    k.link.set_positions(0, 0, 0);
    k.init_top_cords("100", "100", "100");
    p = Vector3{{-1, -1, -1}};
    EXPECT_EQ(caught_code([&] { k.measure(&p, &n); }), MeasurementFailure::kNegativeRoot);
    EXPECT_NEAR(p.v[0], 500.0, 0.1);
    EXPECT_EQ(p.v[2], -1.0);

    // A top cord of 1e999 is +inf; inf - inf fails, the same on every call.
    k.init_top_cords("1e999", "100", "100");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(caught_code([&] { k.measure(&p, &n); }), MeasurementFailure::kFloatingPointFault);
}

} // namespace
