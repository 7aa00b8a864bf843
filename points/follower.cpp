/*
 * Each poll compares the file now under the path with the one read so far, starts over if it was
 * replaced, cut or rewritten, and then reads on from the old offset in chunks split into numbered
 * lines. The offset, the tail bytes, the unfinished line and the line counter carry over between
 * polls and are reset together. A restart does not end the poll, so one update can hold both the
 * restart flag and the new file's first lines.
 */
#include "follower.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx::points {
namespace {

constexpr std::size_t kTail = 64;
constexpr std::size_t kChunk = 1 << 20;

// Repeats short and interrupted reads, so a count below n means the end of the file, and -1 an
// error.
ssize_t pread_all(int fd, char *buf, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

FileFollower::FileFollower(std::string path) : path_(std::move(path)) {}

FileFollower::~FileFollower() { close_file(); }

void FileFollower::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Lines already gathered in this update go too, since they belong to the old contents.
void FileFollower::restart(FollowUpdate &u) {
    u.restarted = true;
    u.lines.clear();
    offset_ = 0;
    tail_.clear();
    pending_.clear();
    overlong_ = false;
    next_line_ = 1;
}

FollowUpdate FileFollower::poll(std::size_t max_bytes) {
    FollowUpdate u;
    struct stat sp {};
    if (::stat(path_.c_str(), &sp) != 0) {
        // Gone (or not yet there): keep what was read; a file that comes
        // back under the name is a new file.
        problem_ = std::string(had_file_ ? "the file is gone: " : "cannot open: ") + std::strerror(errno);
        if (fd_ >= 0) close_file();
        return u;
    }
    if (!S_ISREG(sp.st_mode)) {
        problem_ = "not a regular file";
        close_file();
        return u;
    }
    // Another device or inode under the name means the file was replaced, even if the old one is
    // still open here.
    if (fd_ < 0 || sp.st_dev != dev_ || sp.st_ino != ino_) {
        close_file();
        // Non-blocking: the name may have become a FIFO since the stat.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat sf {};
        if (fd < 0 || ::fstat(fd, &sf) != 0 || !S_ISREG(sf.st_mode)) {
            problem_ = fd < 0 ? std::string("cannot open: ") + std::strerror(errno) : "not a regular file";
            if (fd >= 0) ::close(fd);
            return u;
        }
        // dev_ and ino_ outlive a closed descriptor, so the same file coming back is continued at
        // offset_ and only a different one starts over. The very first open is no restart.
        const bool same = had_file_ && sf.st_dev == dev_ && sf.st_ino == ino_;
        fd_ = fd;
        dev_ = sf.st_dev;
        ino_ = sf.st_ino;
        if (had_file_ && !same) restart(u);
        had_file_ = true;
    }
    problem_.clear();

    // Asked of the descriptor, not the name, so the size is that of the file being read. It also
    // bounds this poll: bytes appended later wait for the next.
    struct stat sf {};
    if (::fstat(fd_, &sf) != 0) {
        problem_ = std::string("cannot read: ") + std::strerror(errno);
        return u;
    }
    if (sf.st_size < offset_) {
        restart(u);
    } else if (offset_ > 0) {
        // Cut and written again past the old end between two polls: the
        // bytes before the old end have changed.
        std::string now(tail_.size(), '\0');
        const ssize_t r = pread_all(fd_, now.data(), now.size(), offset_ - static_cast<off_t>(tail_.size()));
        if (r != static_cast<ssize_t>(tail_.size()) || now != tail_) restart(u);
    }

    std::string buf;
    std::size_t taken = 0;
    while (offset_ < sf.st_size && taken < max_bytes) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<off_t>(sf.st_size - offset_, static_cast<off_t>(std::min(kChunk, max_bytes - taken))));
        buf.resize(want);
        const ssize_t r = pread_all(fd_, buf.data(), want, offset_);
        if (r <= 0) break;
        buf.resize(static_cast<std::size_t>(r));
        offset_ += r;
        taken += static_cast<std::size_t>(r);
        if (buf.size() >= kTail) {
            tail_.assign(buf, buf.size() - kTail, kTail);
        } else {
            // Short reads add up: 60 bytes kept and 10 new make 70, and the oldest 6 are dropped.
            tail_ += buf;
            if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
        }
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = buf.find('\n', start);
            if (nl == std::string::npos) {
                // The rest of the chunk waits for its LF: "1 2" now and " 3" with an LF later make
                // one line, "1 2 3". At kMaxLine the remainder is skipped up to the LF, so 5000
                // bytes count as one line of 4096.
                if (!overlong_) {
                    const std::size_t room = kMaxLine - std::min(kMaxLine, pending_.size());
                    pending_.append(buf, start, std::min(room, buf.size() - start));
                    if (pending_.size() >= kMaxLine) overlong_ = true;
                }
                break;
            }
            if (!overlong_) {
                const std::size_t room = kMaxLine - std::min(kMaxLine, pending_.size());
                pending_.append(buf, start, std::min(room, nl - start));
            }
            u.lines.push_back({next_line_++, std::move(pending_)});
            // A moved-from string has unspecified contents, so it is emptied before the next line
            // builds on it.
            pending_.clear();
            overlong_ = false;
            start = nl + 1;
        }
        // The file ended sooner than its size promised; the next poll looks at it afresh.
        if (static_cast<std::size_t>(r) < want) break;
    }
    u.more = offset_ < sf.st_size;
    unread_ = u.more ? static_cast<std::size_t>(sf.st_size - offset_) : 0;
    return u;
}

} // namespace kdx::points
