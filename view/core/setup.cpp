#include "setup.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx::view {
namespace {

std::string folder_of(const std::string &file) {
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

bool exists(const std::string &p) {
    struct stat s {};
    return ::lstat(p.c_str(), &s) == 0;
}

} // namespace

Setup load_setup(const std::string &path) {
    Setup s;
    s.path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        s.why = path + ": " + std::strerror(errno);
        return s;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        s.why = path + " is not a regular file";
        return s;
    }
    uint8_t stored[2 * kdx::kRecordSize];
    std::size_t got = 0;
    while (got < sizeof stored) {
        const ssize_t r = ::read(fd, stored + got, sizeof stored - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    kdx::RecordBytes bytes{};
    const std::size_t n = kdx::decode_record(stored, got, bytes);
    if (n < kdx::kRecordSize) {
        s.why = path + " is cut short (" + std::to_string(n) + " of " + std::to_string(kdx::kRecordSize) +
                " bytes of the setup)";
        return s;
    }
    s.rec = kdx::unpack_record(bytes);
    const auto &r = s.rec;
    if (!(std::isfinite(r.d12) && r.d12 > 0 && std::isfinite(r.p3x) && std::isfinite(r.p3y) && r.p3y > 0)) {
        s.why = path + " holds no base triangle (the base distances were not taken before it was saved)";
        return s;
    }
    for (int c = 0; c < 3; ++c) {
        if (!(std::isfinite(r.scale[c]) && r.scale[c] != 0)) {
            s.why = path + " holds no calibration for cord " + std::to_string(c + 1);
            return s;
        }
        if (!std::isfinite(r.t[c])) {
            s.why = path + " holds no valid top cord " + std::to_string(c + 1);
            return s;
        }
        // A uniform error of +-1/2 count has the standard deviation of 1/sqrt(12) count.
        s.sigma[c] = std::fabs(r.scale[c]) / std::sqrt(12.0);
    }
    s.base[0] = {0, 0, 0};
    s.base[1] = {r.d12, 0, 0};
    s.base[2] = {r.p3x, r.p3y, 0};
    s.ok = true;
    return s;
}

Setup find_setup(const std::string &measurement_file, const std::string &explicit_cfg) {
    if (!explicit_cfg.empty()) return load_setup(explicit_cfg);
    const std::string beside = folder_of(measurement_file) + "/kordavex.cfg";
    if (!measurement_file.empty() && exists(beside)) return load_setup(beside);
    if (exists("kordavex.cfg")) return load_setup("kordavex.cfg");
    Setup s;
    s.path = beside;
    s.why = measurement_file.empty() ? "no kordavex.cfg in the working folder"
                                     : "no kordavex.cfg beside the file or in the working folder";
    return s;
}

} // namespace kdx::view
