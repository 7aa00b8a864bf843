// The built libkordavex.so loaded with dlopen, as the operator program loads
// it, on the emulated card, with this process's own rig link and a scratch
// directory for the parameter and measurement files.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "RigLink.h"
#include "encodercard.h"
#include "kordavex.h"

namespace kdx::bench {

// Bound the way the operator program binds it.
struct LoadedLibrary : EncoderCard {

    std::filesystem::path dir;
    RigLink link;

    static LoadedLibrary &get() {
        static LoadedLibrary lib;
        return lib;
    }

    // A complete setup: 10000 counts along the bar for each cord, a base
    // triangle of about 1000 mm, top cords of 800 mm, and the probe at a
    // point above the triangle.
    void set_up_rig() {
        link.set_positions(0, 0, 0);
        configure_encoders("768", "696.73");
        for (int c = 1; c <= 3; ++c) {
            link.set_position(c, 10000);
            calibrate_encoder(c);
            link.set_position(c, 0);
        }
        const int64_t side = std::llround(1000 / 0.069673);
        link.set_positions(side, side, side);
        Vector3 d{};
        cord_length(&d);
        link.set_positions(0, 0, 0);
        init_top_cords("800", "800", "800");
        link.set_positions(3000, 3100, 2900);
    }

    ~LoadedLibrary() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

private:
    LoadedLibrary() {
        char tmpl[] = "/tmp/kdx-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        std::filesystem::current_path(dir);
        const std::string link_path = (dir / "rig-link").string();
        setenv("KORDAVEX_RIG", link_path.c_str(), 1);
        unsetenv("KORDAVEX_CARD");
        if (link.open(link_path) != RigLink::Status::Ok) throw std::runtime_error("cannot open rig link");
        const BindResult bound = bind_encoder_card(*this, {KDX_LIBRARY_PATH}, false);
        if (!bound.ok) throw std::runtime_error(bound.error);
    }
};

} // namespace kdx::bench
