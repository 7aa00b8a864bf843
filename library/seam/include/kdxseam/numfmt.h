// Locale-free fixed-point formatting for the measurement file.
#pragma once

#include <cstddef>
#include <string>

namespace kdx {

// Longest output of format_fixed6: sign, 309 integer digits, '.', six
// decimals, and the terminating zero.
constexpr std::size_t kFixed6Size = 1 + 309 + 1 + 6 + 1;

// Writes `v` the way "%lf" lays it out (six decimals, no width), but with
// '.' in every locale, the sixth decimal rounded half away from zero on the
// exact binary value, and no minus sign on a value that prints as zero.
// Infinities and NaN print as "inf", "-inf", "nan", "-nan".
// `out` must hold kFixed6Size bytes; returns the length without the zero.
std::size_t format_fixed6(double v, char *out);
std::string format_fixed6(double v);

} // namespace kdx
