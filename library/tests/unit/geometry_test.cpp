// Counts to lengths, the base triangle and trilateration over a fake bus.
#include <cfenv>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

#include "kdxtest/fake_card.h"
#include "geometry.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUntouched = -777.0; // sentinel for "not written"
constexpr int kFaults = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct GeometryTest : ::testing::Test {
    kdx::test::RecordingBus bus;
    kdx::PortIo io = bus.io();
    kdx::LibraryState st;

    void SetUp() override { std::feclearexcept(FE_ALL_EXCEPT); }
    // Back to the values at load (the state holds an atomic: no assignment).
    void fresh() {
        st.CardAddress = 768;
        st.BarLength = 0;
        st.Base = {};
        for (int i = 0; i < 3; ++i) st.Scale[i] = st.TopCords[i] = 0;
    }
    void set_counts(uint32_t a, uint32_t b, uint32_t c) {
        bus.set_count(768, 1, a);
        bus.set_count(768, 2, b);
        bus.set_count(768, 3, c);
    }
    // Runs `fn` and returns the failure code, or nothing when it succeeds.
    template <typename F> std::optional<int32_t> failure_of(F fn) {
        try {
            fn();
        } catch (const MeasurementFailure &f) {
            return f.code();
        }
        return std::nullopt;
    }
};

TEST_F(GeometryTest, CalibrateSetsOneScaleFromTheCountReadNow) {
    struct Case {
        int32_t channel;
        uint32_t count;
        std::optional<int32_t> code;
        int changed; // index of the scale that changes, or -1
    };
    const Case cases[] = {
        {2, 10000, std::nullopt, 1},
        {1, 0xFFFFFF, std::nullopt, 0}, // 24-bit count, no sign
        {3, 1, std::nullopt, 2},
        {0, 10000, std::nullopt, -1},
        {4, 10000, std::nullopt, -1},
        {-1, 10000, std::nullopt, -1},
        {1, 0, MeasurementFailure::kFloatingPointFault, -1}, // division by zero
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " count " << c.count);
        fresh();
        st.BarLength = 696.73;
        for (double &s : st.Scale) s = kUntouched;
        for (int ch = 1; ch <= 3; ++ch) bus.set_count(768, ch, c.count);
        bus.log.clear();
        std::feclearexcept(FE_ALL_EXCEPT);
        EXPECT_EQ(failure_of([&] { kdx::calibrate_encoder(st, io, c.channel); }), c.code);
        EXPECT_EQ(std::fetestexcept(kFaults), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(st.Scale[i], i == c.changed ? 696.73 / c.count : kUntouched) << "scale " << i;
        if (c.channel < 1 || c.channel > 3) {
            EXPECT_TRUE(bus.log.empty()) << "no card access";
        }
    }
    st.BarLength = 696.73;
    set_counts(0, 10000, 0);
    kdx::calibrate_encoder(st, io, 2);
    EXPECT_NEAR(st.Scale[1], 0.069673, 1e-16);
}

TEST_F(GeometryTest, CountsAreSignedInCountsToLengths) {
    st.Scale[0] = 2.0;
    st.Scale[1] = 3.0;
    st.Scale[2] = 0.5;
    Vector3 out{};
    kdx::counts_to_lengths(st, CountTriple{{-5, 0, 16777215}}, &out);
    EXPECT_EQ(out.v[0], -10.0);
    EXPECT_EQ(out.v[1], 0.0);
    EXPECT_EQ(out.v[2], 8388607.5);
}

TEST_F(GeometryTest, BaseTriangleIsDerivedInOrderAndAFailureKeepsWhatWasStored) {
    struct Case {
        double d12, d23, d31;
        std::optional<int32_t> code;
        double p3x, p3ySquared, p3y; // kUntouched: keeps its old value
    };
    const Case cases[] = {
        {1000, 1000, 1000, std::nullopt, 500, 750000, std::sqrt(750000.0)},
        {3, 4, 5, std::nullopt, 3, 16, 4},
        {2, 1, 1, std::nullopt, 1, 0, 0},                     // collinear: p3y = 0 is no failure here
        {100, 100, 500, 9, 1250, 250000.0 - 1250.0 * 1250.0, kUntouched}, // no triangle
        {0, 5, 5, 10, kUntouched, kUntouched, kUntouched},    // d12 = 0: division by zero
        {1e200, 1e200, 1e200, 10, kUntouched, kUntouched, kUntouched}, // d^2 overflows
        {kInf, 1, 1, 10, kUntouched, kUntouched, kUntouched},  // inf / inf is invalid
        {1, kInf, kInf, 10, kUntouched, kUntouched, kUntouched}, // inf - inf is invalid
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.d12 << ", " << c.d23 << ", " << c.d31);
        // The same conditions fail again on a later call.
        for (int round = 0; round < 2; ++round) {
            st.Base = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
            EXPECT_EQ(failure_of([&] { kdx::set_base_distances(st, c.d12, c.d23, c.d31); }), c.code);
            EXPECT_EQ(st.Base.d12, c.d12);
            EXPECT_EQ(st.Base.d23, c.d23);
            EXPECT_EQ(st.Base.d31, c.d31);
            EXPECT_EQ(st.Base.p3x, c.p3x);
            EXPECT_EQ(st.Base.p3ySquared, c.p3ySquared);
            EXPECT_EQ(st.Base.p3y, c.p3y);
            EXPECT_EQ(std::fetestexcept(kFaults), 0) << "no pending fault";
        }
    }
    kdx::set_base_distances(st, 1000, 1000, 1000);
    EXPECT_NEAR(st.Base.p3y, 866.0254, 1e-4);
}

// The point exactly as the formulas state it, one rounded double per
// named value.
Vector3 reference_point(const kdx::LibraryState &st, const double r[3]) {
    const volatile double s1 = r[0] * r[0], s2 = r[1] * r[1], s3 = r[2] * r[2];
    const kdx::BaseTriangle &b = st.Base;
    const volatile double x = (s1 - s2 + b.d12 * b.d12) / (2.0 * b.d12);
    const volatile double y =
        (s1 - s3 - 2.0 * b.p3x * x + b.p3x * b.p3x + b.p3ySquared) / (2.0 * b.p3y);
    const volatile double z = std::sqrt(s1 - x * x - y * y);
    return Vector3{{x, y, z}};
}

TEST_F(GeometryTest, MeasureTrilateratesAndStopsAtTheFailingStep) {
    struct Case {
        const char *what;
        uint32_t counts[3];
        double top[3];
        void (*tweak)(kdx::LibraryState &); // changes the equilateral base
        std::optional<int32_t> code;
        int written; // coordinates written before the failure (3 on success)
    };
    const Case cases[] = {
        {"equilateral", {1000, 1000, 1000}, {0, 0, 0}, nullptr, std::nullopt, 3},
        {"top cords add", {400, 500, 600}, {600, 500, 400}, nullptr, std::nullopt, 3},
        {"off centre", {1200, 900, 1050}, {3.25, 0, 17.5}, nullptr, std::nullopt, 3},
        {"spheres do not meet", {100, 100, 100}, {0, 0, 0}, nullptr, 9, 2},
        {"d12 = 0", {1000, 1000, 1000}, {0, 0, 0}, [](kdx::LibraryState &s) { s.Base.d12 = 0; }, 10, 0},
        {"p3y = 0", {1000, 1000, 1000}, {0, 0, 0}, [](kdx::LibraryState &s) { s.Base.p3y = 0; }, 10, 1},
        {"p3y NaN from a file", {1000, 1000, 1000}, {0, 0, 0},
         [](kdx::LibraryState &s) { s.Base.p3y = kNaN; }, 9, 2},
        {"r squared overflows", {10, 1000, 1000}, {0, 0, 0},
         [](kdx::LibraryState &s) { s.Scale[0] = 1e300; }, 10, 0},
        // Infinity itself is exact; x becomes inf, y meets inf - inf.
        {"top cord inf", {1000, 1000, 1000}, {kInf, 0, 0}, nullptr, 10, 1},
        {"scale inf, count 0", {0, 1000, 1000}, {0, 0, 0},
         [](kdx::LibraryState &s) { s.Scale[0] = kInf; }, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        kdx::set_base_distances(st, 1000, 1000, 1000);
        for (int i = 0; i < 3; ++i) {
            st.Scale[i] = 1.0;
            st.TopCords[i] = c.top[i];
        }
        if (c.tweak) c.tweak(st);
        set_counts(c.counts[0], c.counts[1], c.counts[2]);
        for (int round = 0; round < 2; ++round) {
            Vector3 p{{kUntouched, kUntouched, kUntouched}};
            CountTriple n{{-1, -1, -1}};
            std::feclearexcept(FE_ALL_EXCEPT);
            EXPECT_EQ(failure_of([&] { kdx::measure(st, io, &p, &n); }), c.code);
            EXPECT_EQ(std::fetestexcept(kFaults), 0) << "no pending fault";
            for (int i = 0; i < 3; ++i) EXPECT_EQ(n.c[i], static_cast<int32_t>(c.counts[i]));
            double r[3];
            for (int i = 0; i < 3; ++i) r[i] = c.counts[i] * st.Scale[i] + st.TopCords[i];
            const Vector3 ref = reference_point(st, r);
            for (int i = 0; i < 3; ++i) {
                if (i < c.written)
                    EXPECT_TRUE(same_bits(p.v[i], ref.v[i])) << i << ": " << p.v[i] << " vs " << ref.v[i];
                else
                    EXPECT_EQ(p.v[i], kUntouched) << i;
            }
        }
    }
}

TEST_F(GeometryTest, EquilateralPointMatchesTheKnownValues) {
    kdx::set_base_distances(st, 1000, 1000, 1000);
    st.TopCords[0] = st.TopCords[1] = st.TopCords[2] = 1000;
    set_counts(0, 0, 0);
    Vector3 p{};
    CountTriple n{};
    kdx::measure(st, io, &p, &n);
    EXPECT_EQ(p.v[0], 500.0);
    EXPECT_NEAR(p.v[1], 288.675, 1e-3);
    EXPECT_NEAR(p.v[2], 816.497, 1e-3);
}

TEST_F(GeometryTest, CordLengthAdoptsTheExtensionsAndIgnoresTopCords) {
    struct Case {
        uint32_t counts[3];
        std::optional<int32_t> code;
    };
    const Case cases[] = {{{1000, 1000, 1000}, std::nullopt}, {{100, 100, 500}, 9}};
    for (const Case &c : cases) {
        fresh();
        st.Scale[0] = st.Scale[1] = st.Scale[2] = 1.0;
        st.TopCords[0] = 11;
        st.TopCords[1] = 22;
        st.TopCords[2] = 33;
        st.Base.p3y = kUntouched;
        set_counts(c.counts[0], c.counts[1], c.counts[2]);
        Vector3 out{};
        EXPECT_EQ(failure_of([&] { kdx::cord_length(st, io, &out); }), c.code);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out.v[i], c.counts[i]);
        EXPECT_EQ(st.Base.d12, c.counts[0]);
        EXPECT_EQ(st.Base.d23, c.counts[1]);
        EXPECT_EQ(st.Base.d31, c.counts[2]);
        EXPECT_EQ(st.TopCords[0], 11);
        EXPECT_EQ(st.TopCords[1], 22);
        EXPECT_EQ(st.TopCords[2], 33);
        if (c.code) {
            EXPECT_EQ(st.Base.p3y, kUntouched);
        }
    }
}

TEST_F(GeometryTest, SeparateTermsAreNotFoldedIntoD31Squared) {
    // A base and a point where adding p3x^2 and p3ySquared as two terms
    // gives another last bit of y than adding d31^2.
    kdx::set_base_distances(st, 963.159, 961.607, 953.147);
    const kdx::BaseTriangle &b = st.Base;
    ASSERT_NE(b.p3x * b.p3x + b.p3ySquared, b.d31 * b.d31);
    st.Scale[0] = st.Scale[1] = st.Scale[2] = 0.069673;
    set_counts(9100, 12662, 14942);
    Vector3 p{};
    CountTriple n{};
    kdx::measure(st, io, &p, &n);
    const double r[3] = {9100 * 0.069673, 12662 * 0.069673, 14942 * 0.069673};
    const Vector3 ref = reference_point(st, r);
    EXPECT_TRUE(same_bits(p.v[0], ref.v[0]));
    EXPECT_TRUE(same_bits(p.v[1], ref.v[1]));
    EXPECT_TRUE(same_bits(p.v[2], ref.v[2]));
    const double s1 = r[0] * r[0], s3 = r[2] * r[2];
    const double folded = (s1 - s3 - 2.0 * b.p3x * p.v[0] + b.d31 * b.d31) / (2.0 * b.p3y);
    EXPECT_NE(p.v[1], folded);
}

TEST_F(GeometryTest, SignallingNaNFromAParameterFileIsAnInvalidOperation) {
    // Only a crafted parameter file can hold one; it must fail like any
    // invalid operation and leave no flag pending.
    const double snan = std::numeric_limits<double>::signaling_NaN();
    set_counts(1000, 1000, 1000);
    st.BarLength = snan;
    EXPECT_EQ(failure_of([&] { kdx::calibrate_encoder(st, io, 1); }), 10);
    EXPECT_EQ(std::fetestexcept(kFaults), 0);

    fresh();
    for (int i = 0; i < 3; ++i) st.Scale[i] = 1.0;
    kdx::set_base_distances(st, 1000, 1000, 1000);
    st.TopCords[1] = snan;
    Vector3 p{};
    CountTriple c{};
    EXPECT_EQ(failure_of([&] { kdx::measure(st, io, &p, &c); }), 10);
    EXPECT_EQ(std::fetestexcept(kFaults), 0);

    // A quiet NaN is not itself a fault: it reaches the root and fails there.
    st.TopCords[1] = kNaN;
    EXPECT_EQ(failure_of([&] { kdx::measure(st, io, &p, &c); }), 9);
}

} // namespace
