// The measurement file: one line per measurement, "x y z" or "illegal",
// each ending in CR LF.
#include "mfile.h"

#include <cstring>

#include "geometry.h"
#include "numfmt.h"

namespace kdx {
namespace {

constexpr char kIllegal[] = "illegal\r\n";

// The whole line goes to the stream in one write and on to the operating
// system before the call returns: a crash or power failure then loses no
// recorded point, and a program reading the open file sees every line.
void append_line(std::FILE *f, const char *line, std::size_t len) {
    std::fwrite(line, 1, len, f);
    std::fflush(f);
}

} // namespace

std::size_t format_point_line(const Vector3 &p, char *out) {
    std::size_t n = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out[n++] = ' ';
        n += format_fixed6(p.v[i], out + n);
    }
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}

int32_t create_mfile(LibraryState &st, const char *path) {
    // A file still open would otherwise stay open, unreachable, with its
    // last lines unwritten.
    close_mfile(st);
    if (path == nullptr) return -1;
    std::FILE *f = std::fopen(path, "wbe");
    if (f == nullptr) return -1;
    st.MeasurementFile = f;
    return 0;
}

void close_mfile(LibraryState &st) {
    if (st.MeasurementFile != nullptr) std::fclose(st.MeasurementFile);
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
        std::memcpy(line, kIllegal, sizeof kIllegal);
        len = sizeof kIllegal - 1;
    }
    if (st.MeasurementFile != nullptr) append_line(st.MeasurementFile, line, len);
}

} // namespace kdx
