// What a loaded model holds, shared by the readers and the queries.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meshindex.h"
#include "model.h"

namespace kdx::inspect {

namespace detail {

struct ExactGeometry; // Open CASCADE's faces; occt.cpp

// The nearest point of one face (trimmed: on its boundary when the surface's
// own foot lies outside it), with the face's outward normal there.
struct FaceFoot {
    bool ok = false;
    Vec3 point = Vec3::Zero();
    Vec3 normal = Vec3::Zero();
    double distance = 0; // signed, positive outside
};
// `near_boundary`: the start lies by the face's boundary, so that the foot
// may lie outside the face; else the costly classification is passed over.
FaceFoot exact_foot(const ExactGeometry &g, std::size_t face, const Vec3 &p, const Eigen::Vector2d &uv_start,
                    bool near_boundary);

// The face's surface as Open CASCADE reads it, placed where the face lies;
// none unless plane, cylinder, cone or sphere.
std::optional<AnalyticSurface> analytic_surface(const ExactGeometry &g, std::size_t face);

// Readers: fill the triangulation, faces, unit and notes, or return an error.
std::string read_step_or_iges(const std::string &name, const std::string &bytes, Format format,
                              const LoadOptions &opt, Model::Impl &out, const std::string *path = nullptr);
std::string read_stl(const std::string &name, const std::string &bytes, Model::Impl &out);
std::string read_ply(const std::string &name, const std::string &bytes, Model::Impl &out);

} // namespace detail

struct Model::Impl {
    Format format = Format::Stl;
    std::string unit = "mm";
    double unit_mm = 1;
    bool unit_assumed = true;
    std::vector<Face> faces;
    Triangulation tri;
    std::vector<Vec3> tri_normal;       // unit, outward
    std::vector<Eigen::Vector2d> uv;    // per vertex, exact models: on its face's surface
    std::vector<std::uint8_t> on_boundary; // per vertex, exact models: on its face's boundary
    double deflection = 0;
    Vec3 lo = Vec3::Zero(), hi = Vec3::Zero();
    std::vector<std::string> notes;
    std::unique_ptr<detail::MeshIndex> index;
    // Exact models: one index per face for a start on each candidate face,
    // and each face's box grown by the chordal tolerance.
    std::vector<std::unique_ptr<detail::MeshIndex>> face_index;
    std::vector<Eigen::AlignedBox3d> face_box;
    std::shared_ptr<const detail::ExactGeometry> exact;
};

} // namespace kdx::inspect
