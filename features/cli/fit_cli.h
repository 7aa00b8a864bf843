// kordavex-fit: one feature fitted to the points of a measurement file.
// The whole program but main(), so that the tests run it in process.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace kdx::fitcli {

// Exit status: 0 fitted, 1 the input does not give a feature (file, points,
// setup), 2 a wrong command line.  `args` without the program's name;
// `in` stands for standard input.
int run(const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err,
        const char *version = "");

extern const char *const kUsage;

} // namespace kdx::fitcli
