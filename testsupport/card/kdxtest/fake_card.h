// The fake counter card: 64 Ki byte registers the test sets, and the log
// of every access.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kordavex.h"
#include "kdxtest/scratch.h"
#include "port.h"
#include "state.h"

namespace kdx::test {

struct Access {
    char kind; // 'i' for a read, 'o' for a write
    uint16_t port;
    uint8_t value;
    bool operator==(const Access &) const = default;
};

class RecordingBus {
public:
    RecordingBus() { regs.fill(0); }
    std::array<uint8_t, 65536> regs; // what a read of each port returns
    std::vector<Access> log;

    PortIo io() {
        return PortIo{"recording",
                      [](void *ctx, uint16_t port) {
                          auto *bus = static_cast<RecordingBus *>(ctx);
                          const uint8_t v = bus->regs[port];
                          bus->log.push_back({'i', port, v});
                          return v;
                      },
                      [](void *ctx, uint16_t port, uint8_t v) {
                          auto *bus = static_cast<RecordingBus *>(ctx);
                          bus->regs[port] = v;
                          bus->log.push_back({'o', port, v});
                      },
                      this};
    }

    // Sets a channel's three count registers at card address `addr`.
    void set_count(int32_t addr, int channel, uint32_t count) {
        const uint16_t base = static_cast<uint16_t>(addr + 4 * (channel - 1));
        regs[static_cast<uint16_t>(base + 1)] = static_cast<uint8_t>(count >> 16);
        regs[static_cast<uint16_t>(base + 2)] = static_cast<uint8_t>(count >> 8);
        regs[static_cast<uint16_t>(base + 3)] = static_cast<uint8_t>(count);
    }
    // All three channels.
    void set_counts(int32_t addr, const CountTriple &counts) {
        for (int c = 1; c <= 3; ++c) set_count(addr, c, static_cast<uint32_t>(counts.c[c - 1]));
    }

    std::vector<Access> writes() const {
        std::vector<Access> w;
        for (const auto &a : log)
            if (a.kind == 'o') w.push_back(a);
        return w;
    }
};

// A library state over a fake card, in a working folder of its own.
struct LibraryOnFakeCard {
    ScratchDir scratch;
    RecordingBus bus;
    PortIo io = bus.io();
    LibraryState st;
    Vector3 point{};
    CountTriple counts{};
};

} // namespace kdx::test
