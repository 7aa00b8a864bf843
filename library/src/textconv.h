// Conversion of typed text to numbers, independent of the C locale.
#pragma once

#include <cstdint>

namespace kdx {

// Optional white space (0x09..0x0D, 0x20), optional sign, decimal digits up
// to the first non-digit.  No digits gives 0; the value wraps modulo 2^32.
int32_t text_to_int(const char *text);

// Optional white space, optional sign, digits with at most one '.', optional
// exponent.  '.' is the decimal point in every locale; hex, inf and nan are
// not numbers.  No number gives 0.0, too large gives +-inf, too small 0.0.
double text_to_double(const char *text);

} // namespace kdx
