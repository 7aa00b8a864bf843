// The general floating-point format used for lengths, scales and points.
#pragma once

#include <string>

namespace kdx {

// 15 significant digits, trailing zeros dropped; fixed notation for
// magnitudes from 1E-4 up to (not including) 1E15, otherwise "1.5E20" /
// "1E-5" with no plus sign and no leading exponent zeros; zero is "0".
// Not-a-number and infinities print as "NAN", "INF", "-INF".
std::string format_general(double value, char decimal_point = '.');

} // namespace kdx
