// One line of a measurement file, in the view's own point type.  The reading
// itself is the seam's one reader (kdxseam/mline.h), beside the library's
// writer.
#pragma once

#include <string>
#include <string_view>

#include "kdxseam/mline.h"

namespace kdx::view {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

using kdx::LineKind;

struct ParsedLine {
    LineKind kind = LineKind::Bad;
    Vec3 p;
    std::string why; // for Bad: what is wrong, in plain words
};

// `line` without its LF; see kdx::read_point_line.
inline ParsedLine parse_line(std::string_view line) {
    kdx::PointLine l = kdx::read_point_line(line);
    return {l.kind, {l.p.v[0], l.p.v[1], l.p.v[2]}, std::move(l.why)};
}

} // namespace kdx::view
