#include "textconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kdx {
namespace {

bool is_space(unsigned char ch) { return ch == 0x20 || (ch >= 0x09 && ch <= 0x0D); }
bool is_digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }

// Exponents beyond this are certain overflow or underflow for any mantissa a
// text field can hold; saturating keeps the arithmetic bounded.
constexpr long kExponentCap = 100000000;

// Skips leading white space and an optional sign; true for a minus.
bool skip_space_and_sign(const unsigned char *&p) {
    while (is_space(*p)) ++p;
    if (*p == '+' || *p == '-') return *p++ == '-';
    return false;
}

} // namespace

int32_t text_to_int(const char *text) {
    if (text == nullptr) return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const bool negative = skip_space_and_sign(p);
    uint32_t value = 0; // unsigned: wraps modulo 2^32 by definition
    while (is_digit(*p)) value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    return static_cast<int32_t>(value);
}

double text_to_double(const char *text) {
    if (text == nullptr) return 0.0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const bool negative = skip_space_and_sign(p);

    // Collect significant digits without leading zeros; `point_shift` is
    // the decimal exponent implied by where the point stood.
    std::string digits;
    bool any_digit = false;
    while (is_digit(*p)) {
        any_digit = true;
        if (!digits.empty() || *p != '0') {
            digits.push_back(static_cast<char>(*p));
        }
        ++p;
    }
    // Every integer digit after the first significant one raises the
    // exponent of "0.digits" by one.
    long point_shift = static_cast<long>(digits.size());
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            any_digit = true;
            if (digits.empty() && *p == '0') {
                --point_shift;
            } else {
                digits.push_back(static_cast<char>(*p));
            }
            ++p;
        }
    }
    if (!any_digit) return 0.0;

    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        const unsigned char *q = p + 1;
        bool exp_negative = false;
        if (*q == '+' || *q == '-') exp_negative = (*q++ == '-');
        if (is_digit(*q)) {
            while (is_digit(*q)) {
                if (exponent < kExponentCap) exponent = exponent * 10 + (*q - '0');
                ++q;
            }
            if (exponent > kExponentCap) exponent = kExponentCap;
            if (exp_negative) exponent = -exponent;
        }
        // "1e" or "1e+" ends before the 'e': the number is just "1".
    }

    const double zero = negative ? -0.0 : 0.0;
    if (digits.empty()) return zero;
    // Value is 0.<digits> x 10^(point_shift + exponent).
    const long magnitude = point_shift + exponent;
    if (magnitude > 400) return negative ? -HUGE_VAL : HUGE_VAL;
    if (magnitude < -400) return zero;

    // Hand a canonical, locale-free form to from_chars, which rounds
    // correctly and never looks at the locale.
    std::string canonical = "0.";
    canonical += digits;
    canonical += 'e';
    canonical += std::to_string(magnitude);
    double value = 0.0;
    const auto res = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        value = magnitude > 0 ? HUGE_VAL : 0.0;
    }
    return negative ? -value : value;
}

} // namespace kdx
