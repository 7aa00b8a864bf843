// Reading Generic Counter sysfs attributes, shared by discovery and the channel.
#include "counter_sysfs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx::counter {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string base_name(const std::string &p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

} // namespace

void say(std::FILE *diag, const std::string &line) {
    if (diag == nullptr) return;
    std::fprintf(diag, "%s%s\n", kPrefix, line.c_str());
    std::fflush(diag);
}

bool is_dir(const std::string &path) {
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

std::string trim_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string read_small_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat sb {};
    std::string out;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        char buf[512];
        const ssize_t n = pread(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string driver_of(const std::string &count_dir) {
    // countY's folder is inside counterX, whose parent is the device the
    // driver is bound to: .../40000000.timer:counter/counter0/count0.
    char real[PATH_MAX];
    if (realpath(count_dir.c_str(), real) == nullptr) return {};
    std::string device = real;
    for (int up = 0; up < 2; ++up) {
        const size_t slash = device.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return {};
        device.resize(slash);
    }
    char target[PATH_MAX];
    const ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return base_name(trim_slashes(std::string(target, static_cast<size_t>(n))));
}

Settings read_settings(const std::string &count_dir) {
    Settings s;
    const std::string enable = read_small_file(count_dir + "/enable");
    s.has_enable = !enable.empty();
    s.enabled = enable != "0";
    s.function = read_small_file(count_dir + "/function");
    s.function_available = read_small_file(count_dir + "/function_available");
    s.ceiling = read_small_file(count_dir + "/ceiling");
    s.count_mode = read_small_file(count_dir + "/count_mode");
    s.count_name = read_small_file(count_dir + "/name");
    s.driver = driver_of(count_dir);
    return s;
}

bool parse_count(const char *buf, size_t n, uint64_t &out) {
    size_t i = 0;
    while (i < n && buf[i] == ' ') ++i;
    const size_t start = i;
    uint64_t v = 0;
    for (; i < n && is_digit(buf[i]); ++i) {
        const auto d = static_cast<uint64_t>(buf[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (i == start) return false;
    if (i < n && buf[i] == '\n') ++i;
    if (i != n) return false;
    out = v;
    return true;
}

bool is_quadrature(const std::string &function) { return function.rfind("quadrature", 0) == 0; }

std::string best_quadrature(const std::string &function_available) {
    std::string best;
    size_t start = 0;
    while (start < function_available.size()) {
        size_t end = function_available.find('\n', start);
        if (end == std::string::npos) end = function_available.size();
        const std::string f = function_available.substr(start, end - start);
        if (f == "quadrature x4" || (best.empty() && is_quadrature(f))) best = f;
        start = end + 1;
    }
    return best;
}

bool can_count_quadrature(const Settings &s) {
    // A driver that lists no functions is given the benefit of the doubt.
    return is_quadrature(s.function) || !best_quadrature(s.function_available).empty() ||
           s.function_available.empty();
}

std::string sixteen_bit_reason(const Settings &s) {
    if (s.driver == "stm32-lptimer-counter" || (s.driver.empty() && s.count_name == "LPTimer Count"))
        return "an STM32 low-power timer (stm32-lptimer-cnt), whose counter is 16 bits wide";
    uint64_t ceiling = 0;
    const bool number = parse_count(s.ceiling.c_str(), s.ceiling.size(), ceiling);
    // A timer's ceiling starts at its counter's largest value: 65535 on
    // every STM32 timer but the 32-bit ones.  (Any other ceiling gets the
    // ceiling's own advice.)
    if (s.driver == "stm32-timer-counter" && number && ceiling == 0xFFFF)
        return "an STM32 timer (stm32-timer-cnt) with a 16-bit counter (its ceiling is " + s.ceiling + ")";
    return {};
}

std::string shown(const std::string &text) {
    std::string s;
    for (char c : text.substr(0, 24)) s += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > 24) s += "...";
    return "'" + s + "'";
}

namespace {

// Quoted for pasting into a shell when it needs it.
std::string sh(const std::string &word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || std::strchr("/._-+:,=@%", c);
    });
    if (plain) return word;
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

std::string tee(const std::string &value, const std::string &file) {
    return "echo " + sh(value) + " | sudo tee " + sh(file);
}

} // namespace kdx::counter
