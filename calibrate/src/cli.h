// The command line of kordavex-calibrate, callable in-process for tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kdx::cal {

// Exit status: 0 calibrated (and written with --write), 1 the poses or the
// solver give no usable result or writing failed, 2 bad command line or
// input.  Nothing is written unless the status is 0 and --write was given.
int run_cli(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

extern const char *const kCliUsage;

} // namespace kdx::cal
