// One line of a measurement file: "x y z", "illegal", or something else.
#pragma once

#include <string>
#include <string_view>

namespace kdx::view {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

enum class LineKind { Point, Illegal, Bad };

struct ParsedLine {
    LineKind kind = LineKind::Bad;
    Vec3 p;
    std::string why; // for Bad: what is wrong, in plain words
};

// `line` without its LF; a trailing CR and spaces are ignored.  Numbers use
// '.' whatever the locale; anything but three finite numbers or the word
// "illegal" is Bad.
ParsedLine parse_line(std::string_view line);

} // namespace kdx::view
