// A stand-in for the kernel's counter sysfs tree, written by the rig so that
// the library's kernel-counter card (KORDAVEX_CARD=counter) runs without
// hardware.
//
// By default (CounterDriver::Ready) it is one 24-bit quadrature counter,
// ready to read:
//
//   DIR/counter0/name                       "kordavex-rig"
//   DIR/counter0/countY/{count,enable,function,ceiling,name}   Y = 0, 1, 2
//
// With a driver it is that driver's tree as it stands after boot: DIR plays
// /sys, so the counts are under DIR/bus/counter/devices/counterN, links into
// DIR/devices/... where the device lives, with the driver's names, signalK/
// folders, function_available, sysfs's file modes, and its state at boot
// (every driver starts disabled; some in a function or with a ceiling the
// card cannot use).  The counts then follow the encoders as that driver's
// counter would: only while enabled and in a quadrature mode, wrapping at
// the ceiling.  write_attribute() takes a setting as the driver does, or
// refuses it with the driver's error.
//
// `count` is rewritten in place with one pwrite of fixed width (zero-padded
// digits and a newline): the file never becomes empty or shorter, so a
// reader that preads it while it changes never sees a cut number.  (Linux
// does not promise that a read racing a write sees all bytes from one write,
// but the copy takes nanoseconds against the rig's writes every few
// milliseconds.)
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kdx {

enum class CounterDriver {
    Ready,      // the rig's own counter, ready to read
    Quad8,      // 104-quad-8: one ISA card, eight counts
    TiEqep,     // ti-eqep: three eQEP units, one count each
    IntelQep,   // intel-qep: three PCI QEP units, one count each
    Stm32Timer, // stm32-timer-cnt: timers TIM2, TIM3 (16-bit), TIM5, TIM23
};
// "104-quad-8", "ti-eqep", "intel-qep", "stm32-timer"; false for others.
bool parse_counter_driver(const std::string &name, CounterDriver &out);
const char *counter_driver_name(CounterDriver d);
extern const char *const kCounterDriverNames; // for usage texts

class CounterTree {
public:
    CounterTree() = default;
    ~CounterTree();
    CounterTree(const CounterTree &) = delete;
    CounterTree &operator=(const CounterTree &) = delete;

    // Creates DIR (mode 0700) if it is missing and the tree inside it, or
    // takes over a tree left by an earlier run (in the driver's boot state
    // again).  Refuses symbolic links and anything not owned by this user;
    // false with error() then.
    bool open(const std::string &dir, CounterDriver driver = CounterDriver::Ready);
    void close();
    bool is_open() const { return !counts_.empty(); }
    const std::string &error() const { return error_; }
    // Ready: DIR/counter0, the value for KORDAVEX_COUNTER.  A driver:
    // DIR/bus/counter/devices/counter0.
    std::string device_path() const;
    // Where the counter devices are listed: DIR for Ready, else
    // DIR/bus/counter/devices (KORDAVEX_COUNTER may name it).
    std::string devices_path() const;
    // The three count folders the encoders move, as the library names them.
    std::vector<std::string> count_paths() const;

    // Encoder c (1..3) position in counts.
    void set_position(int channel, int64_t counts);
    void set_positions(int64_t c1, int64_t c2, int64_t c3);

    // Writes `value` to the count attribute at `path` (as `echo VALUE >
    // PATH` would) if the driver takes it: 0, else the errno the driver
    // gives (EINVAL, ERANGE, EBUSY, EACCES for a read-only or unknown file).
    int write_attribute(const std::string &path, const std::string &value);

    // Runs every `echo VALUE | sudo tee FILE` in `text` (the lines the
    // library offers as fixes), in order, through write_attribute: as an
    // operator pasting them would.  Each command with its result.
    struct Command {
        std::string value, file;
        int result;
    };
    std::vector<Command> run_commands(const std::string &text);

    static constexpr uint32_t kCeiling = 0xFFFFFF;

private:
    struct Count {
        std::string path; // as the library sees it
        std::string real; // the folder itself
        int fd[4] = {-1, -1, -1, -1}; // count, enable, function, ceiling
        uint64_t max_ceiling = 0;     // what the driver takes
        int encoder = 0;              // 1..3, or 0 for a count no encoder drives
        // Where counting was last re-based: the count follows the encoder
        // from there while the settings stay the same.
        bool counting = false;
        int divisor = 1;
        uint64_t ceiling = 0;
        int64_t ref_position = 0;
        uint64_t ref_count = 0;
        uint64_t count = 0;
        // The encoder's position at the last write: a setting changed since
        // then took effect there, not where the encoder has got to since.
        int64_t position = 0;
        bool placed = false;
    };
    bool build(int top);
    void write_count(Count &c, int64_t position);
    // write_attribute under the lock; `count` is the count it names.
    int write_setting(const std::string &path, const std::string &value, Count *&count);

    std::string dir_;
    std::string error_;
    CounterDriver driver_ = CounterDriver::Ready;
    std::vector<Count> counts_;
    std::mutex mu_;
};

} // namespace kdx
