// The general floating-point format used for lengths, scales and points.
#pragma once

#include <string>
#include <string_view>

namespace kdx {

// 15 significant digits, trailing zeros dropped; fixed notation for
// magnitudes from 1E-4 up to (not including) 1E15, otherwise "1.5E20" /
// "1E-5" with no plus sign and no leading exponent zeros; zero is "0".
// Not-a-number and infinities print as "NAN", "INF", "-INF".
std::string format_general(double value, char decimal_point = '.');
// The same with any decimal separator, such as a locale's (UTF-8, which may
// take more than one byte).
std::string format_general(double value, std::string_view decimal_point);

} // namespace kdx
