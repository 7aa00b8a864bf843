#include "paramfile.h"

#include <string>

#include "card.h"
#include "textconv.h"

namespace kdx {

void init_top_cords(LibraryState &st, const PortIo &io, const char *t1, const char *t2, const char *t3) {
    st.TopCords[0] = text_to_double(t1);
    st.TopCords[1] = text_to_double(t2);
    st.TopCords[2] = text_to_double(t3);
    save_parameters(st, io);
}

void save_parameters(const LibraryState &st, const PortIo &io) {
    ParameterRecord r;
    store_base(st.Base, r);
    for (int i = 0; i < 3; ++i) r.t[i] = st.TopCords[i];
    r.card_address = st.CardAddress.load(std::memory_order_relaxed);
    r.bar_length = st.BarLength;
    for (int i = 0; i < 3; ++i) r.scale[i] = st.Scale[i];
    for (int c = 1; c <= 3; ++c) r.count[c - 1] = read_count(io, channel_base(r.card_address, c));

    // Replaced whole, so a crash while saving never leaves a cut file and a
    // failed save leaves the old one.  A save that fails is not reported.
    std::string error;
    (void)replace_file(kParameterFileName, stored_record(r), false, error);
}

int32_t read_parameter(LibraryState &st, const PortIo &io, ParameterBlock *out) {
    // A regular file of the user's own: a FIFO or device of that name must
    // not hang the program, nor a file another user planted feed it.
    std::string stored, error;
    if (!read_regular_file(kParameterFileName, kParameterFileLimit, stored, error)) return -1;

    // A record cut short is refused whole: mixing the file's bytes with old
    // ones inside a field, or presetting counters from bytes the file never
    // held, would be corrupted data.  Bytes after the record are ignored.
    ParameterRecord r;
    if (!decode_stored(stored, r, error)) return -1;

    st.Base = base_of(r);
    for (int i = 0; i < 3; ++i) st.TopCords[i] = r.t[i];
    st.CardAddress.store(r.card_address, std::memory_order_relaxed);
    st.BarLength = r.bar_length;
    for (int i = 0; i < 3; ++i) {
        st.Scale[i] = r.scale[i];
        out->p[i] = r.scale[i];
    }
    // The counts of the moment of saving: with the cords where they stood
    // then, measure gives the point it gave then.
    for (int c = 1; c <= 3; ++c) write_count(io, channel_base(r.card_address, c), r.count[c - 1]);
    for (int i = 0; i < 3; ++i) out->p[3 + i] = r.t[i];
    out->p[6] = r.d12;
    out->p[7] = r.d23;
    out->p[8] = r.d31;
    return 0;
}

} // namespace kdx
