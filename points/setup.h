// The setup the points were measured with, from kordavex.cfg, read and
// checked by the seam's record code (the same rule as the calibration's).
// Read only: the card is never touched.
#pragma once

#include <string>

#include "kdxseam/record.h"
#include "mline.h"
#include "setupcov.h"

namespace kdx::points {

struct Setup {
    bool ok = false;
    std::string path; // the file that was read, or looked for
    std::string why;  // when !ok: why there are no bases and uncertainties
    kdx::ParameterRecord rec;
    Vec3 base[3] = {Vec3::Zero(), Vec3::Zero(), Vec3::Zero()}; // bases 1..3 in the measuring frame, mm
    double sigma[3] = {}; // standard deviation of each cord length, mm
    // The parameters' own uncertainty, shared by every point (setupcov.h):
    // from the calibration file beside the record when it applies, else
    // from the setup's tolerances.  Not known for setup_of(): a setup given
    // as exact.
    SetupTerm term;
};

// The setup of a record that passes kdx::setup_problem (not checked here),
// its parameters taken as exact.
Setup setup_of(const kdx::ParameterRecord &r);

// The point the library's measure gives for `counts` under this setup (the
// same trilateration): 0, or the library's failure code (9 or 10).
int32_t point_of(const Setup &s, const CountTriple &counts, Vec3 &out);

// Reads and checks one file, with its parameters' uncertainty.
Setup load_setup(const std::string &path);

// With `explicit_cfg` that file alone; otherwise kordavex.cfg in the
// measurement file's folder, then in the working folder.
Setup find_setup(const std::string &measurement_file, const std::string &explicit_cfg);

} // namespace kdx::points
