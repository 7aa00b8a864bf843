// A file of random bytes, as a user who picks the wrong file would open:
// written fast (xorshift, 1 MiB at a time) so that tests and benchmarks can
// afford hundreds of MiB; and the process's peak memory, to judge what
// reading such a file (or a large measurement file) costs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kdx::test {

inline bool write_random_file(const std::string &path, std::size_t bytes, uint64_t seed = 0x9E3779B97F4A7C15ull) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint64_t> buf(1 << 17);
    bool ok = true;
    for (std::size_t done = 0; done < bytes && ok;) {
        for (uint64_t &w : buf) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            w = seed;
        }
        const std::size_t n = std::min(bytes - done, buf.size() * sizeof(uint64_t));
        ok = std::fwrite(buf.data(), 1, n, f) == n;
        done += n;
    }
    return std::fclose(f) == 0 && ok;
}

// Peak resident memory of this process, kB; -1 when unknown.
inline long peak_rss_kb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// Resets the peak to the present use (Linux 4.0 and later); false when the
// kernel refuses, and then the peak is the process's whole life's.
inline bool reset_peak_rss() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

} // namespace kdx::test
