// Counter card registers: three 24-bit counts at CardAddress + 4*(c-1) + 1..3
// (high, middle, low byte) and two control ports at +20 and +28.
#pragma once

#include "kordavex.h"
#include "port.h"
#include "state.h"

namespace kdx {

constexpr uint16_t kControlA = 0x14; // offset of the first control port
constexpr uint16_t kControlB = 0x1C; // offset of the second control port
constexpr int32_t kCountMask = 0xFFFFFF;

// Port number of `offset` relative to the card: low 16 bits of the sum.
uint16_t card_port(int32_t card_address, uint32_t offset);
// First port of channel 1..3.
uint16_t channel_base(int32_t card_address, int channel);

// Reads base+1, base+2, base+3 back to back; no latch.
int32_t read_count(const PortIo &io, uint16_t base);
// Writes the low byte to base+3, then base+2, then the high byte to base+1.
void write_count(const PortIo &io, uint16_t base, int32_t value);

void read_encoders(const LibraryState &st, const PortIo &io, CountTriple *out);
void reset_encoders(const LibraryState &st, const PortIo &io);
void configure_encoders(LibraryState &st, const PortIo &io, const char *address,
                        const char *bar_length);

} // namespace kdx
