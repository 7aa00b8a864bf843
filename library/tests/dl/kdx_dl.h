// The built libkordavex.so, loaded with dlopen as the operator program loads
// it.  One load per process: each process gets its own temporary working
// directory and rig link (KORDAVEX_RIG), set before the load.  A process
// started by another test with KDX_DL_DIR set works in that test's directory
// and rig link instead, as a later start of the program on the same PC.
#pragma once

#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "RigLink.h"
#include "kordavex.h"

namespace kdx::test {

struct Kordavex {
    void (*read_encoders_)(CountTriple *);
    void (*configure_encoders)(const char *, const char *);
    void (*reset_encoders_)();
    void (*calibrate_encoder)(int32_t);
    void (*cord_length)(Vector3 *);
    void (*measure)(Vector3 *, CountTriple *);
    void (*init_top_cords)(const char *, const char *, const char *);
    int32_t (*read_parameter)(ParameterBlock *);
    int32_t (*create_mfile)(const char *);
    void (*close_mfile)();
    void (*take_measurement)(Vector3 *, CountTriple *);

    std::filesystem::path dir;  // this process's working directory
    std::string link_path;      // this process's rig link
    RigLink link;               // moves the emulated encoders

    CountTriple read() {
        CountTriple c{};
        read_encoders_(&c);
        return c;
    }

    static Kordavex &get() {
        static Kordavex k;
        return k;
    }

private:
    template <typename F> void bind(void *h, F &fn, const char *name) {
        fn = reinterpret_cast<F>(dlsym(h, name));
        if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }

    // A directory of our own is removed at exit; a shared one is the
    // parent's to remove.
    bool own_dir = false;

public:
    ~Kordavex() {
        if (!own_dir) return;
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
        std::filesystem::remove_all(dir, ec);
    }

private:
    Kordavex() {
        if (const char *shared = std::getenv("KDX_DL_DIR"); shared != nullptr && *shared != '\0') {
            dir = shared;
        } else {
            own_dir = true;
            dir = std::filesystem::temp_directory_path() / ("kdx-dl-" + std::to_string(getpid()));
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
        }
        std::filesystem::current_path(dir);
        link_path = (dir / "rig-link").string();
        setenv("KORDAVEX_RIG", link_path.c_str(), 1);
        unsetenv("KORDAVEX_CARD");
        if (link.open(link_path) != RigLink::Status::Ok) throw std::runtime_error("cannot open rig link");
        void *h = dlopen(KDX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) throw std::runtime_error(dlerror());
        bind(h, read_encoders_, "read_encoders_");
        bind(h, configure_encoders, "configure_encoders");
        bind(h, reset_encoders_, "reset_encoders_");
        bind(h, calibrate_encoder, "calibrate_encoder");
        bind(h, cord_length, "cord_length");
        bind(h, measure, "measure");
        bind(h, init_top_cords, "init_top_cords");
        bind(h, read_parameter, "read_parameter");
        bind(h, create_mfile, "create_mfile");
        bind(h, close_mfile, "close_mfile");
        bind(h, take_measurement, "take_measurement");
    }
};

} // namespace kdx::test
