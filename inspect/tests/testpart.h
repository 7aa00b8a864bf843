// The test part, made with Open CASCADE: a 100 x 60 x 40 mm block with a
// through bore (diameter 20 at x 30, y 30), a boss on top (diameter 16,
// 15 high at x 70, y 30) and a 5 mm chamfer on the vertical edge at
// x 100, y 0; and points on it with known deviations.
#pragma once

#include <Eigen/Core>
#include <string>
#include <vector>

namespace kdx::inspect::test {

constexpr double kBoreX = 30, kBoreY = 30, kBoreR = 10;
constexpr double kBossX = 70, kBossY = 30, kBossR = 8, kBossTop = 55;

// STEP in `unit` ("MM", "INCH", ...), STL (binary) meshed with `deflection`
// mm, IGES; an empty path skips that file.  `nurbs`: every face as a
// B-spline surface (the same shape, free-form).  "" or what failed.
std::string write_test_part(const std::string &step, const std::string &stl, double deflection,
                            const std::string &iges = "", const char *unit = "MM", bool nurbs = false);

// A plate with n x n round holes (4 n^2 + 6 faces) as STEP, for benchmarks.
std::string write_holed_plate(const std::string &step, int n);

struct Sample {
    Eigen::Vector3d nominal;   // on the model's surface
    Eigen::Vector3d normal;    // outward
    double deviation = 0;      // the measured surface's offset along it
    std::string where;         // "top", "bore", ...
    Eigen::Vector3d measured() const { return nominal + deviation * normal; }
};

// About `n` points spread over the part's faces (not on edges); a bump of
// `bump` mm over the top face's region x 5..20, y 5..20 and the bore
// `bore_extra` mm larger in radius.
std::vector<Sample> sample_test_part(int n, double bump = 0.2, double bore_extra = 0.05);

} // namespace kdx::inspect::test
