// Counts to cord lengths, the base triangle and trilateration, as pure
// functions of the numbers: the library's measure is built on them, so a
// point computed anywhere else through them is the library's to the bit.
//
// Each function returns 0, or the library's failure code
// (MeasurementFailure::kNegativeRoot, 9, or kFloatingPointFault, 10) and
// then leaves the floating-point status flags clear.
#pragma once

#include <cstdint>

#include "kordavex.h"

namespace kdx {

struct BaseTriangle {
    double d12 = 0.0;        // mm, base 1 to base 2
    double d23 = 0.0;        // mm, base 2 to base 3
    double d31 = 0.0;        // mm, base 3 to base 1
    double p3x = 0.0;        // mm, x of base 3 in the measuring frame
    double p3y = 0.0;        // mm, y of base 3 (>= 0)
    double p3ySquared = 0.0; // mm^2, p3y squared as derived before the root
};

// What a point is computed from.
struct Geometry {
    double scale[3] = {0, 0, 0}; // mm per count, channels 1..3
    double top[3] = {0, 0, 0};   // mm, t1..t3: cord length at count 0
    BaseTriangle base;
};

// scale = bar / count.  On failure `scale` is left as it was.
int32_t scale_from_count(double bar_length, int32_t count, double &scale) noexcept;
// Cord extensions count * scale.  On failure `out` is left as it was.
int32_t lengths_from_counts(const double scale[3], const CountTriple &counts, Vector3 *out) noexcept;
// Stores the three distances, then derives p3x, p3ySquared and p3y in that
// order; a failure leaves the derived fields from the failing one on as
// they were.
int32_t base_from_distances(double d12, double d23, double d31, BaseTriangle &b) noexcept;
// The probe position (z >= 0).  On failure x and y may already be written,
// z is not.
int32_t trilaterate(const Geometry &g, const CountTriple &counts, Vector3 *point) noexcept;

} // namespace kdx
