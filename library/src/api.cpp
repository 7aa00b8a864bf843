// The eleven exports over the one module state and the driver chosen at load.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "card.h"
#include "counter.h"
#include "drivers.h"
#include "geometry.h"
#include "kordavex.h"
#include "mfile.h"
#include "paramfile.h"
#include "riglink_format.h"

namespace {

struct Module {
    kdx::LibraryState state;
    std::unique_ptr<kdx::RigLinkReader> rig;     // emulated card's encoders
    std::unique_ptr<kdx::EmulatedCard> emulated; // when KORDAVEX_CARD is unset or "emulated"
    std::unique_ptr<kdx::IoPortCard> ioports;    // when KORDAVEX_CARD is "ioports"
    std::unique_ptr<kdx::CounterCard> counter;   // when KORDAVEX_CARD is "counter"
    kdx::PortIo io{};

    Module() {
        const kdx::DriverKind kind = kdx::choose_driver(std::getenv("KORDAVEX_CARD"), stderr);
        if (kind == kdx::DriverKind::IoPorts) {
            ioports = std::make_unique<kdx::IoPortCard>(kdx::real_sys_ports(), stderr);
            io = ioports->port_io();
        } else if (kind == kdx::DriverKind::Counter) {
            counter = kdx::make_counter_card(std::getenv("KORDAVEX_COUNTER"), kdx::kCounterDevicesDir, stderr);
            io = counter->port_io();
        } else {
            rig = std::make_unique<kdx::RigLinkReader>(kdx::riglink::default_path());
            emulated = std::make_unique<kdx::EmulatedCard>(*rig);
            io = emulated->port_io();
        }
    }
    // A measurement file still open when the library is unloaded is
    // flushed and closed.
    ~Module() { kdx::close_mfile(state); }
};

Module &module() {
    static Module m;
    return m;
}

// Choose the driver at load, not at the first call from whichever thread.
[[maybe_unused]] const bool g_loaded = (module(), true);

} // namespace

extern "C" {

void read_encoders_(CountTriple *out) {
    Module &m = module();
    kdx::read_encoders(m.state, m.io, out);
}

void configure_encoders(const char *address, const char *bar_length) {
    Module &m = module();
    kdx::configure_encoders(m.state, m.io, address, bar_length);
}

void reset_encoders_(void) {
    Module &m = module();
    kdx::reset_encoders(m.state, m.io);
}

void calibrate_encoder(int32_t channel) {
    Module &m = module();
    kdx::calibrate_encoder(m.state, m.io, channel);
}

void cord_length(Vector3 *out) {
    Module &m = module();
    kdx::cord_length(m.state, m.io, out);
}

void measure(Vector3 *point, CountTriple *counts) {
    Module &m = module();
    kdx::measure(m.state, m.io, point, counts);
}

void init_top_cords(const char *t1, const char *t2, const char *t3) {
    Module &m = module();
    kdx::init_top_cords(m.state, m.io, t1, t2, t3);
}

int32_t read_parameter(ParameterBlock *out) {
    Module &m = module();
    return kdx::read_parameter(m.state, m.io, out);
}

int32_t create_mfile(const char *path) { return kdx::create_mfile(module().state, path); }

void close_mfile(void) { kdx::close_mfile(module().state); }

void take_measurement(Vector3 *point, CountTriple *counts) {
    Module &m = module();
    kdx::take_measurement(m.state, m.io, point, counts);
}

} // extern "C"
