/*
 * Turns a parameter record into the bases, cord deviations and uncertainty term that the point
 * code works with. find_setup picks the file, load_setup reads it and adds the term, and setup_of
 * does the plain conversion.
 */
#include "setup.h"

#include <cmath>
#include <sys/stat.h>

#include "kdxseam/files.h"

namespace kdx::points {
namespace {

// lstat also finds a dangling link, so a broken kordavex.cfg is reported by load_setup rather than
// passed over.
bool exists(const std::string &p) {
    struct stat s {};
    return ::lstat(p.c_str(), &s) == 0;
}

} // namespace

Setup setup_of(const kdx::ParameterRecord &r) {
    Setup s;
    s.ok = true;
    s.rec = r;
    s.base[0] = Vec3(0, 0, 0);
    s.base[1] = Vec3(r.d12, 0, 0);
    s.base[2] = Vec3(r.p3x, r.p3y, 0);
    // A uniform error of +-1/2 count has the standard deviation of 1/sqrt(12) count.
    for (int c = 0; c < 3; ++c) s.sigma[c] = r.scale[c] / std::sqrt(12.0);
    return s;
}

int32_t point_of(const Setup &s, const CountTriple &counts, Vec3 &out) {
    Vector3 p{};
    const int32_t code = kdx::trilaterate(kdx::geometry_of(s.rec), counts, &p);
    // On failure `out` keeps its old value, so the code must be checked first.
    if (code == 0) out = Vec3(p.v[0], p.v[1], p.v[2]);
    return code;
}

Setup load_setup(const std::string &path) {
    kdx::ParameterRecord r;
    std::string error;
    if (!kdx::load_record(path, true, r, error)) {
        Setup s;
        s.path = path;
        s.why = error;
        return s;
    }
    Setup s = setup_of(r);
    s.path = path;
    s.term = setup_term(path, r);
    return s;
}

Setup find_setup(const std::string &measurement_file, const std::string &explicit_cfg) {
    if (!explicit_cfg.empty()) return load_setup(explicit_cfg);
    const std::string beside = kdx::folder_of(measurement_file) + "/kordavex.cfg";
    // The first file found decides: if it is unreadable, its error is returned and the working
    // folder is not tried.
    if (!measurement_file.empty() && exists(beside)) return load_setup(beside);
    if (exists("kordavex.cfg")) return load_setup("kordavex.cfg");
    Setup s;
    s.path = beside;
    s.why = measurement_file.empty() ? "no kordavex.cfg in the working folder"
                                     : "no kordavex.cfg beside the file or in the working folder";
    return s;
}

} // namespace kdx::points
