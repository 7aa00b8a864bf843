// Command line of kordavex-view; parsed before any window system is touched,
// so --help and --version work without a display.
#pragma once

#include <string>
#include <vector>

namespace kdx::view {

struct Options {
    std::string file;     // measurement file to open
    std::string cfg;      // --cfg PATH
    long follow_pid = 0;  // --follow-pid PID
    std::string calibrate_plan; // --calibrate-plan FILE
    double bar = 0;             // --bar MM; 0: the setup's
    double bar_u = 0;           // --bar-u MM (k = 2); 0: the bar taken as exact
    bool has_geometry = false;
    int width = 0, height = 0, x = 0, y = 0; // --geometry WxH+X+Y
    bool help = false, version = false;
    std::string error;
};

Options parse_options(const std::vector<std::string> &args);

extern const char *const kUsage;

} // namespace kdx::view
