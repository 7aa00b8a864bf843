#include "card.h"

#include "textconv.h"

namespace kdx {

uint16_t card_port(int32_t card_address, uint32_t offset) {
    // Unsigned sum: an address near INT32_MAX must wrap, not overflow.
    return static_cast<uint16_t>((static_cast<uint32_t>(card_address) + offset) & 0xFFFFu);
}

uint16_t channel_base(int32_t card_address, int channel) {
    return card_port(card_address, 4u * static_cast<uint32_t>(channel - 1));
}

int32_t read_count(const PortIo &io, uint16_t base) {
    const int32_t b1 = port_in(io, static_cast<uint16_t>(base + 1));
    const int32_t b2 = port_in(io, static_cast<uint16_t>(base + 2));
    const int32_t b3 = port_in(io, static_cast<uint16_t>(base + 3));
    return b1 * 65536 + b2 * 256 + b3;
}

void write_count(const PortIo &io, uint16_t base, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    port_out(io, static_cast<uint16_t>(base + 3), static_cast<uint8_t>(v & 0xFF));
    port_out(io, static_cast<uint16_t>(base + 2), static_cast<uint8_t>((v >> 8) & 0xFF));
    port_out(io, static_cast<uint16_t>(base + 1), static_cast<uint8_t>((v >> 16) & 0xFF));
}

void read_encoders(const LibraryState &st, const PortIo &io, CountTriple *out) {
    const int32_t addr = st.CardAddress.load(std::memory_order_relaxed);
    for (int c = 1; c <= 3; ++c) out->c[c - 1] = read_count(io, channel_base(addr, c));
}

void reset_encoders(const LibraryState &st, const PortIo &io) {
    const int32_t addr = st.CardAddress.load(std::memory_order_relaxed);
    for (int c = 1; c <= 3; ++c) write_count(io, channel_base(addr, c), 0);
}

void configure_encoders(LibraryState &st, const PortIo &io, const char *address,
                        const char *bar_length) {
    const double bar = text_to_double(bar_length);
    const int32_t addr = text_to_int(address);
    st.CardAddress.store(addr, std::memory_order_relaxed);
    port_out(io, card_port(addr, kControlA), 0x0E);
    port_out(io, card_port(addr, kControlB), 0x05);
    port_out(io, card_port(addr, kControlA), 0x0F);
    reset_encoders(st, io);
    st.BarLength = bar;
}

} // namespace kdx
