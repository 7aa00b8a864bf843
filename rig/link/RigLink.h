// Writer side of the rig link: moves the emulated card's encoders.
#pragma once

#include <cstdint>
#include <string>

namespace kdx {

class RigLink {
public:
    enum class Status { Ok, OpenFailed, InUse };

    RigLink() = default;
    ~RigLink();
    RigLink(const RigLink &) = delete;
    RigLink &operator=(const RigLink &) = delete;

    // Opens (creating with mode 0600 if missing) the link file at `path`,
    // or at the default path when empty.  With `exclusive`, a second writer
    // holding the link gets InUse instead of fighting over it.
    Status open(const std::string &path = {}, bool exclusive = false);
    void close();
    bool is_open() const { return map_ != nullptr; }
    const std::string &path() const { return path_; }
    // errno text of the last failed open.
    const std::string &error() const { return error_; }

    // Encoder c (1..3) position in counts; one aligned 8-byte atomic store.
    void set_position(int channel, int64_t counts);
    int64_t position(int channel) const;
    void set_positions(int64_t c1, int64_t c2, int64_t c3);

private:
    std::string path_;
    std::string error_;
    unsigned char *map_ = nullptr; // 64-byte shared read-write mapping
    int fd_ = -1;                  // kept open while an exclusive lock is held
};

} // namespace kdx
