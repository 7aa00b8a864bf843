// The parameter file "kordavex.cfg" over the module state and the card.
// The record itself (fields, bytes, stored form) is the seam's.
#pragma once

#include "kdxseam/files.h"
#include "kdxseam/record.h"
#include "kordavex.h"
#include "port.h"
#include "state.h"

namespace kdx {

void init_top_cords(LibraryState &st, const PortIo &io, const char *t1, const char *t2, const char *t3);
void save_parameters(const LibraryState &st, const PortIo &io);
int32_t read_parameter(LibraryState &st, const PortIo &io, ParameterBlock *out);

} // namespace kdx
