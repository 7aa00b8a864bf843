// Counts to cord lengths, the base triangle and trilateration, over the
// card and the module state.
#pragma once

#include "kdxseam/trilateration.h"
#include "kordavex.h"
#include "port.h"
#include "state.h"

namespace kdx {

void calibrate_encoder(LibraryState &st, const PortIo &io, int32_t channel);
void counts_to_lengths(const LibraryState &st, const CountTriple &counts, Vector3 *out);
void set_base_distances(LibraryState &st, double d12, double d23, double d31);
void cord_length(LibraryState &st, const PortIo &io, Vector3 *out);
// The numbers of the state that a point is computed from.
Geometry geometry_of(const LibraryState &st);
void measure(const LibraryState &st, const PortIo &io, Vector3 *point, CountTriple *counts);

} // namespace kdx
