#include "kdxseam/numfmt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kdx {
namespace {

__extension__ typedef unsigned __int128 u128;

// Writes the decimal digits of `n` in reverse order; returns the count.
std::size_t digits_reversed(u128 n, char *rev) {
    std::size_t len = 0;
    do {
        rev[len++] = static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    return len;
}

// Digits (reversed) of m * 2^shift, for the values whose binary exponent is
// non-negative: an integer of up to 1024 bits.
std::size_t big_digits_reversed(uint64_t m, int shift, char *rev) {
    std::vector<uint32_t> limbs((static_cast<std::size_t>(shift) + 64) / 32 + 1, 0); // little-endian
    const int word = shift / 32, bit = shift % 32;
    const u128 placed = static_cast<u128>(m) << bit;
    for (int i = 0; i < 3; ++i)
        if (static_cast<std::size_t>(word + i) < limbs.size())
            limbs[static_cast<std::size_t>(word + i)] = static_cast<uint32_t>(placed >> (32 * i));
    std::size_t top = limbs.size();
    std::size_t len = 0;
    while (top > 0 && limbs[top - 1] == 0) --top;
    while (top > 0) {
        // One pass divides by 10^9 and leaves nine digits in the remainder.
        uint64_t rem = 0;
        for (std::size_t i = top; i-- > 0;) {
            const uint64_t cur = (rem << 32) | limbs[i];
            limbs[i] = static_cast<uint32_t>(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        while (top > 0 && limbs[top - 1] == 0) --top;
        for (int d = 0; d < 9 && (top > 0 || rem != 0); ++d) {
            rev[len++] = static_cast<char>('0' + rem % 10);
            rem /= 10;
        }
    }
    if (len == 0) rev[len++] = '0';
    return len;
}

} // namespace

std::size_t format_fixed6(double v, char *out) {
    char *p = out;
    if (std::isnan(v) || std::isinf(v)) {
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, std::isnan(v) ? "nan" : "inf", 4);
        return static_cast<std::size_t>(p - out) + 3;
    }

    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e = 0; // |v| = m * 2^e exactly
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }

    // Digits of round(|v| * 10^6), half away from zero, in reverse order.
    char rev[kFixed6Size];
    std::size_t len = 0;
    bool zero = false;
    if (e >= 0) {
        len = big_digits_reversed(m, e, rev + 6);
        std::memset(rev, '0', 6);
        len += 6;
        zero = (m == 0);
    } else {
        // m * 10^6 < 2^73; below 2^-127 nothing reaches half a unit.
        const u128 scaled = static_cast<u128>(m) * 1000000u;
        const int shift = -e;
        u128 q = 0;
        if (shift < 127) {
            q = scaled >> shift;
            const u128 rem = scaled - (q << shift);
            if (rem >= (static_cast<u128>(1) << (shift - 1))) ++q;
        }
        zero = (q == 0);
        len = digits_reversed(q, rev);
        while (len < 7) rev[len++] = '0';
    }

    if (negative && !zero) *p++ = '-';
    for (std::size_t i = len; i-- > 6;) *p++ = rev[i];
    *p++ = '.';
    for (std::size_t i = 6; i-- > 0;) *p++ = rev[i];
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

std::string format_fixed6(double v) {
    char buf[kFixed6Size];
    const std::size_t n = format_fixed6(v, buf);
    return std::string(buf, n);
}

} // namespace kdx
