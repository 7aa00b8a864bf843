// Which measurement file a running program has open for writing, found
// through /proc/PID/fd.  Only a process of the same user is looked at.
#pragma once

#include <string>
#include <sys/types.h>

namespace kdx::points {

struct WrittenFile {
    bool process_alive = false;
    std::string path;  // empty when the process has no such file open
    std::string error; // why the process cannot be looked at
};

// `proc_root` is "/proc" except in tests.  Among the regular files the
// process has open for writing, the parameter file and its temporaries are
// skipped, as is anything whose first bytes cannot begin a measurement
// line; of the rest, the one opened last (highest descriptor) wins.
WrittenFile find_written_file(pid_t pid, const std::string &proc_root = "/proc");

} // namespace kdx::points
