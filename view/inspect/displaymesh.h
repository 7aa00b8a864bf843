// The model as the views draw it: its triangulation, simplified when large
// by clustering vertices on a grid, so that a paint stays short whatever
// the model's size.  The deviations always use the full model.  Qt-free.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model.h"

namespace kdx::view {

struct DisplayMesh {
    std::vector<Eigen::Vector3d> vertices;                // model frame, mm
    std::vector<std::array<std::uint32_t, 3>> triangles; // counter-clockwise from outside
    std::vector<Eigen::Vector3d> normals;                 // per triangle, unit, outward
    // Per triangle: bit i set when its edge from corner i to corner i+1 is
    // one of the model's edges (two faces meet there, or the surface bends
    // sharply, or it is open).
    std::vector<std::uint8_t> edges;
    // Every edge once: its vertices and triangles (t1 -1 on an open edge);
    // `sharp` as for `edges`.  The 2D views draw the sharp ones and the
    // silhouette, where one neighbour faces the viewer and the other not.
    struct Edge {
        std::uint32_t a = 0, b = 0;
        std::int32_t t0 = -1, t1 = -1;
        bool sharp = false;
    };
    std::vector<Edge> edge_list;
    std::size_t source_triangles = 0; // of the full model
    // No open edge: the back of every triangle is inside, never seen.
    bool closed = false;
    bool simplified() const { return triangles.size() < source_triangles; }
};

// At most about `budget` triangles.  An edge is drawn where faces meet or
// where neighbouring triangles differ by more than `crease_deg`.
DisplayMesh display_mesh(const kdx::inspect::Triangulation &t, std::size_t budget = 40000, double crease_deg = 35);

} // namespace kdx::view
