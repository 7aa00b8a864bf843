#include "rectangle.h"

#include <iterator>
#include <vector>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/convex_hull_2.h>
#include <CGAL/min_quadrilateral_2.h>

namespace kdx::features {

namespace {
using K = CGAL::Exact_predicates_exact_constructions_kernel;
using P = K::Point_2;
} // namespace

bool smallest_rectangle(std::span<const Eigen::Vector2d> points, std::array<Eigen::Vector2d, 4> &corners) {
    if (points.empty()) return false;
    std::vector<P> in;
    in.reserve(points.size());
    for (const Eigen::Vector2d &q : points) in.emplace_back(q.x(), q.y());
    std::vector<P> hull;
    CGAL::convex_hull_2(in.begin(), in.end(), std::back_inserter(hull));
    if (hull.size() < 3) {
        // A point or a segment: a rectangle without width.
        const P a = hull.front(), b = hull.back();
        const Eigen::Vector2d ea(CGAL::to_double(a.x()), CGAL::to_double(a.y()));
        const Eigen::Vector2d eb(CGAL::to_double(b.x()), CGAL::to_double(b.y()));
        corners = {ea, eb, eb, ea};
        return true;
    }
    std::vector<P> r;
    CGAL::min_rectangle_2(hull.begin(), hull.end(), std::back_inserter(r));
    if (r.size() != 4) return false;
    for (int i = 0; i < 4; ++i) corners[i] = Eigen::Vector2d(CGAL::to_double(r[i].x()), CGAL::to_double(r[i].y()));
    return true;
}

} // namespace kdx::features
