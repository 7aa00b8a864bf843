#include "encodercard.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx {

namespace {

std::string parent_dir(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string dl_error() {
    const char *e = dlerror();
    return e != nullptr ? e : "unknown error";
}

template <typename F> bool bind_one(void *handle, const char *name, F &fn, std::vector<std::string> &missing) {
    dlerror();
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        missing.emplace_back(name);
        return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
}

} // namespace

std::string program_path() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> library_candidates(const std::string &program) {
    if (program.empty()) return {};
    const std::string dir = parent_dir(program);
    return {dir + "/" + kLibraryName, dir + "/../lib/" + kLibraryName};
}

BindResult bind_encoder_card(EncoderCard &card, const std::vector<std::string> &candidates, bool try_system_path) {
    BindResult r;
    std::string looked; // one line per place, for the message
    void *handle = nullptr;

    for (const auto &path : candidates) {
        struct stat sb {};
        if (stat(path.c_str(), &sb) != 0) {
            looked += "  " + path + ": " + std::strerror(errno) + "\n";
            continue;
        }
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            r.path = path;
            break;
        }
        looked += "  " + path + ": " + dl_error() + "\n";
    }
    if (handle == nullptr && try_system_path) {
        handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            r.path = kLibraryName;
            // Name the file the system path led to.
            struct link_map *lm = nullptr;
            if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr &&
                lm->l_name[0] != '\0')
                r.path = lm->l_name;
        } else {
            looked += std::string("  the system library path: ") + dl_error() + "\n";
        }
    }
    if (handle == nullptr) {
        r.error = std::string("The measurement library ") + kLibraryName + " was not found or could not be loaded.\nLooked in:\n" + looked;
        return r;
    }

    EncoderCard c;
    std::vector<std::string> missing;
    bind_one(handle, "read_encoders_", c.read_encoders_, missing);
    bind_one(handle, "configure_encoders", c.configure_encoders, missing);
    bind_one(handle, "reset_encoders_", c.reset_encoders_, missing);
    bind_one(handle, "calibrate_encoder", c.calibrate_encoder, missing);
    bind_one(handle, "cord_length", c.cord_length, missing);
    bind_one(handle, "measure", c.measure, missing);
    bind_one(handle, "init_top_cords", c.init_top_cords, missing);
    bind_one(handle, "read_parameter", c.read_parameter, missing);
    bind_one(handle, "create_mfile", c.create_mfile, missing);
    bind_one(handle, "close_mfile", c.close_mfile, missing);
    bind_one(handle, "take_measurement", c.take_measurement, missing);
    if (!missing.empty()) {
        std::string names;
        for (const auto &m : missing) names += (names.empty() ? "" : ", ") + m;
        r.error = "The measurement library " + r.path + " lacks " +
                  (missing.size() == 1 ? "the function " : "the functions ") + names + ".";
        // Keep it loaded: unloading a library whose constructors ran buys
        // nothing when the program is about to exit.
        return r;
    }
    card = c;
    r.ok = true;
    return r;
}

BindResult bind_encoder_card(EncoderCard &card) {
    return bind_encoder_card(card, library_candidates(program_path()), true);
}

} // namespace kdx
