// The measurement file: one line per measurement, "x y z" or "illegal",
// each ending in CR LF.
#include "mfile.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "geometry.h"

namespace kdx {
namespace {

// Points are hand work that cannot be taken again: each one reaches the
// disk before the measurement returns.  A FIFO or a terminal cannot be
// synced (EINVAL); what reaches it is the reader's.
void sync_file(std::FILE *f) { fdatasync(fileno(f)); }

// The whole line goes to the stream in one write, on to the operating
// system and to the disk before the call returns: neither a crash nor a
// power cut then loses a recorded point, and a program reading the open
// file sees every line.
void append_line(std::FILE *f, const char *line, std::size_t len) {
    std::fwrite(line, 1, len, f);
    std::fflush(f);
    sync_file(f);
}

} // namespace

int32_t create_mfile(LibraryState &st, const char *path) {
    // A file still open would otherwise stay open, unreachable, with its
    // last lines unwritten.
    close_mfile(st);
    if (path == nullptr) return -1;
    // Opening never blocks: a FIFO with no reader fails with ENXIO instead
    // of waiting for one (and freezing the caller's UI); one with a reader
    // is written like a file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    // Writes then block as usual: a slow reader must not lose lines.
    const int flags = fcntl(fd, F_GETFL);
    std::FILE *f = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        return -1;
    }
    st.MeasurementFile = f;
    return 0;
}

void close_mfile(LibraryState &st) {
    if (st.MeasurementFile != nullptr) {
        std::fflush(st.MeasurementFile);
        sync_file(st.MeasurementFile);
        std::fclose(st.MeasurementFile);
    }
    st.MeasurementFile = nullptr;
}

void take_measurement(LibraryState &st, const PortIo &io, Vector3 *point, CountTriple *counts) {
    char line[kPointLineSize];
    std::size_t len = 0;
    try {
        measure(st, io, point, counts);
        // Formatted only after the point is complete: never a partial line.
        len = format_point_line(*point, line);
    } catch (...) {
        std::memcpy(line, kIllegalLine, sizeof kIllegalLine);
        len = sizeof kIllegalLine - 1;
    }
    if (st.MeasurementFile != nullptr) append_line(st.MeasurementFile, line, len);
}

} // namespace kdx
