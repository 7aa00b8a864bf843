#include "exporters.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string_view>

#include "kdxseam/files.h"
#include "kdxseam/numfmt.h"
#include "outline.h"

namespace kdx::exports {
namespace {

using Vec3d = kdx::features::Vec3;

std::string num(double v) { return kdx::format_fixed6(v); }

// A direction's components: a unit vector needs more than six decimals, or
// a circle far from the origin lands microns off its place.
std::string unit_num(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 12);
    std::string out(buf, r.ptr);
    // No sign on a component that prints as zero.
    if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

std::vector<const Entry *> points_of(const PointSet &set, const std::vector<int> &which) {
    std::vector<const Entry *> out;
    out.reserve(which.size());
    for (const int i : which)
        if (i >= 0 && static_cast<std::size_t>(i) < set.entries().size() && !set.entries()[i].illegal)
            out.push_back(&set.entries()[i]);
    return out;
}

// DXF: group code right-aligned in three columns, then the value.
void group(std::string &out, int code, const std::string &value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%3d\n", code);
    out += buf;
    out += value;
    out += '\n';
}

void xyz(std::string &out, int code, const Vec3d &p) {
    group(out, code, num(p.x()));
    group(out, code + 10, num(p.y()));
    group(out, code + 20, num(p.z()));
}

// A user's text on one line: a line end in a name must not end a CSV
// header, a PLY comment or a DXF value early.
std::string one_line(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// A DXF R12 string: one line, ASCII, anything else as \U+XXXX (the form
// CAD programs read in files of every version); broken UTF-8 becomes '?'.
std::string dxf_text(const std::string &s) {
    const std::string line = one_line(s);
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        unsigned cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
        bool ok = len > 0 && i + len <= line.size();
        for (int k = 1; ok && k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(line[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = (cp << 6) | (d & 0x3f);
        }
        if (!ok || cp > 0xffff) {
            out += '?';
            i += ok ? len : 1;
            continue;
        }
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\U+%04X", cp);
        out += buf;
        i += len;
    }
    return out;
}

// One CSV cell (RFC 4180 quoting).  A text that a spreadsheet would take
// for a formula gets a leading apostrophe, so that opening the file never
// runs a name typed into the program.
std::string csv_cell(const std::string &s) {
    std::string v = s;
    if (!v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos) v.insert(0, 1, '\'');
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (const char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

struct Layer {
    std::string name;
    int colour;
};

// Header and tables with these layers, and the ENTITIES section opened.
// `comments` go first, as 999 groups, which readers skip.
void dxf_begin(std::string &out, const std::vector<std::string> &comments, const std::vector<Layer> &layers) {
    for (const auto &c : comments) group(out, 999, dxf_text(c));
    group(out, 0, "SECTION");
    group(out, 2, "HEADER");
    group(out, 9, "$ACADVER");
    group(out, 1, "AC1009");
    group(out, 0, "ENDSEC");
    group(out, 0, "SECTION");
    group(out, 2, "TABLES");
    group(out, 0, "TABLE");
    group(out, 2, "LTYPE");
    group(out, 70, "1");
    group(out, 0, "LTYPE");
    group(out, 2, "CONTINUOUS");
    group(out, 70, "0");
    group(out, 3, "Solid line");
    group(out, 72, "65");
    group(out, 73, "0");
    group(out, 40, "0.0");
    group(out, 0, "ENDTAB");
    group(out, 0, "TABLE");
    group(out, 2, "LAYER");
    group(out, 70, std::to_string(layers.size()));
    for (const auto &layer : layers) {
        group(out, 0, "LAYER");
        group(out, 2, layer.name);
        group(out, 70, "0");
        group(out, 62, std::to_string(layer.colour));
        group(out, 6, "CONTINUOUS");
    }
    group(out, 0, "ENDTAB");
    group(out, 0, "ENDSEC");
    group(out, 0, "SECTION");
    group(out, 2, "ENTITIES");
}

void dxf_end(std::string &out) {
    group(out, 0, "ENDSEC");
    group(out, 0, "EOF");
}

void dxf_point(std::string &out, const std::string &layer, const Vec3d &p) {
    group(out, 0, "POINT");
    group(out, 8, layer);
    xyz(out, 10, p);
}

void dxf_label(std::string &out, const std::string &layer, const Vec3d &p, const std::string &text) {
    group(out, 0, "TEXT");
    group(out, 8, layer);
    xyz(out, 10, p);
    group(out, 40, num(kDxfNumberHeight));
    group(out, 1, text);
}

void dxf_line(std::string &out, const std::string &layer, const Vec3d &a, const Vec3d &b) {
    group(out, 0, "LINE");
    group(out, 8, layer);
    xyz(out, 10, a);
    xyz(out, 11, b);
}

// The object coordinate system of a planar entity with normal `n`, by
// DXF's arbitrary axis algorithm: x is Wy x n when n lies within 1/64 of
// the z axis, else Wz x n.
struct Ocs {
    Vec3d x, y, n;
};

Ocs ocs_of(const Vec3d &normal) {
    Ocs o;
    o.n = normal.normalized();
    const bool near_z = std::abs(o.n.x()) < 1.0 / 64 && std::abs(o.n.y()) < 1.0 / 64;
    o.x = ((near_z ? Vec3d::UnitY() : Vec3d::UnitZ()).cross(o.n)).normalized();
    o.y = o.n.cross(o.x).normalized();
    return o;
}

// A CIRCLE lies in the plane of its extrusion direction; its centre is
// given in that plane's OCS (x, y, and the elevation along the normal).
void dxf_circle(std::string &out, const std::string &layer, const Vec3d &centre, const Vec3d &normal, double r) {
    const Ocs o = ocs_of(normal);
    group(out, 0, "CIRCLE");
    group(out, 8, layer);
    xyz(out, 10, Vec3d(centre.dot(o.x), centre.dot(o.y), centre.dot(o.n)));
    group(out, 40, num(r));
    group(out, 210, unit_num(o.n.x()));
    group(out, 220, unit_num(o.n.y()));
    group(out, 230, unit_num(o.n.z()));
}

void dxf_closed_polyline(std::string &out, const std::string &layer, const std::vector<Vec3d> &corners) {
    group(out, 0, "POLYLINE");
    group(out, 8, layer);
    group(out, 66, "1");
    xyz(out, 10, Vec3d::Zero());
    group(out, 70, "9"); // closed (1), 3D (8): vertices in world coordinates
    for (const auto &c : corners) {
        group(out, 0, "VERTEX");
        group(out, 8, layer);
        xyz(out, 10, c);
        group(out, 70, "32"); // a 3D polyline's vertex
    }
    group(out, 0, "SEQEND");
    group(out, 8, layer);
}

std::string layer_of(kdx::features::Kind k) {
    std::string name = kDxfFeatureLayerPrefix;
    for (const char *c = kdx::features::kind_name(k); *c; ++c) name += static_cast<char>(std::toupper(*c));
    return name;
}

// One feature, already in the output frame, drawn from its outline.
void dxf_feature(std::string &out, const std::string &name, const kdx::features::Feature &f,
                 const kdx::features::Outline &o) {
    using kdx::features::Kind;
    const std::string layer = layer_of(f.kind);
    switch (f.kind) {
    case Kind::Point: dxf_point(out, layer, o.a); break;
    case Kind::Line: dxf_line(out, layer, o.a, o.b); break;
    case Kind::Circle: dxf_circle(out, layer, o.a, o.normal, o.ra); break;
    case Kind::Sphere:
        for (const Vec3d &n : {Vec3d(Vec3d::UnitZ()), Vec3d(Vec3d::UnitY()), Vec3d(Vec3d::UnitX())})
            dxf_circle(out, layer, o.a, n, o.ra);
        break;
    case Kind::Plane: dxf_closed_polyline(out, layer, {o.corners.begin(), o.corners.end()}); break;
    case Kind::Cylinder:
    case Kind::Cone: {
        if (o.ra > 0) dxf_circle(out, layer, o.a, o.normal, o.ra);
        if (o.rb > 0) dxf_circle(out, layer, o.b, o.normal, o.rb);
        const Ocs across = ocs_of(o.normal);
        for (const Vec3d &side : {across.x, across.y, Vec3d(-across.x), Vec3d(-across.y)})
            dxf_line(out, layer, o.a + o.ra * side, o.b + o.rb * side);
        break;
    }
    }
    dxf_label(out, kDxfFeatureNameLayer, f.point, dxf_text(name));
}

std::vector<Layer> feature_layers() {
    using kdx::features::Kind;
    return {{layer_of(Kind::Point), 7},    {layer_of(Kind::Line), 2},     {layer_of(Kind::Plane), 4},
            {layer_of(Kind::Circle), 1},   {layer_of(Kind::Sphere), 30},  {layer_of(Kind::Cylinder), 5},
            {layer_of(Kind::Cone), 6},     {kDxfFeatureNameLayer, 8}};
}

Vec3d in_frame(const kdx::features::Frame *frame, const Vec3 &p) {
    const Vec3d v = p;
    return frame ? frame->point(v) : v;
}

std::string frame_line(const kdx::features::Frame &frame) { return "frame: " + one_line(frame.name); }

std::string points_csv(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame *frame) {
    std::string out = frame ? "# " + frame_line(*frame) + "\n" : std::string();
    out += "number,x_mm,y_mm,z_mm,u95_mm\n";
    for (const Entry *e : points_of(set, which)) {
        const Vec3d p = in_frame(frame, e->p);
        out += std::to_string(e->number) + ',' + num(p.x()) + ',' + num(p.y()) + ',' + num(p.z()) + ',';
        if (e->q.known) out += num(e->q.radius95);
        out += '\n';
    }
    return out;
}

std::string points_ply(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame *frame) {
    const auto pts = points_of(set, which);
    std::string out = "ply\nformat ascii 1.0\ncomment kordavex points, millimetres\n";
    if (frame) out += "comment " + frame_line(*frame) + "\n";
    out += "element vertex " + std::to_string(pts.size()) + "\n";
    out += "property double x\nproperty double y\nproperty double z\nproperty int number\nend_header\n";
    for (const Entry *e : pts) {
        const Vec3d p = in_frame(frame, e->p);
        out += num(p.x()) + ' ' + num(p.y()) + ' ' + num(p.z()) + ' ' + std::to_string(e->number) + '\n';
    }
    return out;
}

std::string points_dxf(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame *frame) {
    std::string out;
    std::vector<std::string> comments;
    if (frame) comments.push_back("kordavex points, millimetres, " + frame_line(*frame));
    dxf_begin(out, comments, {{kDxfLayer, 7}, {kDxfNumberLayer, 3}});
    for (const Entry *e : points_of(set, which)) {
        const Vec3d p = in_frame(frame, e->p);
        dxf_point(out, kDxfLayer, p);
        // The point's line number beside it, on its own layer: after a gap
        // or in a selection, points are told apart by it as in the table.
        dxf_label(out, kDxfNumberLayer, p, std::to_string(e->number));
    }
    dxf_end(out);
    return out;
}

// An optional number: empty when absent or unknown (negative uncertainty).
std::string opt(bool present, double v) { return present ? num(v) : std::string(); }
std::string u95(double v) { return v >= 0 ? num(v) : std::string(); }

} // namespace

std::string to_csv(const PointSet &set, const std::vector<int> &which) { return points_csv(set, which, nullptr); }
std::string to_ply(const PointSet &set, const std::vector<int> &which) { return points_ply(set, which, nullptr); }
std::string to_dxf(const PointSet &set, const std::vector<int> &which) { return points_dxf(set, which, nullptr); }

std::string to_csv(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame) {
    return points_csv(set, which, &frame);
}
std::string to_ply(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame) {
    return points_ply(set, which, &frame);
}
std::string to_dxf(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame) {
    return points_dxf(set, which, &frame);
}

std::string features_to_csv(const std::vector<NamedFeature> &features, const kdx::features::Frame &frame) {
    using kdx::features::Kind;
    std::string out = "# " + frame_line(frame) + "\n" + kFeatureCsvColumns + "\n";
    for (const NamedFeature &nf : features) {
        const kdx::features::Feature f = frame.feature(nf.feature);
        const Judged j = judge(nf);
        const bool dir = has_direction(f.kind), rad = has_radius(f.kind), cone = f.kind == Kind::Cone;
        const bool form = f.kind != Kind::Point;
        std::vector<std::string> cells = {
            csv_cell(nf.name),
            kdx::features::kind_name(f.kind),
            csv_cell(nf.points),
            std::to_string(f.n),
            num(f.point.x()),
            num(f.point.y()),
            num(f.point.z()),
            u95(u95_position(f)),
            opt(dir, f.direction.x()),
            opt(dir, f.direction.y()),
            opt(dir, f.direction.z()),
            dir ? u95(u95_direction_deg(f)) : "",
            opt(rad, f.radius),
            rad ? u95(u95_radius(f)) : "",
            opt(cone, f.half_angle * 180.0 / std::numbers::pi),
            cone ? u95(u95_half_angle_deg(f)) : "",
            opt(form, form_value(f)),
            form ? u95(u95_form(f)) : "",
            csv_cell(j.characteristic),
            opt(!j.characteristic.empty(), j.value),
            j.characteristic.empty() ? "" : u95(j.u95),
            opt(j.toleranced, nf.tolerance ? nf.tolerance->nominal : 0),
            opt(j.toleranced && !(nf.tolerance && nf.tolerance->form), nf.tolerance ? nf.tolerance->lower : 0),
            opt(j.toleranced, nf.tolerance ? nf.tolerance->upper : 0),
            opt(j.toleranced && !j.characteristic.empty(), j.judgement.deviation),
            kdx::features::verdict_text(j),
            csv_cell(j.judgement.why),
        };
        for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
        out += '\n';
    }
    return out;
}

std::string features_to_dxf(const std::vector<NamedFeature> &features, const kdx::features::Frame &frame) {
    std::string out;
    std::vector<kdx::features::Feature> shown;
    std::vector<kdx::features::Outline> outlines;
    for (const NamedFeature &nf : features) {
        std::vector<Vec3d> pts;
        pts.reserve(nf.measured.size());
        for (const auto &p : nf.measured) pts.push_back(frame.point(p));
        shown.push_back(frame.feature(nf.feature));
        outlines.push_back(kdx::features::outline_of(shown.back(), pts));
    }
    // What is left out is said at the top, where every reader takes comments.
    std::vector<std::string> comments{"kordavex features, millimetres, " + frame_line(frame)};
    for (std::size_t i = 0; i < features.size(); ++i)
        if (!outlines[i].drawable) comments.push_back(features[i].name + ": no points, no extent to draw");
    dxf_begin(out, comments, feature_layers());
    for (std::size_t i = 0; i < features.size(); ++i)
        if (outlines[i].drawable) dxf_feature(out, features[i].name, shown[i], outlines[i]);
    dxf_end(out);
    return out;
}

namespace {

// As printf's "%.*f" writes it in the C locale, in any locale.
std::string fixed_places(double v, int places) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places);
    return std::string(buf, r.ptr);
}

} // namespace

std::array<unsigned char, 3> deviation_colour(double d, std::optional<double> tol, double range) {
    if (tol) {
        if (d > *tol) return {220, 30, 30};
        if (d < -*tol) return {30, 60, 220};
        return {40, 180, 60};
    }
    const double s = range > 0 ? std::clamp(d / range, -1.0, 1.0) : 0;
    if (s >= 0) return {static_cast<unsigned char>(40 + 180 * s), static_cast<unsigned char>(180 - 150 * s), 60};
    return {40, static_cast<unsigned char>(180 + 150 * s), static_cast<unsigned char>(60 - 160 * s)};
}

std::string deviations_to_ply(const std::vector<DeviationPoint> &points, std::optional<double> tolerance,
                              double tip_radius) {
    double range = 0;
    for (const DeviationPoint &x : points) range = std::max(range, std::fabs(x.deviation));
    std::string text = "ply\nformat ascii 1.0\ncomment kordavex-inspect: points in the model's frame, mm; tip radius " +
                       fixed_places(tip_radius, 4) + " mm\nelement vertex " + std::to_string(points.size()) +
                       "\nproperty double x\nproperty double y\nproperty double z\nproperty uchar red\n"
                       "property uchar green\nproperty uchar blue\nproperty float deviation\nend_header\n";
    for (const DeviationPoint &x : points) {
        const auto c = deviation_colour(x.deviation, tolerance, range);
        text += fixed_places(x.p.x(), 6) + " " + fixed_places(x.p.y(), 6) + " " + fixed_places(x.p.z(), 6) + " " +
                std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                fixed_places(x.deviation, 6) + "\n";
    }
    return text;
}

std::string write_file(const std::string &path, const std::string &data) {
    std::string error;
    return kdx::replace_file(path, data, false, error) ? std::string() : error;
}

std::string with_extension(const std::string &path, const std::string &ext) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A dot after the first character is an extension the user chose; a
    // leading one only makes the file hidden.
    if (name.empty() || name.find('.', 1) != std::string::npos) return path;
    return path + "." + ext;
}

} // namespace kdx::exports
