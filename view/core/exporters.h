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

// The layer of the DXF's POINT entities, and that of their numbers (each
// point's line in the measurement file, as a TEXT entity at the point).
constexpr const char *kDxfLayer = "KORDAVEX_POINTS";
constexpr const char *kDxfNumberLayer = "KORDAVEX_NUMBERS";
constexpr double kDxfNumberHeight = 5.0; // mm

// Replaces `path` whole (kdx::replace_file): a failed export never leaves a
// cut file, and an export written over keeps its mode.  Returns an empty
// string or the error, which names `path`.
std::string write_file(const std::string &path, const std::string &data);

// `path` with ".ext" added when its file name has no extension of its own.
std::string with_extension(const std::string &path, const std::string &ext);

} // namespace kdx::view
