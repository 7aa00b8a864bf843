// Counts to cord lengths, the base triangle and trilateration over the
// card: the arithmetic and its fault checks are the seam's pure functions,
// shared with every program that computes a point from counts.
#include "geometry.h"

#include "card.h"
#include "kdxseam/trilateration.h"

namespace kdx {
namespace {

inline void throw_if(int32_t code) {
    if (code != 0) [[unlikely]] throw MeasurementFailure(code);
}

int32_t count_now(const LibraryState &st, const PortIo &io, int channel) {
    return read_count(io, channel_base(st.CardAddress.load(std::memory_order_relaxed), channel));
}

} // namespace

void calibrate_encoder(LibraryState &st, const PortIo &io, int32_t channel) {
    if (channel < 1 || channel > 3) return;
    const int32_t count = count_now(st, io, channel);
    throw_if(scale_from_count(st.BarLength, count, st.Scale[channel - 1]));
}

void counts_to_lengths(const LibraryState &st, const CountTriple &counts, Vector3 *out) {
    throw_if(lengths_from_counts(st.Scale, counts, out));
}

void set_base_distances(LibraryState &st, double d12, double d23, double d31) {
    throw_if(base_from_distances(d12, d23, d31, st.Base));
}

void cord_length(LibraryState &st, const PortIo &io, Vector3 *out) {
    CountTriple counts{};
    for (int c = 1; c <= 3; ++c) counts.c[c - 1] = count_now(st, io, c);
    counts_to_lengths(st, counts, out);
    set_base_distances(st, out->v[0], out->v[1], out->v[2]);
}

Geometry geometry_of(const LibraryState &st) {
    Geometry g;
    for (int c = 0; c < 3; ++c) {
        g.scale[c] = st.Scale[c];
        g.top[c] = st.TopCords[c];
    }
    g.base = st.Base;
    return g;
}

void measure(const LibraryState &st, const PortIo &io, Vector3 *point, CountTriple *counts) {
    for (int c = 1; c <= 3; ++c) counts->c[c - 1] = count_now(st, io, c);
    throw_if(trilaterate(geometry_of(st), *counts, point));
}

} // namespace kdx
