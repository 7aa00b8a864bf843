#include "exporters.h"

#include <cmath>
#include <cstdio>

#include "kdxseam/files.h"
#include "kdxseam/numfmt.h"

namespace kdx::view {
namespace {

std::string num(double v) { return kdx::format_fixed6(v); }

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

} // namespace

std::string to_csv(const PointSet &set, const std::vector<int> &which) {
    std::string out = "number,x_mm,y_mm,z_mm,u95_mm\n";
    for (const Entry *e : points_of(set, which)) {
        out += std::to_string(e->number) + ',' + num(e->p.x) + ',' + num(e->p.y) + ',' + num(e->p.z) + ',';
        if (e->q.known) out += num(e->q.u95);
        out += '\n';
    }
    return out;
}

std::string to_ply(const PointSet &set, const std::vector<int> &which) {
    const auto pts = points_of(set, which);
    std::string out = "ply\nformat ascii 1.0\ncomment kordavex points, millimetres\n";
    out += "element vertex " + std::to_string(pts.size()) + "\n";
    out += "property double x\nproperty double y\nproperty double z\nproperty int number\nend_header\n";
    for (const Entry *e : pts) out += num(e->p.x) + ' ' + num(e->p.y) + ' ' + num(e->p.z) + ' ' + std::to_string(e->number) + '\n';
    return out;
}

std::string to_dxf(const PointSet &set, const std::vector<int> &which) {
    std::string out;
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
    group(out, 70, "2");
    for (const char *layer : {kDxfLayer, kDxfNumberLayer}) {
        group(out, 0, "LAYER");
        group(out, 2, layer);
        group(out, 70, "0");
        group(out, 62, layer == kDxfLayer ? "7" : "3");
        group(out, 6, "CONTINUOUS");
    }
    group(out, 0, "ENDTAB");
    group(out, 0, "ENDSEC");
    group(out, 0, "SECTION");
    group(out, 2, "ENTITIES");
    for (const Entry *e : points_of(set, which)) {
        group(out, 0, "POINT");
        group(out, 8, kDxfLayer);
        group(out, 10, num(e->p.x));
        group(out, 20, num(e->p.y));
        group(out, 30, num(e->p.z));
        // The point's line number beside it, on its own layer: after a gap
        // or in a selection, points are told apart by it as in the table.
        group(out, 0, "TEXT");
        group(out, 8, kDxfNumberLayer);
        group(out, 10, num(e->p.x));
        group(out, 20, num(e->p.y));
        group(out, 30, num(e->p.z));
        group(out, 40, num(kDxfNumberHeight));
        group(out, 1, std::to_string(e->number));
    }
    group(out, 0, "ENDSEC");
    group(out, 0, "EOF");
    return out;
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

} // namespace kdx::view
