// The measurement file: one text line per measurement.
#pragma once

#include <cstddef>

#include "kordavex.h"
#include "numfmt.h"
#include "port.h"
#include "state.h"

namespace kdx {

int32_t create_mfile(LibraryState &st, const char *path);
void close_mfile(LibraryState &st);
void take_measurement(LibraryState &st, const PortIo &io, Vector3 *point, CountTriple *counts);

// "x y z" with six decimals each, then CR LF and a terminating zero.
constexpr std::size_t kPointLineSize = 3 * kFixed6Size + 2;
// Returns the length without the zero.
std::size_t format_point_line(const Vector3 &p, char *out);

} // namespace kdx
