/*
 * Answers nearest-point queries on a set of triangles with a bounding-box tree. The constructor
 * copies the chosen triangles, notes the number the caller knows each by, then builds the tree and
 * its distance structure once. A query works on places in the copied list and turns them back into
 * the caller's numbers at the end.
 */
#include "meshindex.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#include <vector>

namespace kdx::inspect::detail {

namespace {
// Plain doubles: distances, not predicates, and the fastest kernel for them.
using K = CGAL::Simple_cartesian<double>;
using Triangle = K::Triangle_3;
using Iterator = std::vector<Triangle>::const_iterator;
using Primitive = CGAL::AABB_triangle_primitive<K, Iterator>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;

K::Point_3 pt(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
} // namespace

// The tree names its triangles by iterators into `triangles`, so that vector must not change once
// the tree is filled.
struct MeshIndex::Impl {
    std::vector<Triangle> triangles;
    std::vector<std::uint32_t> ids; // the caller's index of each
    Tree tree;
};

MeshIndex::MeshIndex(std::span<const Eigen::Vector3d> vertices,
                     std::span<const std::array<std::uint32_t, 3>> triangles, std::span<const std::uint32_t> subset)
    : impl_(std::make_unique<Impl>()) {
    const std::size_t n = subset.empty() ? triangles.size() : subset.size();
    impl_->triangles.reserve(n);
    impl_->ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t t = subset.empty() ? static_cast<std::uint32_t>(i) : subset[i];
        const auto &tri = triangles[t];
        impl_->triangles.emplace_back(pt(vertices[tri[0]]), pt(vertices[tri[1]]), pt(vertices[tri[2]]));
        impl_->ids.push_back(t);
    }
    // The tree stays empty here; nearest needs at least one triangle, so ask empty() first.
    if (impl_->triangles.empty()) return;
    impl_->tree.insert(impl_->triangles.cbegin(), impl_->triangles.cend());
    impl_->tree.build();
    // Built now, not by the first query of whichever thread comes first.
    impl_->tree.accelerate_distance_queries();
}

MeshIndex::~MeshIndex() = default;

bool MeshIndex::empty() const { return impl_->triangles.empty(); }

Nearest MeshIndex::nearest(const Eigen::Vector3d &p, const Nearest *hint) const {
    const auto q = pt(p);
    // A hint gives the search a first candidate to beat. Its `local` must come from this same
    // index, where it is a place in `triangles`.
    const auto r = hint ? impl_->tree.closest_point_and_primitive(
                              q, Tree::Point_and_primitive_id(pt(hint->point), impl_->triangles.cbegin() + hint->local))
                        : impl_->tree.closest_point_and_primitive(q);
    Nearest out;
    // With subset {4, 9}, a hit on the second triangle gives local 1 and triangle 9.
    out.local = static_cast<std::uint32_t>(r.second - impl_->triangles.cbegin());
    out.triangle = impl_->ids[out.local];
    out.point = {r.first.x(), r.first.y(), r.first.z()};
    out.squared_distance = CGAL::squared_distance(q, r.first);
    return out;
}

} // namespace kdx::inspect::detail
