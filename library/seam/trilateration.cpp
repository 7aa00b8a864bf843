// Faults are found by explicit tests of every step rather than by reading
// the FP status flags: the compiler may move arithmetic across a flag test,
// but it cannot move it across a test of the result.  A result that is NaN
// from non-NaN operands is an invalid operation, an infinity from finite
// operands an overflow, a zero divisor a division by zero.  Arithmetic on
// infinities is exact, so an infinite operand alone is no fault.
#include "kdxseam/trilateration.h"

#include <cfenv>
#include <cmath>
#include <cstring>

namespace kdx {
namespace {

// A failed step leaves by throwing this, caught at the function's edge; the
// faulting operation itself may have raised a sticky flag (inf - inf, a
// signalling NaN read from the parameter file), cleared so nothing is left
// pending.
struct Failed {
    int32_t code;
};
[[noreturn]] void fail(int32_t code) {
    std::feclearexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
    throw Failed{code};
}

// A signalling NaN (only a crafted parameter file holds one) makes any
// operation on it invalid, although its result is an ordinary quiet NaN.
inline bool signalling(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return std::isnan(v) && (bits & 0x0008000000000000ull) == 0;
}
inline bool new_nan(double r, double a, double b) {
    return std::isnan(r) && ((!std::isnan(a) && !std::isnan(b)) || signalling(a) || signalling(b));
}
inline bool new_inf(double r, double a, double b) {
    return std::isinf(r) && std::isfinite(a) && std::isfinite(b);
}
inline double checked(double r, double a, double b) {
    if (new_nan(r, a, b) || new_inf(r, a, b)) [[unlikely]]
        fail(MeasurementFailure::kFloatingPointFault);
    return r;
}

inline double add(double a, double b) { return checked(a + b, a, b); }
inline double sub(double a, double b) { return checked(a - b, a, b); }
inline double mul(double a, double b) { return checked(a * b, a, b); }
inline double div(double a, double b) {
    if (b == 0.0 && !signalling(a)) [[unlikely]] fail(MeasurementFailure::kFloatingPointFault);
    return checked(a / b, a, b);
}
// -0.0 passes (its root is -0.0); NaN and negatives do not.
inline double root(double a) {
    if (signalling(a)) [[unlikely]] fail(MeasurementFailure::kFloatingPointFault);
    if (!(a >= 0.0)) [[unlikely]] fail(MeasurementFailure::kNegativeRoot);
    return std::sqrt(a);
}

void lengths(const double scale[3], const CountTriple &counts, Vector3 *out) {
    // Computed before any store, so a fault leaves `out` as it was.
    const double l1 = mul(static_cast<double>(counts.c[0]), scale[0]);
    const double l2 = mul(static_cast<double>(counts.c[1]), scale[1]);
    const double l3 = mul(static_cast<double>(counts.c[2]), scale[2]);
    out->v[0] = l1;
    out->v[1] = l2;
    out->v[2] = l3;
}

} // namespace

int32_t scale_from_count(double bar_length, int32_t count, double &scale) noexcept {
    try {
        scale = div(bar_length, static_cast<double>(count));
    } catch (const Failed &f) {
        return f.code;
    }
    return 0;
}

int32_t lengths_from_counts(const double scale[3], const CountTriple &counts, Vector3 *out) noexcept {
    try {
        lengths(scale, counts, out);
    } catch (const Failed &f) {
        return f.code;
    }
    return 0;
}

int32_t base_from_distances(double d12, double d23, double d31, BaseTriangle &b) noexcept {
    b.d12 = d12;
    b.d23 = d23;
    b.d31 = d31;
    try {
        b.p3x = div(add(sub(mul(d31, d31), mul(d23, d23)), mul(d12, d12)), mul(2.0, d12));
        b.p3ySquared = sub(mul(d31, d31), mul(b.p3x, b.p3x));
        b.p3y = root(b.p3ySquared);
    } catch (const Failed &f) {
        return f.code;
    }
    return 0;
}

int32_t trilaterate(const Geometry &g, const CountTriple &counts, Vector3 *point) noexcept {
    try {
        Vector3 len{};
        lengths(g.scale, counts, &len);

        const double r1 = add(len.v[0], g.top[0]);
        const double r2 = add(len.v[1], g.top[1]);
        const double r3 = add(len.v[2], g.top[2]);
        const double s1 = mul(r1, r1);
        const double s2 = mul(r2, r2);
        const double s3 = mul(r3, r3);

        const BaseTriangle &b = g.base;
        const double x = div(add(sub(s1, s2), mul(b.d12, b.d12)), mul(2.0, b.d12));
        point->v[0] = x;
        // p3x^2 and p3ySquared enter as two terms, as the point was always
        // computed; folding them into d31^2 would move results in the last bit.
        const double num_y =
            add(add(sub(sub(s1, s3), mul(mul(2.0, b.p3x), x)), mul(b.p3x, b.p3x)), b.p3ySquared);
        const double y = div(num_y, mul(2.0, b.p3y));
        point->v[1] = y;
        point->v[2] = root(sub(sub(s1, mul(x, x)), mul(y, y)));
    } catch (const Failed &f) {
        return f.code;
    }
    return 0;
}

} // namespace kdx
