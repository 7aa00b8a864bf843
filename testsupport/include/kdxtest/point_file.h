// Measurement files as the library writes them ("x y z" with six decimals
// and CR LF, "illegal" for a point that could not be measured), for tests
// and benchmarks that need one.
#pragma once

#include <random>
#include <string>

#include "kdxseam/numfmt.h"

namespace kdx::test {

inline std::string measurement_line(double x, double y, double z) {
    return kdx::format_fixed6(x) + ' ' + kdx::format_fixed6(y) + ' ' + kdx::format_fixed6(z) + "\r\n";
}

// `n` lines of points spread over the working volume; every
// `illegal_every`-th line (0: none) is "illegal".
inline std::string random_points_file(int n, int illegal_every = 0, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> x(250, 1750), y(-172, 1327), z(200, 1200);
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (illegal_every > 0 && i % illegal_every == illegal_every - 1) {
            s += "illegal\r\n";
            continue;
        }
        const double px = x(rng), py = y(rng), pz = z(rng);
        s += measurement_line(px, py, pz);
    }
    return s;
}

} // namespace kdx::test
