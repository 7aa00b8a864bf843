#include "exporters.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "numfmt.h"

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
    group(out, 70, "1");
    group(out, 0, "LAYER");
    group(out, 2, kDxfLayer);
    group(out, 70, "0");
    group(out, 62, "7");
    group(out, 6, "CONTINUOUS");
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
    }
    group(out, 0, "ENDSEC");
    group(out, 0, "EOF");
    return out;
}

std::string write_file(const std::string &path, const std::string &data) {
    if (path.empty()) return "no file name";
    // A fresh name each try: never through a file or link already there.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path + ".part" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return tmp + ": " + std::strerror(errno);
    std::size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return path + ": " + std::strerror(err);
    }
    return {};
}

} // namespace kdx::view
