// The measurement file: one text line per measurement.  The line format is
// the seam's (kdxseam/mline.h), shared with the programs that read it.
#pragma once

#include "kdxseam/mline.h"
#include "kordavex.h"
#include "port.h"
#include "state.h"

namespace kdx {

int32_t create_mfile(LibraryState &st, const char *path);
void close_mfile(LibraryState &st);
void take_measurement(LibraryState &st, const PortIo &io, Vector3 *point, CountTriple *counts);

} // namespace kdx
