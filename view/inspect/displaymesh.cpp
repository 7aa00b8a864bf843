/*
 * Builds the mesh that gets painted from a full triangulation. A small one is copied; a large one
 * has its vertices merged on a grid whose cell is guessed from the surface area and enlarged until
 * the triangle count fits. Normals are then computed from the final triangles, and the edge search
 * comes last because it compares those normals. Face numbers travel in a list parallel to the
 * triangles, so whatever drops a triangle must drop its face number too.
 */
#include "displaymesh.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kdx::view {
namespace {

using Vec3 = Eigen::Vector3d;
using Tri = std::array<std::uint32_t, 3>;

// face runs parallel to triangles. A cell keeps its vertex even if the triangles around it
// collapse, so vertices may hold points that no triangle uses.
struct Clustered {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
    std::vector<std::uint32_t> face;
};

// Every vertex moves to the mean of its grid cell; triangles that collapse go.
Clustered cluster(const kdx::inspect::Triangulation &t, const Vec3 &lo, double cell) {
    Clustered c;
    std::unordered_map<std::uint64_t, std::uint32_t> index;
    index.reserve(t.vertices.size() / 4 + 16);
    std::vector<std::uint32_t> to(t.vertices.size());
    std::vector<int> count;
    for (std::size_t i = 0; i < t.vertices.size(); ++i) {
        // Cell numbers count from the box's low corner, so they are not negative: with lo 0 and
        // cell 2, x = 5.3 gives 2.65 and falls in cell 2.
        const Vec3 q = ((t.vertices[i] - lo) / cell).array().floor();
        // Packs three cell numbers into one key, 21 bits each, so cell (2, 1, 0) becomes 2 +
        // 2097152. The caller's lower limit on the cell size keeps the numbers within 21 bits;
        // larger ones would wrap and merge distant vertices.
        const std::uint64_t key = (std::uint64_t(q.x()) & 0x1fffff) | ((std::uint64_t(q.y()) & 0x1fffff) << 21) |
                                  ((std::uint64_t(q.z()) & 0x1fffff) << 42);
        const auto [it, fresh] = index.try_emplace(key, static_cast<std::uint32_t>(c.vertices.size()));
        if (fresh) {
            c.vertices.push_back(Vec3::Zero());
            count.push_back(0);
        }
        to[i] = it->second;
        // Holds the sum for now; the loop below divides it by the count, which is at least 1
        // because a cell exists only once a vertex has fallen into it.
        c.vertices[it->second] += t.vertices[i];
        ++count[it->second];
    }
    for (std::size_t i = 0; i < c.vertices.size(); ++i) c.vertices[i] /= count[i];
    for (std::size_t k = 0; k < t.triangles.size(); ++k) {
        const Tri &tr = t.triangles[k];
        const Tri n{to[tr[0]], to[tr[1]], to[tr[2]]};
        // Two corners in one cell leave a line or a point, which has no area to draw.
        if (n[0] == n[1] || n[1] == n[2] || n[0] == n[2]) continue;
        c.triangles.push_back(n);
        c.face.push_back(k < t.face.size() ? t.face[k] : 0);
    }
    return c;
}

// Sums half the cross product's length per triangle; the result sets the first guess of the cell
// size.
double area(const kdx::inspect::Triangulation &t) {
    double a = 0;
    for (const Tri &tr : t.triangles)
        a += 0.5 * (t.vertices[tr[1]] - t.vertices[tr[0]]).cross(t.vertices[tr[2]] - t.vertices[tr[0]]).norm();
    return a;
}

// The first triangle to use an edge and the edge's place in it, kept so that a later neighbour can
// mark both sides.
struct EdgeUse {
    std::uint32_t tri;
    std::uint8_t slot;
    std::uint8_t uses;
    std::uint32_t listed; // index into edge_list
};

void find_edges(DisplayMesh &m, const std::vector<std::uint32_t> &face, double crease_deg) {
    const double cos_crease = std::cos(crease_deg * M_PI / 180);
    m.edges.assign(m.triangles.size(), 0);
    std::unordered_map<std::uint64_t, EdgeUse> first;
    first.reserve(m.triangles.size() * 2);
    for (std::uint32_t k = 0; k < m.triangles.size(); ++k)
        for (std::uint8_t s = 0; s < 3; ++s) {
            const std::uint32_t a = m.triangles[k][s], b = m.triangles[k][(s + 1) % 3];
            // The smaller vertex goes first, so both directions share a key: neighbours that run
            // the edge as 3 to 7 and 7 to 3 meet in one entry.
            const std::uint64_t key = (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
            const auto [it, fresh] =
                first.try_emplace(key, EdgeUse{k, s, 1, static_cast<std::uint32_t>(m.edge_list.size())});
            if (fresh) {
                m.edge_list.push_back({a, b, std::int32_t(k), -1, false});
                continue;
            }
            EdgeUse &e = it->second;
            DisplayMesh::Edge &listed = m.edge_list[e.listed];
            // Only the second triangle is recorded as t1. Further ones leave the entry alone, and
            // the edge becomes sharp below.
            if (e.uses == 1) listed.t1 = std::int32_t(k);
            // The count comes first in the condition so that it rises on each repeated use. With a
            // crease of 35° the limit is about 0.819: normals 40° apart give 0.766, and the edge
            // is sharp.
            if (++e.uses > 2 || face[e.tri] != face[k] || m.normals[e.tri].dot(m.normals[k]) < cos_crease) {
                m.edges[e.tri] |= std::uint8_t(1u << e.slot);
                m.edges[k] |= std::uint8_t(1u << s);
                listed.sharp = true;
            }
        }
    // Open edges bound the surface: drawn too.
    m.closed = !m.triangles.empty();
    for (const auto &[key, e] : first)
        if (e.uses == 1) {
            m.closed = false;
            m.edges[e.tri] |= std::uint8_t(1u << e.slot);
            m.edge_list[e.listed].sharp = true;
        }
}

} // namespace

DisplayMesh display_mesh(const kdx::inspect::Triangulation &t, std::size_t budget, double crease_deg) {
    DisplayMesh m;
    m.source_triangles = t.triangles.size();
    if (t.triangles.empty()) return m;
    Clustered c;
    if (t.triangles.size() <= budget) {
        c.vertices = t.vertices;
        c.triangles = t.triangles;
        c.face = t.face;
        // Pads a short face list with 0, since the edge search reads one number per triangle.
        c.face.resize(c.triangles.size(), 0);
    } else {
        Vec3 lo = t.vertices.front(), hi = lo;
        for (const Vec3 &v : t.vertices) {
            lo = lo.cwiseMin(v);
            hi = hi.cwiseMax(v);
        }
        // About two triangles are left per cell the surface passes through.
        const double diag = std::max((hi - lo).norm(), 1e-9);
        // Half the budget in cells, each covering about cell² of surface, gives this size: 20000
        // mm² with a budget of 40000 starts at 1 mm. The second term allows at most 2000000 cells
        // along an axis, which fits the 21 bits of the key.
        double cell = std::max(std::sqrt(2 * area(t) / double(budget)), diag / 2e6);
        // Each pass clusters the full triangulation again, not the last result. If the sixth is
        // still over the budget, its result is used as it is.
        for (int pass = 0; pass < 6; ++pass) {
            c = cluster(t, lo, cell);
            if (c.triangles.size() <= budget) break;
            // The count falls roughly with the square of the cell: 90000 triangles for a budget of
            // 40000 enlarge it by 1.5, and by 5% more so that the next pass is likely to fit.
            cell *= std::sqrt(double(c.triangles.size()) / double(budget)) * 1.05;
        }
    }
    m.vertices = std::move(c.vertices);
    m.triangles = std::move(c.triangles);
    m.normals.reserve(m.triangles.size());
    for (const Tri &tr : m.triangles) {
        const Vec3 n = (m.vertices[tr[1]] - m.vertices[tr[0]]).cross(m.vertices[tr[2]] - m.vertices[tr[0]]);
        const double len = n.norm();
        // A triangle without area has no direction; a fixed unit vector keeps NaN out of the edge
        // test and the shading.
        m.normals.push_back(len > 0 ? Vec3(n / len) : Vec3::UnitZ());
    }
    find_edges(m, c.face, crease_deg);
    return m;
}

} // namespace kdx::view
