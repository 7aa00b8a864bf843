/*
 * Shares three encoder positions with other processes through a small memory-mapped file. open()
 * checks the file, grows it to the needed size, maps it and, if its mark is missing, sets it up;
 * the position methods then read and write the mapping directly with atomic operations. Before
 * open() and after close() there is no mapping, so writes are ignored and reads give 0.
 */
#include "RigLink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "riglink_format.h"

namespace kdx {

RigLink::~RigLink() { close(); }

RigLink::Status RigLink::open(const std::string &path, bool exclusive) {
    // Drops an earlier mapping and lock first, so reopening the same path does not collide with
    // this object's own lock.
    close();
    path_ = path.empty() ? riglink::default_path() : path;
    // The default path may lie in a shared /tmp: never follow a planted
    // symlink, and write only into a regular file of our own.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno == ELOOP ? "the link path is a symbolic link" : std::strerror(errno);
        return Status::OpenFailed;
    }
    struct stat own {};
    if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != geteuid()) {
        error_ = "the link path is not a regular file owned by this user";
        ::close(fd);
        return Status::OpenFailed;
    }
    // LOCK_NB makes a second exclusive opener fail at once with InUse instead of waiting.
    if (exclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        error_ = err == EWOULDBLOCK ? "another rig holds the link" : std::strerror(err);
        ::close(fd);
        return err == EWOULDBLOCK ? Status::InUse : Status::OpenFailed;
    }
    struct stat sb {};
    // Grow in place, never replace: readers keep their mapping.
    if (fstat(fd, &sb) != 0 ||
        (sb.st_size < static_cast<off_t>(riglink::kSize) && ftruncate(fd, riglink::kSize) != 0)) {
        error_ = std::strerror(errno);
        ::close(fd);
        return Status::OpenFailed;
    }
    void *m = mmap(nullptr, riglink::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        error_ = std::strerror(errno);
        ::close(fd);
        return Status::OpenFailed;
    }
    map_ = static_cast<unsigned char *>(m);
    if (std::memcmp(map_, riglink::kMagic, sizeof riglink::kMagic) != 0) {
        // A new or foreign file: start from the zero position, then mark it.
        for (int c = 1; c <= 3; ++c) set_position(c, 0);
        std::memset(map_ + 32, 0, 32);
        uint64_t magic = 0;
        std::memcpy(&magic, riglink::kMagic, sizeof magic);
        // The mark is stored last with release order, so a reader that loads it with acquire order
        // and finds it also sees the zeroed positions.
        __atomic_store_n(reinterpret_cast<uint64_t *>(map_), magic, __ATOMIC_RELEASE);
    }
    // A mapping stays valid after its descriptor is closed, so without a lock to hold the
    // descriptor is not needed.
    if (exclusive) {
        fd_ = fd; // the lock lives as long as the descriptor
    } else {
        ::close(fd);
    }
    return Status::Ok;
}

void RigLink::close() {
    if (map_ != nullptr) munmap(map_, riglink::kSize);
    map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RigLink::set_position(int channel, int64_t counts) {
    if (map_ == nullptr || channel < 1 || channel > 3) return;
    // Each position is stored whole, but relaxed order promises nothing about how the three relate
    // to each other.
    __atomic_store_n(reinterpret_cast<int64_t *>(map_ + riglink::kPositionOffset * channel), counts,
                     __ATOMIC_RELAXED);
}

int64_t RigLink::position(int channel) const {
    if (map_ == nullptr || channel < 1 || channel > 3) return 0;
    return __atomic_load_n(reinterpret_cast<const int64_t *>(map_ + riglink::kPositionOffset * channel),
                           __ATOMIC_RELAXED);
}

void RigLink::set_positions(int64_t c1, int64_t c2, int64_t c3) {
    set_position(1, c1);
    set_position(2, c2);
    set_position(3, c3);
}

} // namespace kdx
