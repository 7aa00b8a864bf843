// The card register model over Linux kernel counters (the Generic Counter
// sysfs interface, /sys/bus/counter/devices/counterX/countY/...).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "drivers.h"
#include "port.h"

namespace kdx {

// Where the kernel's counter devices appear.
constexpr const char *kCounterDevicesDir = "/sys/bus/counter/devices";

// Three count directories for channels 1..3, or why there are none.
struct CounterChoice {
    std::vector<std::string> counts;  // three directories, or empty
    std::string error;                // one line, when `counts` is empty
    std::vector<std::string> skipped; // counts passed over while looking, each with why
};

// KORDAVEX_COUNTER's value (null or empty: look under `devices_dir`):
//   DEVICE            its count0, count1 and count2
//   FOLDER            a folder of counter devices: look there
//   COUNT:COUNT:COUNT three count directories
// A value that names a folder is taken whole, ':' and all (PCI and STM32
// device paths hold ':').  Looking takes only counts that can count
// quadrature and are wide enough, and lists the others in `skipped`: exactly
// one device with three or more of them gives its first three; otherwise
// three or more devices with one count each give the first three in version
// order (counter2 before counter10).
CounterChoice choose_counts(const char *env, const std::string &devices_dir);

// System calls of the counter source, injectable so that tests can count
// reads and move the clock.
struct CounterSys {
    ssize_t (*pread)(int fd, void *buf, size_t n, off_t offset);
    int64_t (*now_ns)(); // steady clock
};
CounterSys real_counter_sys();

// Encoder positions from three kernel counts: the sysfs channel.  The
// attribute files stay open and are re-read with pread at offset 0, as sysfs
// allows.  A sample is taken when asked for (sample()); position() gives the
// calling thread's last sample, so the three bytes of one channel read on
// one thread come from one sample, as from a latched counter.
//
// A count that cannot be read or gives no number is reported once on `diag`
// and reads as unreadable until it gives a number again; its path is looked
// at again at most every 100 ms, so a device that comes back is picked up.
// Each rule the count's settings break (disabled, not quadrature, a ceiling
// that is not 2^k - 1 with k >= 24, a 16-bit counter) is said once with the
// lines that fix it, and when all are kept again that is said too; reading
// goes on regardless, and nothing is ever written.  Nothing is printed while
// a channel's lock is held.
class KernelCounters final : public EncoderSource {
public:
    KernelCounters(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys = real_counter_sys());
    ~KernelCounters() override;
    KernelCounters(const KernelCounters &) = delete;
    KernelCounters &operator=(const KernelCounters &) = delete;

    // Takes a new sample of channel 1..3 for the calling thread; false when
    // the channel cannot be read now.
    bool sample(int channel);
    // The calling thread's last sample of the channel, taking one if it has
    // none; false when that sample failed.
    bool sampled(int channel);
    // The calling thread's last sample, as a position in counts.
    int64_t position(int channel) override;

    static constexpr int64_t kCheckNs = 100'000'000; // path and attributes looked at again

private:
    struct Channel {
        std::string dir;              // count directory; fixed after construction
        std::mutex mu;                // one reader of the files at a time
        int fd[4] = {-1, -1, -1, -1}; // count, enable, function, ceiling
        dev_t dev = 0;                // identity of the open count file
        ino_t ino = 0;
        std::string driver, count_name; // read when the count file is opened
        int64_t next_check_ns = 0;
        bool failing = false; // a failure was reported and has not ended
        unsigned said = 0;    // bit per rule of the settings said broken and not kept since
    };
    struct Slot; // per-thread samples
    struct News; // what to say, gathered under a channel's lock

    Slot &slot();
    void look_again(Channel &ch, int64_t now, News &news); // under ch.mu
    void check_settings(Channel &ch, News &news);          // under ch.mu
    void close_files(Channel &ch);
    void tell(int channel, const Channel &ch, const News &news); // not under ch.mu
    std::string read_attribute(int fd) const;

    std::vector<std::unique_ptr<Channel>> channels_; // 0..3 of them
    std::FILE *diag_;
    CounterSys sys_;
    uint64_t id_; // tells this instance's per-thread samples from another's
};

// The card register model (EmulatedCard) over kernel counters.  Reading the
// high byte of a channel's count samples that channel; the middle and low
// byte come from the same sample.  Writing a count byte samples afresh, so a
// preset re-bases on the count of that moment.  A channel that cannot be read
// is an empty bus: its bytes read 0xFF and writes to it are dropped.
class CounterCard {
public:
    CounterCard(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys = real_counter_sys());

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    PortIo port_io();

private:
    // Channel 1..3 and byte 1..3 of a count port of the card, or false.
    static bool count_port(uint16_t port, int &channel, int &byte);

    KernelCounters counters_;
    EmulatedCard card_;
};

// The card for KORDAVEX_CARD=counter: chooses the counts from `env`
// (KORDAVEX_COUNTER) and says once on `diag` which were chosen, with their
// names, or why none were; with none, the card is an empty bus.
std::unique_ptr<CounterCard> make_counter_card(const char *env, const std::string &devices_dir, std::FILE *diag,
                                               CounterSys sys = real_counter_sys());

} // namespace kdx
