// The rig link: a 64-byte shared file through which a rig (simulator, test,
// script) moves the emulated card's encoders.
//
//   offset  size  content
//        0     8  ASCII magic "KDXRIG01"
//        8     8  encoder 1 position in counts, signed 64-bit little-endian
//       16     8  encoder 2 position
//       24     8  encoder 3 position
//       32    32  reserved, zero
//
// Writers store each position with one aligned 8-byte atomic store and never
// replace the file, so a reader's shared read-only mapping stays valid.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kdx::riglink {

constexpr char kMagic[8] = {'K', 'D', 'X', 'R', 'I', 'G', '0', '1'};
constexpr std::size_t kSize = 64;
constexpr std::size_t kPositionOffset = 8; // encoder c at 8 * c

// KORDAVEX_RIG, else $XDG_RUNTIME_DIR/kordavex-rig, else /tmp/kordavex-rig-<uid>.
inline std::string default_path() {
    if (const char *p = std::getenv("KORDAVEX_RIG"); p != nullptr && *p != '\0') return p;
    if (const char *x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0')
        return std::string(x) + "/kordavex-rig";
    return "/tmp/kordavex-rig-" + std::to_string(static_cast<unsigned long>(getuid()));
}

} // namespace kdx::riglink
