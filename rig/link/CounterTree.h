// A stand-in for the kernel's counter sysfs tree, written by the rig so that
// the library's kernel-counter card (KORDAVEX_CARD=counter) runs without
// hardware:
//
//   DIR/counter0/name                       "kordavex-rig"
//   DIR/counter0/countY/{count,enable,function,ceiling,name}   Y = 0, 1, 2
//
// Each count behaves like a 24-bit quadrature counter: ceiling 16777215, the
// encoder position modulo 2^24.  `count` is rewritten in place with one
// 9-byte pwrite of eight zero-padded digits and a newline: the file never
// becomes empty or shorter, so a reader that preads it while it changes never
// sees a cut number.  (Linux does not promise that a read racing a write sees
// all nine bytes from one write, but the copy takes nanoseconds against the
// rig's writes every few milliseconds.)
#pragma once

#include <cstdint>
#include <string>

namespace kdx {

class CounterTree {
public:
    CounterTree() = default;
    ~CounterTree();
    CounterTree(const CounterTree &) = delete;
    CounterTree &operator=(const CounterTree &) = delete;

    // Creates DIR (mode 0700) if it is missing and the tree inside it, or
    // takes over a tree left by an earlier run.  Refuses symbolic links and
    // anything not owned by this user; false with error() then.
    bool open(const std::string &dir);
    void close();
    bool is_open() const { return fd_[0] >= 0; }
    const std::string &error() const { return error_; }
    // DIR/counter0, the value for KORDAVEX_COUNTER.
    std::string device_path() const { return dir_ + "/counter0"; }

    // Encoder c (1..3) position in counts.
    void set_position(int channel, int64_t counts);
    void set_positions(int64_t c1, int64_t c2, int64_t c3);

    static constexpr uint32_t kCeiling = 0xFFFFFF;

private:
    std::string dir_;
    std::string error_;
    int fd_[3] = {-1, -1, -1}; // the three count files
};

} // namespace kdx
