// The one command-line reader of the kordavex programs.
//
// Every option has a long name and is taken with two dashes or one
// (--geometry, -geometry: the X11 and Qt habit the programs share), its
// value as the next argument or after '='.  Names must be given whole: a
// measuring program must not guess that --writ meant --write.  "--" ends the
// options; a lone "-" is an operand.  An unknown option is an error that the
// programs report with exit status 2.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kdx::cli {

struct Option {
    std::string_view name;  // without dashes, e.g. "cfg"
    bool takes_value = false;
    // Called with the value (empty for a flag) and the spelling used on the
    // command line (e.g. "-geometry"); returns an error text, or "" when
    // the value is good.
    std::function<std::string(const std::string &value, const std::string &spelled)> take;
    char short_name = 0;    // also -c, e.g. 'h' for -h; never bundled
};

struct Parsed {
    std::vector<std::string> operands; // the arguments that are not options, in order
    std::string error;                 // the first problem; empty when all is well
};

// `args` without the program name.  Stops at the first error.
Parsed parse(const std::vector<std::string> &args, const std::vector<Option> &options);

// Convenience for the table: a flag that sets a bool, and an option whose
// value goes to a string (an empty value is an error).
Option flag(std::string_view name, bool &target, char short_name = 0);
Option text(std::string_view name, std::string &target);

} // namespace kdx::cli
