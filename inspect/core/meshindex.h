// Nearest triangle of a triangle set: CGAL's AABB tree behind a plain
// interface, so that CGAL's headers and flags stay in one file.  Built once;
// queries are const and may run from several threads at once.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kdx::inspect::detail {

struct Nearest {
    std::uint32_t triangle = 0; // index into the triangles given to the index
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    double squared_distance = 0;
    std::uint32_t local = 0; // the triangle's place in this index, for a hint
};

class MeshIndex {
public:
    // `triangles` index `vertices`; `subset` (empty: all) picks the
    // triangles this index holds.  Neither span needs to outlive the index.
    MeshIndex(std::span<const Eigen::Vector3d> vertices, std::span<const std::array<std::uint32_t, 3>> triangles,
              std::span<const std::uint32_t> subset = {});
    ~MeshIndex();
    MeshIndex(const MeshIndex &) = delete;
    MeshIndex &operator=(const MeshIndex &) = delete;

    bool empty() const;
    // `hint`: the answer for a point near p from this index, or null; a
    // good hint spares the search for a start.
    Nearest nearest(const Eigen::Vector3d &p, const Nearest *hint = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kdx::inspect::detail
