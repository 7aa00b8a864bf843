// Placeholders until geometry, the measurement file and the parameter file land.
#include "geometry.h"
#include "mfile.h"
#include "paramfile.h"

namespace kdx {
void calibrate_encoder(LibraryState &, const PortIo &, int32_t) {}
void counts_to_lengths(const LibraryState &, const CountTriple &, Vector3 *) {}
void set_base_distances(LibraryState &, double, double, double) {}
void cord_length(LibraryState &, const PortIo &, Vector3 *) {}
void measure(const LibraryState &, const PortIo &, Vector3 *, CountTriple *) {}
int32_t create_mfile(LibraryState &, const char *) { return -1; }
void close_mfile(LibraryState &) {}
void take_measurement(LibraryState &, const PortIo &, Vector3 *, CountTriple *) {}
void init_top_cords(LibraryState &, const PortIo &, const char *, const char *, const char *) {}
void save_parameters(const LibraryState &, const PortIo &) {}
int32_t read_parameter(LibraryState &, const PortIo &, ParameterBlock *) { return -1; }
} // namespace kdx
