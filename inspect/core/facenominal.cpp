/*
 * Turns the model face under a fitted feature into the nominal that feature should be compared
 * with. face_nominal() places the points through the pose, lets each vote for its nearest face,
 * and goes on only when one face of the right type holds enough of them. It then reads that face's
 * exact surface, decides from the surface normals which side is out of the material, offsets by
 * the tip radius and carries the result back into the measuring frame. Each refusal returns early
 * with ok false and the reason in why.
 */
#include "facenominal.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace kdx::inspect {

namespace {

using features::Kind;

constexpr double kPi = 3.14159265358979323846;

// The face type a feature of this kind takes its nominal from.
std::optional<FaceType> face_for(Kind k) {
    // A circle is matched to a cylinder because it is taken as a section across one. Points and
    // lines have no face type, and the caller refuses them on the empty result.
    switch (k) {
    case Kind::Plane: return FaceType::Plane;
    case Kind::Cylinder:
    case Kind::Circle: return FaceType::Cylinder;
    case Kind::Cone: return FaceType::Cone;
    case Kind::Sphere: return FaceType::Sphere;
    case Kind::Point:
    case Kind::Line: break;
    }
    return std::nullopt;
}

std::string percent(double share) {
    char b[16];
    std::snprintf(b, sizeof b, "%.0f%%", 100 * share);
    return b;
}

// Goes by the first letter, lower case only; an empty word takes "a".
std::string article(const std::string &word) {
    return (word.empty() || std::string("aeiou").find(word[0]) == std::string::npos ? "a " : "an ") + word;
}

} // namespace

// The checks that need no search come first, so a mesh, a kind without a face or an empty feature
// is refused before the costly nearest-point pass.
FaceNominal face_nominal(const Model &model, const Pose &pose, const std::optional<PoseCov> &pose_cov,
                         const features::Feature &fitted, std::span<const Vec3> points,
                         const FaceNominalOptions &opt) {
    FaceNominal out;
    out.shape.kind = fitted.kind;
    const std::string kind = features::kind_name(fitted.kind);
    if (!model.exact()) {
        out.why = std::string("the model is a mesh (") + format_name(model.format()) +
                  "): its faces have no exact surface to take a nominal from";
        return out;
    }
    const std::optional<FaceType> wanted = face_for(fitted.kind);
    if (!wanted) {
        out.why = article(kind) + " takes no nominal from a face";
        return out;
    }
    if (points.empty()) {
        out.why = "the feature has no points";
        return out;
    }
    std::vector<Vec3> moved(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) moved[i] = pose.apply(points[i]);
    std::vector<SurfacePoint> near;
    if (!nearest_all(model, moved, near, opt.threads, opt.progress)) {
        out.cancelled = true;
        out.why = "cancelled";
        return out;
    }

    // Each point's face, unless it lies off the model.
    std::map<std::size_t, std::size_t> count;
    std::size_t off = 0;
    for (const SurfacePoint &s : near) {
        // The tip's centre runs one radius off the surface, so that radius is taken off before the
        // limit applies: with a tip of 1.5 and a limit of 1, centres from 0.5 to 2.5 mm out count.
        if (s.found && std::fabs(s.distance - opt.tip_radius) <= opt.max_distance) ++count[s.face];
        else ++off;
    }
    const double n = static_cast<double>(points.size());
    std::vector<std::pair<std::size_t, std::size_t>> by_count(count.begin(), count.end());
    // The map lists faces by index and the sort is stable, so of two faces with equal votes the
    // lower index wins.
    std::stable_sort(by_count.begin(), by_count.end(), [](auto a, auto b) { return a.second > b.second; });
    char mm[32];
    std::snprintf(mm, sizeof mm, "%g mm", opt.max_distance);
    if (by_count.empty()) {
        out.why = std::string("the points lie more than ") + mm + " off the model's surface";
        return out;
    }
    const std::size_t face = by_count.front().first;
    // The share is of all the points, those off the model included: 85 on the face, 5 on another
    // and 10 off give 0.85, which fails a majority of 0.9.
    out.share = static_cast<double>(by_count.front().second) / n;
    if (out.share < opt.majority) {
        std::string list;
        for (std::size_t k = 0; k < by_count.size() && k < 3; ++k)
            list += (k ? ", face " : "face ") + std::to_string(model.faces()[by_count[k].first].id) + " (" +
                    percent(static_cast<double>(by_count[k].second) / n) + ")";
        if (by_count.size() > 3) list += ", …";
        if (off > 0) list += "; " + percent(static_cast<double>(off) / n) + " lie more than " + mm + " off the model";
        out.why = "the points lie on more than one face of the model: " + list + "; a nominal needs " +
                  percent(opt.majority) + " on one face";
        return out;
    }
    out.face = face;
    out.face_id = model.faces()[face].id;
    out.face_type = model.faces()[face].type;
    const std::string type = out.face_type == FaceType::FreeForm ? "free-form surface" : face_type_name(out.face_type);
    const std::string on = "the points lie on face " + std::to_string(out.face_id) + ", " + article(type);
    if (out.face_type == FaceType::Torus || out.face_type == FaceType::FreeForm) {
        out.why = on + ", which has no nominal size or position for " + article(kind);
        return out;
    }
    if (out.face_type != *wanted) {
        out.why = on + ": " + article(kind) + " takes its nominal from " + article(face_type_name(*wanted)) + " face";
        return out;
    }
    const std::optional<AnalyticSurface> surf = model.analytic_surface(face);
    if (!surf) {
        out.why = on + ", whose surface cannot be read as one";
        return out;
    }

    // The side out of the material, from the normals found on the face:
    // along the plane's normal, or away from the axis or centre.
    Vec3 centroid = Vec3::Zero();
    double side = 0;
    std::size_t on_face = 0;
    for (const SurfacePoint &s : near) {
        // The same test as in the vote, so the points that made this face win are here again and
        // on_face cannot be zero at the division below.
        if (!s.found || s.face != face || std::fabs(s.distance - opt.tip_radius) > opt.max_distance) continue;
        centroid += s.point;
        ++on_face;
        Vec3 radial = s.point - surf->origin;
        // For a cylinder or cone the part along the axis is removed, leaving the direction
        // straight away from it. A sphere keeps the whole vector from its centre.
        if (surf->type == FaceType::Plane) radial = surf->axis;
        else if (surf->type != FaceType::Sphere) radial -= radial.dot(surf->axis) * surf->axis;
        if (radial.norm() > 0) side += s.normal.dot(radial.normalized());
    }
    centroid /= static_cast<double>(on_face);
    // Summing over the points lets the bulk of them decide. On a shaft the normals point away from
    // the axis and sign is 1; in a bore they point towards it and sign is -1.
    const double sign = side < 0 ? -1.0 : 1.0;
    const double r = opt.tip_radius;
    const Mat3 back = pose.rotation.transpose();
    // The inverse of Pose::apply: the translation comes off first, then the transposed rotation
    // turns back.
    auto to_measuring = [&](const Vec3 &p) { return Vec3(back * (p - pose.translation)); };
    // An axis in the fitted feature's sense.
    auto along_fitted = [&](const Vec3 &a) {
        const Vec3 d = back * a;
        return d.dot(fitted.direction) < 0 ? Vec3(-d) : d;
    };
    features::Feature &f = out.shape;
    const Vec3 &o = surf->origin, &a = surf->axis;
    switch (fitted.kind) {
    case Kind::Plane: {
        const Vec3 normal = sign * a;
        // The centroid dropped square onto the plane, then lifted by the tip radius to where the
        // centre runs.
        const Vec3 p = centroid - (centroid - o).dot(normal) * normal + r * normal;
        f.point = to_measuring(p);
        f.direction = back * normal;
        if (pose_cov) {
            // As a deviation's: the pose's small turns and shifts, along the normal.
            Eigen::Matrix<double, 6, 1> j;
            j << p.cross(normal), normal;
            // Rounding can make a variance that should be zero slightly negative; the floor keeps
            // the root real.
            out.position_u = std::sqrt(std::max(0.0, j.dot(*pose_cov * j)));
        }
        break;
    }
    case Kind::Cylinder:
        f.point = to_measuring(o + (centroid - o).dot(a) * a);
        f.direction = along_fitted(a);
        out.face_radius = surf->radius;
        // Face radius 10 and tip radius 1 give 11 on a shaft and 9 in a bore.
        f.radius = surf->radius + sign * r;
        break;
    case Kind::Circle: {
        // The circle's own plane, in the model's frame.
        const Vec3 c = pose.apply(fitted.point), nc = pose.rotation * fitted.direction;
        const double cos_tilt = std::fabs(nc.dot(a));
        // The clamp matters when rounding takes the cosine just above 1, where acos would return
        // NaN.
        const double tilt = std::acos(std::clamp(cos_tilt, 0.0, 1.0)) * 180 / kPi;
        if (tilt > opt.max_tilt_deg) {
            char b[160];
            std::snprintf(b, sizeof b,
                          ": the circle's plane is %.1f° from square to its axis, so the circle is no section "
                          "across it",
                          tilt);
            out.why = on + b;
            return out;
        }
        // Where the axis meets the circle's plane. The tilt test must come first: it keeps
        // nc.dot(a) well away from zero at the default limit. With o at the origin, both
        // directions along z and c = (0.01, 0, 5), the centre is (0, 0, 5).
        f.point = to_measuring(o + ((c - o).dot(nc) / nc.dot(a)) * a);
        f.direction = along_fitted(a);
        out.face_radius = surf->radius;
        f.radius = surf->radius + sign * r;
        break;
    }
    case Kind::Sphere:
        f.point = to_measuring(o);
        out.face_radius = surf->radius;
        f.radius = surf->radius + sign * r;
        break;
    case Kind::Cone: {
        const double s = (centroid - o).dot(a);
        f.point = to_measuring(o + s * a);
        f.direction = back * a; // from the apex: narrow to wide, as fitted
        f.half_angle = surf->half_angle;
        // s runs from the surface's origin, which has to be the apex for this product to be the
        // radius.
        out.face_radius = s * std::tan(surf->half_angle);
        // The tip's centre runs on a parallel cone, and its offset r, measured square to the axis,
        // is r / cos of the half angle: at 30 degrees a tip of 1 changes the radius by 1.155.
        f.radius = out.face_radius + sign * r / std::cos(surf->half_angle);
        break;
    }
    case Kind::Point:
    case Kind::Line: break;
    }
    // A bore of radius 1 with a tip of 1.5 would give -0.5. The negated test stops NaN as well; a
    // plane has no radius to check.
    if (f.kind != Kind::Plane && !(f.radius > 0)) {
        out.why = on + ": the tip's radius is larger than the face's";
        return out;
    }
    out.ok = true;
    return out;
}

} // namespace kdx::inspect
