// A file of random bytes, as a user who picks the wrong file would open:
// written fast (xorshift, 1 MiB at a time) so that tests and benchmarks can
// afford hundreds of MiB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kdx::view::test {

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

} // namespace kdx::view::test
