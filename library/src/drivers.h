// Card drivers behind the PortIo table.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "port.h"

namespace kdx {

// Where the emulated card's encoders stand, in counts.
class EncoderSource {
public:
    virtual ~EncoderSource() = default;
    virtual int64_t position(int channel) = 0; // channel 1..3
};

// Encoder positions from the rig link file.  A missing, short or unmarked
// file means every encoder stands at 0; attaching is retried at most every
// 100 ms so that a rig started later is picked up.
class RigLinkReader final : public EncoderSource {
public:
    explicit RigLinkReader(std::string path);
    ~RigLinkReader() override;
    RigLinkReader(const RigLinkReader &) = delete;
    RigLinkReader &operator=(const RigLinkReader &) = delete;

    int64_t position(int channel) override;
    const std::string &path() const { return path_; }

private:
    const unsigned char *attach();
    void recheck();
    void refuse(const std::string &reason); // under attach_mu_

    std::string path_;                              // link file path
    std::atomic<const unsigned char *> map_{nullptr}; // 64-byte read-only mapping, or none
    std::atomic<int64_t> next_attempt_ns_{0};       // steady clock, ns: next attach attempt
    std::atomic<int64_t> next_check_ns_{0};         // steady clock, ns: next check of the attached file
    std::mutex attach_mu_;                          // one attach or check at a time
    dev_t mapped_dev_ = 0;                          // identity of the mapped file (under attach_mu_)
    ino_t mapped_ino_ = 0;
    std::string refused_;                           // reason last reported on stderr (under attach_mu_)
};

// The emulated counter card at the factory address 0x300.  Counter c reads
// (preset + position - position at preset) mod 2^24; every byte read samples
// the live count, so a read during motion can mix bytes like the card does.
// Ports outside 0x300..0x31F are an empty bus: reads give 0xFF.
class EmulatedCard {
public:
    static constexpr uint16_t kFactoryAddress = 0x300;
    static constexpr uint16_t kWindow = 0x20; // ports decoded by the card

    explicit EmulatedCard(EncoderSource &source) : source_(source) {}

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    PortIo port_io();

    uint8_t control(uint16_t offset) const; // last value written to +0x14/+0x1C

private:
    uint32_t live_count(int channel);

    EncoderSource &source_;
    std::atomic<int64_t> offset_[3] = {0, 0, 0}; // counts: live count = position + offset (mod 2^24)
    std::atomic<uint8_t> control_a_{0};          // last write to port +0x14
    std::atomic<uint8_t> control_b_{0};          // last write to port +0x1C
};

// System calls for port I/O, injectable so that no test touches real ports.
struct SysPorts {
    int (*ioperm)(unsigned long from, unsigned long num, int turn_on); // 0 or -1 with errno
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint8_t value, uint16_t port);
};
SysPorts real_sys_ports();

// Linux x86 port I/O.  Permission for all 65536 ports is requested once, at
// first use; ioperm is per thread and only threads created afterwards
// inherit it, so the first use must come before any worker thread exists.
// When it is refused, one line goes to `diag` and the card behaves as an
// empty bus.
class IoPortCard {
public:
    IoPortCard(SysPorts sys, std::FILE *diag) : sys_(sys), diag_(diag) {}

    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    PortIo port_io();
    bool granted();

private:
    SysPorts sys_;
    std::FILE *diag_;             // where the refusal is reported
    std::once_flag once_;         // the single ioperm request
    std::atomic<bool> granted_{false};
};

// Explains an ioperm refusal (errno value) with its cause and the fix.
std::string ioperm_refusal_message(int err);

enum class DriverKind { Emulated, IoPorts, Counter };
// Reads KORDAVEX_CARD's value (null when unset): emulated, ioports or
// counter.  Unknown values give the emulated card and one warning line on
// `diag`.
DriverKind choose_driver(const char *card_env, std::FILE *diag);

} // namespace kdx
