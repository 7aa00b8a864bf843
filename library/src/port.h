// The one choke point for card access: a byte in, a byte out.  Every
// driver (emulated card, Linux I/O ports, a test's recording bus) fills
// this table; nothing above it knows which one is in use.
#pragma once

#include <cstdint>

namespace kdx {

struct PortIo {
    const char *name;                                     // driver name, for messages
    uint8_t (*in)(void *ctx, uint16_t port);              // read one byte
    void (*out)(void *ctx, uint16_t port, uint8_t value); // write one byte
    void *ctx;                                            // driver instance
};

inline uint8_t port_in(const PortIo &io, uint16_t port) { return io.in(io.ctx, port); }
inline void port_out(const PortIo &io, uint16_t port, uint8_t value) { io.out(io.ctx, port, value); }

} // namespace kdx
