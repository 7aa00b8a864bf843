// The smallest rectangle that holds points in a plane (CGAL's
// min_rectangle_2 over their convex hull): the outline a plane is drawn
// with, the same in every frame.
#pragma once

#include <array>
#include <span>

#include <Eigen/Core>

namespace kdx::features {

// Corners in order around.  False without points; for points on one line
// the rectangle has no width.
bool smallest_rectangle(std::span<const Eigen::Vector2d> points, std::array<Eigen::Vector2d, 4> &corners);

} // namespace kdx::features
