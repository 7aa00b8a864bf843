/*
 * Turns a double into text by letting snprintf round it to a digit string and an exponent, then
 * placing the decimal separator itself, in fixed or exponent notation.
 */
#include "floatfmt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kdx {

std::string format_general(double value, char decimal_point) {
    return format_general(value, std::string_view(&decimal_point, 1));
}

std::string format_general(double value, std::string_view decimal_point) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Also catches negative zero, which would otherwise print with a minus sign.
    if (value == 0.0) return "0";

    // Round to 15 significant digits first: the notation depends on the
    // exponent after rounding (999999999999999.9 becomes 1E15).
    char buf[64];
    // One digit before the point and 14 after it make 15.
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
    std::string digits;
    const char *p = buf;
    // Keeping digits only skips the point, whatever character the C locale uses for it.
    for (; *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') digits += *p;
    const int exp10 = std::atoi(p + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = value < 0 ? "-" : "";
    if (exp10 < -4 || exp10 >= 15) {
        out += digits[0];
        if (digits.size() > 1) {
            out.append(decimal_point);
            out.append(digits, 1, std::string::npos);
        }
        out += 'E';
        out += std::to_string(exp10);
        return out;
    }
    if (exp10 < 0) {
        out += '0';
        out.append(decimal_point);
        // 0.00012 has digits "12" and exponent -4, so three zeros go in.
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
        return out;
    }
    const auto int_len = static_cast<std::size_t>(exp10) + 1;
    // 1200 has digits "12" and four integer places, so two zeros are added back.
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
    } else {
        out.append(digits, 0, int_len);
        out.append(decimal_point);
        out.append(digits, int_len, std::string::npos);
    }
    return out;
}

} // namespace kdx
