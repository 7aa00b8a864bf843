// Exports of points: CSV, PLY (ASCII) and DXF R12.  Numbers are written
// with six decimals and '.', whatever the locale.
#pragma once

#include <string>
#include <vector>

#include "pointset.h"

namespace kdx::view {

// `which`: indices into set.entries(); gaps ("illegal") are left out.
std::string to_csv(const PointSet &set, const std::vector<int> &which);
std::string to_ply(const PointSet &set, const std::vector<int> &which);
std::string to_dxf(const PointSet &set, const std::vector<int> &which);

// The layer of the DXF's POINT entities.
constexpr const char *kDxfLayer = "KORDAVEX_POINTS";

// Writes beside the target and renames over it, so that a failed export
// never leaves a cut file.  Returns an empty string or the error.
std::string write_file(const std::string &path, const std::string &data);

} // namespace kdx::view
