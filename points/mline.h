// One line of a measurement file, as the rooms above the library take it
// (Eigen's point type).  The reading itself is the seam's one reader
// (kdxseam/mline.h), beside the library's writer.
#pragma once

#include <string>
#include <string_view>

#include <Eigen/Core>

#include "kdxseam/mline.h"

namespace kdx::points {

using Vec3 = Eigen::Vector3d;

using kdx::LineKind;

struct ParsedLine {
    LineKind kind = LineKind::Bad;
    Vec3 p = Vec3::Zero();
    std::string why; // for Bad: what is wrong, in plain words
};

// `line` without its LF; see kdx::read_point_line.
inline ParsedLine parse_line(std::string_view line) {
    kdx::PointLine l = kdx::read_point_line(line);
    return {l.kind, Vec3(l.p.v[0], l.p.v[1], l.p.v[2]), std::move(l.why)};
}

} // namespace kdx::points
