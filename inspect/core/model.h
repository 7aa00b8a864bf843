// A part's nominal model: read once, then asked for the nearest point of
// its surface.  STEP (AP203, AP214, AP242) and IGES keep their exact
// surfaces (Open CASCADE) beside a triangulation that serves the display
// and the search for candidate faces; STL and PLY meshes are their
// triangles.  Lengths are mm in the model's frame whatever the file's unit.
//
// A Model is immutable after loading and cheap to copy (shared); every
// const call may run from several threads at once.
#pragma once

#include <Eigen/Core>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kdx::inspect {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

enum class FaceType { Plane, Cylinder, Cone, Sphere, Torus, FreeForm };
const char *face_type_name(FaceType t); // "plane", ..., "free-form"

enum class Format { Step, Iges, Stl, Ply };
const char *format_name(Format f); // "STEP", "IGES", "STL", "PLY"

struct Face {
    int id = 0; // 1-based, in the file's order of faces
    FaceType type = FaceType::FreeForm;
    double area = 0; // mm^2, of its triangles
};

// Triangles wound counter-clockwise seen from outside the material.
struct Triangulation {
    std::vector<Vec3> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::vector<std::uint32_t> face; // per triangle: index into Model::faces()
};

// For work that may take seconds: a progress report (0..1) and a flag the
// caller sets to stop it.  Both may be left empty.
struct Progress {
    std::function<void(double)> report;
    const std::atomic<bool> *cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    void operator()(double fraction) const {
        if (report) report(fraction);
    }
};

struct LoadOptions {
    // Bytes; a larger file is refused (a binary STL of 10 million triangles
    // is 500 MB and takes some 5 GB to search).
    std::size_t size_limit = std::size_t{512} << 20;
    // Chordal tolerance of the triangulation of exact surfaces, mm; 0: from
    // the model's size (5e-4 of its diagonal, within 0.005..0.5 mm).  It
    // serves the display and the search for candidate faces; deviations
    // are on the exact surfaces whatever it is.
    double deflection = 0;
    Progress progress;
};

// The nearest point of the surface to a point.
struct SurfacePoint {
    bool found = false;
    std::size_t face = 0; // index into Model::faces()
    Vec3 point = Vec3::Zero();
    Vec3 normal = Vec3::Zero(); // unit, out of the material, at `point`
    double distance = 0;        // signed: positive outside the material
};

// A face's exact surface where it is plane, cylinder, cone or sphere, in
// the model's frame (mm).  Without the face's trimming or side: those come
// from the points found on it.
struct AnalyticSurface {
    FaceType type = FaceType::FreeForm;
    // Plane: a point on it; cylinder: a point on the axis; cone: its apex;
    // sphere: its centre.
    Vec3 origin = Vec3::Zero();
    // Unit.  Plane: a normal; cylinder: the axis; cone: the axis from the
    // apex into the cone.  Zero for a sphere.
    Vec3 axis = Vec3::Zero();
    double radius = 0;     // cylinder, sphere
    double half_angle = 0; // cone, rad, in (0, pi/2)
};

// The previous answer of a run of nearby queries; it makes the next
// search shorter.  One per thread.
struct SearchHint {
    bool valid = false;
    std::uint32_t triangle = 0, local = 0;
    Vec3 point = Vec3::Zero();
};

class Model {
public:
    Format format() const;
    bool exact() const; // exact surfaces (STEP, IGES) rather than triangles only
    // The file's length unit as the file names it ("mm", "inch", ...), and
    // mm per that unit; an STL or PLY names none and is taken as mm.
    const std::string &unit() const;
    double unit_in_mm() const;
    bool unit_assumed() const;
    const std::vector<Face> &faces() const;
    const Triangulation &triangulation() const;
    // Largest distance of the triangulation from the exact surfaces (mm);
    // 0 for a mesh, whose triangles are the surface.
    double chordal_tolerance() const;
    Vec3 box_min() const;
    Vec3 box_max() const;
    // What the reader met and worked around, in plain words (dropped
    // degenerate triangles, faces that could not be triangulated).
    const std::vector<std::string> &notes() const;

    SurfacePoint nearest(const Vec3 &p, SearchHint *hint = nullptr) const;
    // Face `face`'s surface (index into faces()); none for a mesh, and for
    // a torus or a free-form face.
    std::optional<AnalyticSurface> analytic_surface(std::size_t face) const;
    // On the triangles only, also for exact models: the coarse search.
    SurfacePoint nearest_on_triangles(const Vec3 &p, SearchHint *hint = nullptr) const;

    struct Impl;
    explicit Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

struct Loaded {
    std::optional<Model> model;
    std::string error; // when there is no model: starts with or names the path
    bool cancelled = false;
};

// Reads STEP (.stp, .step), IGES (.igs, .iges), STL or PLY, by content
// where the content says it and by the name's ending otherwise.
Loaded load_model(const std::string &path, const LoadOptions &opt = {});

// The same from bytes already read; `name` names them in messages and its
// ending chooses the format when the content does not.
Loaded load_model_bytes(const std::string &name, const std::string &bytes, const LoadOptions &opt = {});

} // namespace kdx::inspect
