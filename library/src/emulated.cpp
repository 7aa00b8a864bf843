// The emulated card: a demo driver of its own, reading encoder positions
// from the rig link.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers.h"
#include "riglink_format.h"

namespace kdx {

namespace {
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
constexpr int64_t kRetryNs = 100'000'000; // 100 ms between attach attempts
} // namespace

RigLinkReader::RigLinkReader(std::string path) : path_(std::move(path)) {}

RigLinkReader::~RigLinkReader() {
    if (const unsigned char *m = map_.load()) munmap(const_cast<unsigned char *>(m), riglink::kSize);
}

void RigLinkReader::refuse(const std::string &reason) {
    // One line per refusal, not one per retry every 100 ms.
    if (reason == refused_) return;
    refused_ = reason;
    std::fprintf(stderr, "kordavex: rig link %s not used: %s; the encoders read 0.\n", path_.c_str(), reason.c_str());
}

const unsigned char *RigLinkReader::attach() {
    if (now_ns() < next_attempt_ns_.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> lock(attach_mu_);
    if (const unsigned char *m = map_.load(std::memory_order_acquire)) return m;
    const int64_t now = now_ns();
    if (now < next_attempt_ns_.load(std::memory_order_relaxed)) return nullptr;
    next_attempt_ns_.store(now + kRetryNs, std::memory_order_relaxed);

    // The default path may lie in a shared /tmp: never follow a link planted
    // there, never wait on a FIFO, and map only a file that no other user
    // can write into or cut short under us.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            refused_.clear(); // no rig yet: the usual case, not worth a line
        } else {
            refuse(err == ELOOP ? "it is a symbolic link" : std::string("it cannot be opened: ") + std::strerror(err));
        }
        return nullptr;
    }
    struct stat sb {};
    const char *reason = nullptr;
    if (fstat(fd, &sb) != 0)
        reason = "its status cannot be read";
    else if (!S_ISREG(sb.st_mode))
        reason = "it is not a regular file";
    else if (sb.st_uid != geteuid())
        reason = "it belongs to another user";
    else if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "it is writable by group or others";
    else if (sb.st_size < static_cast<off_t>(riglink::kSize))
        reason = "it is shorter than 64 bytes"; // a fault on access beyond its end otherwise
    void *m = MAP_FAILED;
    if (reason == nullptr) m = mmap(nullptr, riglink::kSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (reason != nullptr) {
        refuse(reason);
        return nullptr;
    }
    if (m == MAP_FAILED) {
        refuse("it cannot be mapped");
        return nullptr;
    }
    refused_.clear();
    mapped_dev_ = sb.st_dev;
    mapped_ino_ = sb.st_ino;
    next_check_ns_.store(now + kRetryNs, std::memory_order_relaxed);
    const auto *p = static_cast<const unsigned char *>(m);
    map_.store(p, std::memory_order_release);
    return p;
}

void RigLinkReader::recheck() {
    if (now_ns() < next_check_ns_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(attach_mu_);
    const int64_t now = now_ns();
    if (now < next_check_ns_.load(std::memory_order_relaxed)) return;
    next_check_ns_.store(now + kRetryNs, std::memory_order_relaxed);
    const unsigned char *m = map_.load(std::memory_order_acquire);
    if (m == nullptr) return;
    struct stat sb {};
    // lstat: a symbolic link put in the file's place is a replacement too.
    if (lstat(path_.c_str(), &sb) != 0) return; // writer gone: keep the last positions
    if (sb.st_dev == mapped_dev_ && sb.st_ino == mapped_ino_ && sb.st_size >= static_cast<off_t>(riglink::kSize))
        return;
    // The file was replaced (a rig started anew after it was deleted) or
    // cut short: let go of it and attach afresh.  The old mapping is left in
    // place, never unmapped, because another thread may be reading it now.
    map_.store(nullptr, std::memory_order_release);
    next_attempt_ns_.store(0, std::memory_order_relaxed);
}

int64_t RigLinkReader::position(int channel) {
    // A cheap per-thread counter gates the clock read, so the periodic check
    // costs nothing measurable per port read.
    thread_local uint32_t reads = 0;
    if ((++reads & 63u) == 0) recheck();
    const unsigned char *m = map_.load(std::memory_order_acquire);
    if (m == nullptr && (m = attach()) == nullptr) return 0;
    uint64_t magic = 0;
    std::memcpy(&magic, riglink::kMagic, sizeof magic);
    // The writer lives in another process: load with atomic builtins.
    if (__atomic_load_n(reinterpret_cast<const uint64_t *>(m), __ATOMIC_ACQUIRE) != magic) return 0;
    const auto *pos = reinterpret_cast<const int64_t *>(m + riglink::kPositionOffset * channel);
    return __atomic_load_n(pos, __ATOMIC_RELAXED);
}

uint32_t EmulatedCard::live_count(int channel) {
    const int64_t pos = source_.position(channel);
    const int64_t off = offset_[channel - 1].load(std::memory_order_relaxed);
    // Unsigned arithmetic: wrap instead of overflowing on absurd positions.
    return static_cast<uint32_t>(static_cast<uint64_t>(pos) + static_cast<uint64_t>(off)) & 0xFFFFFFu;
}

uint8_t EmulatedCard::in(uint16_t port) {
    if (port < kFactoryAddress || port >= kFactoryAddress + kWindow) return 0xFF;
    const unsigned rel = port - kFactoryAddress;
    if (rel == 0x14) return control_a_.load(std::memory_order_relaxed);
    if (rel == 0x1C) return control_b_.load(std::memory_order_relaxed);
    const unsigned channel = rel / 4 + 1, byte = rel % 4;
    if (channel > 3 || byte == 0) return 0x00;
    return static_cast<uint8_t>(live_count(static_cast<int>(channel)) >> (8 * (3 - byte)));
}

void EmulatedCard::out(uint16_t port, uint8_t value) {
    if (port < kFactoryAddress || port >= kFactoryAddress + kWindow) return;
    const unsigned rel = port - kFactoryAddress;
    if (rel == 0x14) {
        control_a_.store(value, std::memory_order_relaxed);
        return;
    }
    if (rel == 0x1C) {
        control_b_.store(value, std::memory_order_relaxed);
        return;
    }
    const unsigned channel = rel / 4 + 1, byte = rel % 4;
    if (channel > 3 || byte == 0) return;
    // Replace one byte of the live count and count on from there.
    // One sample of the encoder for both the old count and the new base, so
    // a preset during motion re-bases exactly.
    const int64_t pos = source_.position(static_cast<int>(channel));
    const uint32_t cur = static_cast<uint32_t>(static_cast<uint64_t>(pos) +
                                               static_cast<uint64_t>(offset_[channel - 1].load(std::memory_order_relaxed))) &
                         0xFFFFFFu;
    const unsigned shift = 8 * (3 - byte);
    const uint32_t next = (cur & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    offset_[channel - 1].store(static_cast<int64_t>(static_cast<uint64_t>(next) - static_cast<uint64_t>(pos)),
                               std::memory_order_relaxed);
}

uint8_t EmulatedCard::control(uint16_t offset) const {
    return offset == 0x1C ? control_b_.load() : control_a_.load();
}

PortIo EmulatedCard::port_io() {
    return PortIo{"emulated",
                  [](void *ctx, uint16_t port) { return static_cast<EmulatedCard *>(ctx)->in(port); },
                  [](void *ctx, uint16_t port, uint8_t v) { static_cast<EmulatedCard *>(ctx)->out(port, v); },
                  this};
}

} // namespace kdx
