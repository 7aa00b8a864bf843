// Plain-text rig scenarios: one step a line, played without a window.
//
//   # comment (also after a step); blank lines are skipped
//   mode zero | mode bar CORD | mode bases | mode probe
//   point X Y Z          probe to (X, Y, Z) mm; needs "mode probe" earlier
//   line X Y Z SPEED     probe along a straight line to (X, Y, Z) at SPEED mm/s
//   circle X Y Z R SPEED [TURNS]
//                        probe round a horizontal circle of radius R about
//                        (X, Y, Z), from (X+R, Y, Z), counter-clockwise
//   helix X Y Z R PITCH SPEED [TURNS]
//                        the same, rising PITCH mm each turn
//   rest MS              hold still for MS milliseconds
//   base CORD X Y Z      where base CORD stands, mm
//   scale CORD|all MM    true mm per count
//   top CORD|all MM      true top cord, mm
//   bar MM               calibration bar length, mm
//   jitter COUNTS        up to +-COUNTS on every reading
//   setup PRESET [SEED]  setup errors: ideal or workshop, seed 0..4294967295
//
// "mode" waits for its motion of about a second, "point" for the probe to
// arrive (kProbeSpeed), a path until its end (the probe first goes to its
// start at kProbeSpeed); settings take effect at once.  Paths also need
// "mode probe" earlier; TURNS defaults to 1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "RigModel.h"

namespace kdx::rig {

struct Step {
    enum class Kind { Mode, Point, Rest, Base, Scale, Top, Bar, Jitter, Setup, Path };
    Kind kind = Kind::Rest;
    int line = 0;       // 1-based line in the file
    Mode mode = Mode::ZeroPosition;
    int cord = 0;       // 1..3, or 0 for "all"
    Vec3 point;         // Point, Base
    double value = 0.0; // Scale, Top, Bar; Path: speed in mm/s
    Path path;          // Path
    int64_t count = 0;  // Rest: ms; Jitter: counts; Setup: seed
    SetupPreset preset = SetupPreset::Ideal; // Setup
    std::string text;   // the line as written, for the log
};

struct ParseResult {
    std::vector<Step> steps;
    std::string error; // "FILE:LINE: expected ..., got '...'", empty when parsed
    bool ok() const { return error.empty(); }
};

ParseResult parse_scenario(std::string_view text, const std::string &file_name);
// Reads and parses a file; an unreadable file is an error naming it.
ParseResult load_scenario(const std::string &path);

// Applies one step to the model; returns the clock time until which the
// step lasts.
int64_t apply_step(const Step &s, RigModel &model, const Clock &clock);

using PositionSink = std::function<void(const std::array<int64_t, 3> &)>;
using Sleeper = std::function<void(int64_t ms)>;

// Plays the steps in order, writing the encoder positions to `sink` every
// `tick_ms` while a step lasts (and once at its end).  Logs each step with
// its start time on `log` when given.
void play(const std::vector<Step> &steps, RigModel &model, const Clock &clock, const PositionSink &sink,
          const Sleeper &sleep, int64_t tick_ms = 10, std::ostream *log = nullptr);

// `kordavex-rig --script FILE [--link PATH]`: plays FILE onto the rig link
// (held exclusively) in real time.  Exit status: 0 played, 1 link trouble,
// 2 unreadable file or parse error.
// `setup` is the preset and seed of --setup/--seed (the file may change them).
// With `counter_tree`, the positions also go to a stand-in counter sysfs tree
// there (CounterTree.h), as `counter_driver` leaves it at boot when given.
struct SetupChoice {
    SetupPreset preset = SetupPreset::Ideal;
    uint32_t seed = 1;
};
int run_script(const std::string &file, const std::string &link_path, std::ostream &out, std::ostream &err,
               const SetupChoice &setup = {}, const std::string &counter_tree = {},
               const std::string &counter_driver = {});

// Command line of kordavex-rig.
struct Options {
    std::string script; // --script FILE
    std::string link;   // --link PATH; empty: the default link path
    std::string grab;   // --grab PNG: save a picture of the window and quit
    std::string counter_tree; // --counter-tree DIR: also write a stand-in counter sysfs tree
    std::string counter_driver; // --counter-driver NAME: that tree as the driver leaves it at boot
    SetupChoice setup;  // --setup PRESET, --seed N
    bool help = false;
    bool version = false; // --version
    bool compact = false; // --compact: one narrow column for a shared screen
    std::string geometry; // --geometry / -geometry: handed to Qt as -geometry
    std::string error;  // what is wrong with the command line
};
Options parse_options(const std::vector<std::string> &args); // args without the program name
extern const char *const kUsage;

} // namespace kdx::rig
