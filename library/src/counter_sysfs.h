// Shared pieces of the kernel-counter backend: reading the Generic Counter
// sysfs attributes, the channel's fault codes, the settings of a count, and
// the one way its messages are written.  Discovery (counter_discover.cpp),
// the channel (counter_channel.cpp) and the advice (counter_advice.cpp) use
// these; nothing here prints except say().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kdx::counter {

// Every line of the backend starts with this, and goes through say().
constexpr const char *kPrefix = "kordavex: ";
void say(std::FILE *diag, const std::string &line);

// What went wrong with a count file, as the channel returns it.
enum class Fault {
    None,
    Missing,      // no such file (err ENOENT)
    NoPermission, // EACCES or EPERM
    NotRegular,   // a FIFO or a folder where the file should be
    CannotOpen,   // any other open error (err)
    CannotRead,   // pread failed (err; ENODEV: the device went away)
    NotANumber,   // read, but not a count (text)
};
struct FaultReport {
    Fault fault = Fault::None;
    int err = 0;
    std::string text; // what was read, for NotANumber
};

// The attributes of a count that decide whether it can stand in for one of
// the card's 24-bit counters.  Empty text: the file is absent.
struct Settings {
    bool has_enable = false;
    bool enabled = false;
    std::string function;
    std::string function_available; // one mode a line
    std::string ceiling;
    std::string count_mode;
    std::string count_name; // countY/name
    std::string driver;     // the kernel driver bound to the device, if known
};

// The driver bound to the device that holds `count_dir` (the name of the
// parent device's driver link, e.g. "ti-eqep-cnt"), or "" when unknown.
std::string driver_of(const std::string &count_dir);
// The attributes of `count_dir` read from their files (function, ceiling ...
// each read whole).
Settings read_settings(const std::string &count_dir);

// A small attribute file read whole, without trailing newline or spaces;
// empty when it is missing or not a regular file (a FIFO would block).
std::string read_small_file(const std::string &path);
// The folder is there (following links, as sysfs's counterN links need).
bool is_dir(const std::string &path);
std::string trim_slashes(std::string p);

// Optional spaces, decimal digits, one optional newline: a count as sysfs
// prints it (or a stand-in pads it).
bool parse_count(const char *buf, size_t n, uint64_t &out);

bool is_quadrature(const std::string &function);
// "quadrature x4" when listed, else the first quadrature mode, else "".
std::string best_quadrature(const std::string &function_available);
// The count can count quadrature, now or once its function is set.
bool can_count_quadrature(const Settings &s);
// The count is a 16-bit STM32 counter, whose driver refuses a ceiling above
// 65535 (a low-power timer, or a timer whose ceiling stands at 65535); ""
// when not, else the reason in words.
std::string sixteen_bit_reason(const Settings &s);

// For messages: printable and short, quoted.
std::string shown(const std::string &text);
// `echo VALUE | sudo tee FILE`, quoted for a shell where needed.
std::string tee(const std::string &value, const std::string &file);

} // namespace kdx::counter
