// The setup the points were measured with, from kordavex.cfg, decoded by
// the library's own record code.  Read only: the card is never touched.
#pragma once

#include <string>

#include "mline.h"
#include "paramfile.h"

namespace kdx::view {

struct Setup {
    bool ok = false;
    std::string path; // the file that was read, or looked for
    std::string why;  // when !ok: why there are no bases and uncertainties
    kdx::ParameterRecord rec;
    Vec3 base[3];        // bases 1..3 in the measuring frame, mm
    double sigma[3] = {}; // standard deviation of each cord length, mm
};

// Reads and checks one file.
Setup load_setup(const std::string &path);

// With `explicit_cfg` that file alone; otherwise kordavex.cfg in the
// measurement file's folder, then in the working folder.
Setup find_setup(const std::string &measurement_file, const std::string &explicit_cfg);

} // namespace kdx::view
