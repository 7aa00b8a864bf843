/*
 * Loads a part from STEP, IGES, STL or PLY bytes and answers nearest-point questions about its
 * surface. A reader chosen by load fills a Model::Impl; finish then drops bad triangles and builds
 * the normals, bounds and search indexes, and the result is shared as const. For a mesh,
 * Model::nearest ends at the nearest triangle. For an exact model the triangles only pick
 * candidate faces and a starting point in each one's parameters, from which the foot on the exact
 * surface is found.
 */
#include "model.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "kdxseam/files.h"
#include "model_impl.h"

namespace kdx::inspect {

const char *face_type_name(FaceType t) {
    switch (t) {
    case FaceType::Plane: return "plane";
    case FaceType::Cylinder: return "cylinder";
    case FaceType::Cone: return "cone";
    case FaceType::Sphere: return "sphere";
    case FaceType::Torus: return "torus";
    case FaceType::FreeForm: break;
    }
    return "free-form";
}

const char *format_name(Format f) {
    switch (f) {
    case Format::Step: return "STEP";
    case Format::Iges: return "IGES";
    case Format::Stl: return "STL";
    case Format::Ply: return "PLY";
    }
    // Reached only by a value outside the enum.
    return "?";
}

Format Model::format() const { return impl_->format; }
bool Model::exact() const { return impl_->exact != nullptr; }
const std::string &Model::unit() const { return impl_->unit; }
double Model::unit_in_mm() const { return impl_->unit_mm; }
bool Model::unit_assumed() const { return impl_->unit_assumed; }
const std::vector<Face> &Model::faces() const { return impl_->faces; }
const Triangulation &Model::triangulation() const { return impl_->tri; }
double Model::chordal_tolerance() const { return impl_->exact ? impl_->deflection : 0.0; }
Vec3 Model::box_min() const { return impl_->lo; }
Vec3 Model::box_max() const { return impl_->hi; }
const std::vector<std::string> &Model::notes() const { return impl_->notes; }

namespace {

// "Part.STP" gives "stp"; "a.b/part" gives nothing, since its dot belongs to a folder.
std::string lower_ending(const std::string &name) {
    const std::size_t dot = name.find_last_of('.');
    const std::size_t slash = name.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string e = name.substr(dot + 1);
    for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

bool starts_with_word(const std::string &b, const char *w) {
    std::size_t i = 0;
    while (i < b.size() && std::isspace(static_cast<unsigned char>(b[i]))) ++i;
    // Text shorter than w compares unequal, also when it is all blanks; case counts.
    return b.compare(i, std::strlen(w), w) == 0;
}

// IGES: 80-column records with the section letter in column 73 ('S' first).
bool looks_like_iges(const std::string &b) { return b.size() >= 80 && (b[72] == 'S' || b[72] == 'G'); }

// Drops triangles without area, makes the normals, bounds and indexes.
std::string finish(const std::string &name, Model::Impl &m) {
    auto &tri = m.tri;
    // A reader that assigns no faces gets one free-form face that holds every triangle; its area
    // is summed in the loop below.
    if (tri.face.empty()) {
        tri.face.assign(tri.triangles.size(), 0);
        m.faces = {Face{1, FaceType::FreeForm, 0}};
    }
    std::size_t kept = 0, dropped = 0;
    m.tri_normal.clear();
    m.tri_normal.reserve(tri.triangles.size());
    for (std::size_t i = 0; i < tri.triangles.size(); ++i) {
        const auto &t = tri.triangles[i];
        const Vec3 &a = tri.vertices[t[0]], &b = tri.vertices[t[1]], &c = tri.vertices[t[2]];
        const Vec3 n = (b - a).cross(c - a);
        // The length of n is twice the area. With a longest edge of 10 the limit is 1e-10 * 100 =
        // 1e-8, so a triangle no higher than 1e-9 above that edge is dropped. The tests are
        // negated so that NaN coordinates, which fail every comparison, are dropped too.
        const double longest = std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
        // Area relative to the longest edge: a sliver whose normal is noise counts as no triangle.
        if (!(n.norm() > 1e-10 * longest) || !(longest > 0)) {
            ++dropped;
            continue;
        }
        // kept never passes i, so moving entries down overwrites only ones already dealt with.
        // triangles, face and tri_normal must stay in step, as queries use one triangle number for
        // all three.
        tri.triangles[kept] = t;
        tri.face[kept] = tri.face[i];
        m.tri_normal.push_back(n.normalized());
        m.faces[tri.face[i]].area += 0.5 * n.norm();
        ++kept;
    }
    tri.triangles.resize(kept);
    tri.face.resize(kept);
    if (kept == 0)
        return name + (dropped ? ": all " + std::to_string(dropped) + " triangles are degenerate (no area): no surface"
                               : ": the model has no triangles");
    if (dropped > 0 && !m.exact)
        m.notes.push_back(std::to_string(dropped) + " degenerate triangle(s) without area dropped, " +
                          std::to_string(kept) + " kept");
    // Taken over the kept triangles, not the vertex list, so a vertex that none of them uses does
    // not widen the box.
    Eigen::AlignedBox3d box;
    for (const auto &t : tri.triangles)
        for (auto v : t) box.extend(tri.vertices[v]);
    m.lo = box.min();
    m.hi = box.max();
    // Only after the dropping above: the index hands out triangle numbers, which must match the
    // final arrays.
    m.index = std::make_unique<detail::MeshIndex>(tri.vertices, tri.triangles);
    if (m.exact) {
        std::vector<std::vector<std::uint32_t>> of(m.faces.size());
        for (std::uint32_t i = 0; i < tri.triangles.size(); ++i) of[tri.face[i]].push_back(i);
        // A face's boundary: the edges of its triangles that only one of them has.
        std::unordered_map<std::uint64_t, int> uses;
        uses.reserve(3 * tri.triangles.size());
        // The smaller index goes in the high half, so 3-7 and 7-3 are one edge: both give (3 <<
        // 32) | 7. Edges match by vertex index, not by position.
        auto key = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b); };
        for (const auto &t : tri.triangles)
            for (int k = 0; k < 3; ++k) ++uses[key(t[k], t[(k + 1) % 3])];
        // The mark is per vertex, so a triangle that touches the boundary with just a corner
        // counts as near it too.
        m.on_boundary.assign(tri.vertices.size(), 0);
        for (const auto &t : tri.triangles)
            for (int k = 0; k < 3; ++k)
                if (uses[key(t[k], t[(k + 1) % 3])] == 1) m.on_boundary[t[k]] = m.on_boundary[t[(k + 1) % 3]] = 1;
        m.face_index.resize(m.faces.size());
        m.face_box.resize(m.faces.size());
        for (std::size_t f = 0; f < m.faces.size(); ++f) {
            // An empty subset would mean all triangles to MeshIndex. The face keeps a null index
            // instead, and Model::nearest passes it by.
            if (of[f].empty()) continue;
            m.face_index[f] = std::make_unique<detail::MeshIndex>(tri.vertices, tri.triangles, of[f]);
            Eigen::AlignedBox3d b;
            for (auto t : of[f])
                for (auto v : tri.triangles[t]) b.extend(tri.vertices[v]);
            // The exact surface may bulge out of its triangles. A wider box can only let more
            // faces through to the finer test in Model::nearest.
            b.min().array() -= 2 * m.deflection;
            b.max().array() += 2 * m.deflection;
            m.face_box[f] = b;
        }
    }
    return {};
}

} // namespace

namespace {

// `path` is null when the caller had only bytes; `name` serves the messages and the ending.
Loaded load(const std::string &name, const std::string &bytes, const LoadOptions &opt, const std::string *path) {
    Loaded out;
    if (bytes.empty()) {
        out.error = name + ": the file is empty";
        return out;
    }
    auto m = std::make_shared<Model::Impl>();
    const std::string ext = lower_ending(name);
    std::string error;
    opt.progress(0.0);
    // The order matters: a STEP header wins over any ending, and a STEP ending over any content.
    // The IGES column test is kept from .stl names because a binary STL starts with 80 free bytes
    // that could hold those letters.
    if (starts_with_word(bytes, "ISO-10303-21;") || ext == "stp" || ext == "step" || ext == "p21")
        error = detail::read_step_or_iges(name, bytes, Format::Step, opt, *m, path);
    else if (starts_with_word(bytes, "ply"))
        error = detail::read_ply(name, bytes, *m);
    else if (ext == "igs" || ext == "iges" || (ext != "stl" && looks_like_iges(bytes)))
        error = detail::read_step_or_iges(name, bytes, Format::Iges, opt, *m, path);
    else if (ext == "stl" || starts_with_word(bytes, "solid") || ext.empty())
        error = detail::read_stl(name, bytes, *m);
    else
        error = name + ": not a model this program reads (STEP, IGES, STL or PLY)";
    // Asked before the error is looked at, so a load the caller stopped is reported as cancelled
    // whatever the reader returned.
    if (opt.progress.cancelled()) {
        out.cancelled = true;
        out.error = name + ": loading cancelled";
        return out;
    }
    if (error.empty()) error = finish(name, *m);
    if (!error.empty()) {
        out.error = error;
        return out;
    }
    opt.progress(1.0);
    out.model.emplace(std::move(m));
    return out;
}

} // namespace

Loaded load_model_bytes(const std::string &name, const std::string &bytes, const LoadOptions &opt) {
    return load(name, bytes, opt, nullptr);
}

Loaded load_model(const std::string &path, const LoadOptions &opt) {
    std::string bytes, error;
    if (!read_regular_file(path, opt.size_limit, bytes, error)) {
        Loaded out;
        out.error = error;
        return out;
    }
    return load(path, bytes, opt, &path);
}

namespace {

// Reads the hint and then overwrites it with the new answer, so a run of nearby points keeps its
// start close by. Since `local` is a place in one index, a hint must stay with the index that
// filled it.
detail::Nearest search(const detail::MeshIndex &index, const Vec3 &p, SearchHint *hint) {
    detail::Nearest h;
    if (hint && hint->valid) {
        h.triangle = hint->triangle;
        h.local = hint->local;
        h.point = hint->point;
    }
    const detail::Nearest n = index.nearest(p, hint && hint->valid ? &h : nullptr);
    if (hint) *hint = {true, n.triangle, n.local, n.point};
    return n;
}

} // namespace

// Needs a non-empty index, which finish ensures by refusing a model without triangles; so a point
// is always found.
SurfacePoint Model::nearest_on_triangles(const Vec3 &p, SearchHint *hint) const {
    SurfacePoint out;
    const detail::Nearest n = search(*impl_->index, p, hint);
    out.found = true;
    out.face = impl_->tri.face[n.triangle];
    out.point = n.point;
    out.normal = impl_->tri_normal[n.triangle];
    const Vec3 d = p - n.point;
    // The triangle's normal gives the side also where the nearest point is
    // on an edge or a corner: there the offset lies within the normals' cone.
    out.distance = d.dot(out.normal) >= 0 ? d.norm() : -d.norm();
    return out;
}

namespace {

// Where a point on a triangle lies in its face's parameters.
Eigen::Vector2d uv_at(const Model::Impl &m, std::uint32_t triangle, const Vec3 &q) {
    const auto &t = m.tri.triangles[triangle];
    const Vec3 &a = m.tri.vertices[t[0]], &b = m.tri.vertices[t[1]], &c = m.tri.vertices[t[2]];
    const Vec3 n = (b - a).cross(c - a);
    const double nn = n.squaredNorm();
    // Weights of b and c as signed area ratios. For a (0,0,0), b (2,0,0), c (0,2,0) and q
    // (1,0.5,0), nn is 16, wb = 8/16 = 0.5 and wc = 4/16 = 0.25, which leaves 0.25 for a. finish
    // dropped triangles without area, so nn is not zero.
    const double wb = (q - a).cross(c - a).dot(n) / nn;
    const double wc = (b - a).cross(q - a).dot(n) / nn;
    return (1 - wb - wc) * m.uv[t[0]] + wb * m.uv[t[1]] + wc * m.uv[t[2]];
}

} // namespace

std::optional<AnalyticSurface> Model::analytic_surface(std::size_t face) const {
    if (!impl_->exact || face >= impl_->faces.size()) return std::nullopt;
    return detail::analytic_surface(*impl_->exact, face);
}

SurfacePoint Model::nearest(const Vec3 &p, SearchHint *hint) const {
    const Impl &m = *impl_;
    if (!m.exact) return nearest_on_triangles(p, hint);
    // The triangles lie within the chordal tolerance of the surfaces: every
    // face that can hold the nearest point has a triangle within the
    // nearest triangle's distance plus twice that.
    const detail::Nearest coarse = search(*m.index, p, hint);
    // With a coarse distance of 3 and a deflection of 0.1, reach is about 3.2: a face whose
    // triangles come within 3.15 is tried, one at 3.3 is not. The 1e-9 absorbs rounding.
    const double reach = std::sqrt(coarse.squared_distance) + 2 * m.deflection + 1e-9;
    SurfacePoint best;
    double best_abs = std::numeric_limits<double>::infinity();
    for (std::size_t f = 0; f < m.faces.size(); ++f) {
        if (!m.face_index[f]) continue;
        // The box test is cheap and spares most far faces the tree search that follows.
        if (m.face_box[f].exteriorDistance(p) > reach) continue;
        // No hint here: the caller's belongs to the index of the whole model.
        const detail::Nearest near = m.face_index[f]->nearest(p);
        if (near.squared_distance > reach * reach) continue;
        // A start in a triangle clear of the face's boundary has its foot
        // inside the face: the triangles round it lie between.
        const auto &t = m.tri.triangles[near.triangle];
        const bool by_edge = m.on_boundary[t[0]] || m.on_boundary[t[1]] || m.on_boundary[t[2]];
        const detail::FaceFoot foot =
            detail::exact_foot(*m.exact, f, p, uv_at(m, near.triangle, near.point), by_edge);
        if (!foot.ok) continue;
        // Compared without sign, as the nearest foot may lie inside the material. Where faces meet
        // and their distances agree to 1e-12, the lower face index wins, so rounding does not
        // decide.
        if (std::fabs(foot.distance) < best_abs - 1e-12) {
            best_abs = std::fabs(foot.distance);
            best.found = true;
            best.face = f;
            best.point = foot.point;
            best.normal = foot.normal;
            best.distance = foot.distance;
        }
    }
    // No candidate face gave a foot, so the answer comes from the triangles, with a triangle's
    // normal and a distance good only to the chordal tolerance.
    if (!best.found) return nearest_on_triangles(p);
    return best;
}

} // namespace kdx::inspect
