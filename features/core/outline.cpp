#include "outline.h"

#include <algorithm>
#include <cmath>

#include <vector>

#include "rectangle.h"

namespace kdx::features {

namespace {

// Extent of the points along an axis: parameters t of p + t d.
bool extent(std::span<const Vec3> pts, const Vec3 &p, const Vec3 &d, double &lo, double &hi) {
    if (pts.empty()) return false;
    lo = INFINITY;
    hi = -INFINITY;
    for (const Vec3 &q : pts) {
        const double t = (q - p).dot(d);
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    return true;
}

} // namespace

Outline outline_of(const Feature &f, std::span<const Vec3> pts) {
    Outline o;
    o.kind = f.kind;
    const Vec3 d = f.direction.norm() > 0 ? Vec3(f.direction.normalized()) : Vec3::UnitZ();
    o.normal = d;
    o.a = o.b = o.label = f.point;
    switch (f.kind) {
    case Kind::Point: o.drawable = true; break;
    case Kind::Circle:
    case Kind::Sphere:
        o.ra = o.rb = f.radius;
        o.label = f.point + f.radius * d.unitOrthogonal();
        o.drawable = true;
        break;
    case Kind::Line: {
        double lo = 0, hi = 0;
        if (!extent(pts, f.point, d, lo, hi)) break;
        o.a = f.point + lo * d;
        o.b = o.label = f.point + hi * d;
        o.drawable = true;
        break;
    }
    case Kind::Plane: {
        // The smallest rectangle that holds the points projected onto the
        // plane: the same whatever frame it is computed in.
        const Vec3 u = d.unitOrthogonal(), v = d.cross(u);
        std::vector<Eigen::Vector2d> in;
        in.reserve(pts.size());
        for (const Vec3 &q : pts) in.emplace_back((q - f.point).dot(u), (q - f.point).dot(v));
        std::array<Eigen::Vector2d, 4> r;
        if (!smallest_rectangle(in, r)) break;
        for (int i = 0; i < 4; ++i) o.corners[i] = f.point + r[i].x() * u + r[i].y() * v;
        o.label = o.corners[2];
        o.drawable = true;
        break;
    }
    case Kind::Cylinder:
    case Kind::Cone: {
        double lo = 0, hi = 0;
        if (!extent(pts, f.point, d, lo, hi)) break;
        // A cone's radius grows from its narrow end along the direction; an
        // apex inside the extent ends it there.
        const double slope = f.kind == Kind::Cone ? std::tan(f.half_angle) : 0.0;
        if (slope > 0 && f.radius + lo * slope < 0) lo = std::min(hi, -f.radius / slope);
        o.ra = std::max(0.0, f.radius + lo * slope);
        o.rb = std::max(0.0, f.radius + hi * slope);
        o.a = f.point + lo * d;
        o.b = f.point + hi * d;
        o.label = o.b + o.rb * d.unitOrthogonal();
        o.drawable = true;
        break;
    }
    }
    return o;
}

Outline in_frame(const Outline &o, const Frame &frame) {
    Outline t = o;
    t.a = frame.point(o.a);
    t.b = frame.point(o.b);
    t.normal = frame.vector(o.normal);
    for (Vec3 &c : t.corners) c = frame.point(c);
    t.label = frame.point(o.label);
    return t;
}

} // namespace kdx::features
