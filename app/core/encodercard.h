// The library's eleven functions, bound at start-up.
#pragma once

#include <string>
#include <vector>

#include "kordavex.h"

struct EncoderCard {
    void (*read_encoders_)(CountTriple *out) = nullptr;
    void (*configure_encoders)(const char *address, const char *bar_length) = nullptr;
    void (*reset_encoders_)() = nullptr;
    void (*calibrate_encoder)(int32_t channel) = nullptr;       // may throw MeasurementFailure
    void (*cord_length)(Vector3 *out) = nullptr;                // may throw MeasurementFailure
    void (*measure)(Vector3 *point, CountTriple *counts) = nullptr; // may throw MeasurementFailure
    void (*init_top_cords)(const char *t1, const char *t2, const char *t3) = nullptr;
    int32_t (*read_parameter)(ParameterBlock *out) = nullptr;
    int32_t (*create_mfile)(const char *path) = nullptr;
    void (*close_mfile)() = nullptr;
    void (*take_measurement)(Vector3 *point, CountTriple *counts) = nullptr;
};

namespace kdx {

// The library's SONAME (libkordavex.so.<major>): the runtime name, present
// without the development link.
extern const char *const kLibraryName;

// Outcome of binding: on success `path` names the file that was loaded;
// otherwise `error` says what is missing and where it was looked for.
struct BindResult {
    bool ok = false;
    std::string path;
    std::string error;
};

// The running program's own file, from /proc/self/exe (not the working
// directory); empty when it cannot be read.
std::string program_path();

// Where the library is looked for relative to `program`: its own directory
// (the build tree), then the installed library directory (for example
// ../lib/x86_64-linux-gnu), then ../lib.
std::vector<std::string> library_candidates(const std::string &program);

// Empty when `path` may be loaded; otherwise why not.  The file (after
// symbolic links) must be a regular file, and it and every folder above it
// owned by root or this user and writable by nobody else; above the
// library's own folder a sticky folder such as /tmp is accepted, since
// nobody else can replace what is in it.
std::string unsafe_library_reason(const std::string &path);

// Loads the first candidate that exists and loads, then (with
// `try_system_path`) the SONAME through the system's library path, and
// binds all eleven names into `card`.  A candidate that exists but is not
// safe to load (see above) ends the search with that reason.  The library
// stays loaded for the life of the process.  `card` is left untouched
// unless every name binds.
BindResult bind_encoder_card(EncoderCard &card, const std::vector<std::string> &candidates,
                             bool try_system_path = true);

// The program's own search: beside /proc/self/exe, then the system path.
BindResult bind_encoder_card(EncoderCard &card);

} // namespace kdx
