#include "CounterTree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx {

namespace {

// A directory of this user's own at `name` under `parent` (AT_FDCWD for a
// path), created 0700 if missing; never through a symbolic link.
int own_dir(int parent, const std::string &name, std::string &error) {
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + name + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = name + (errno == ELOOP || errno == ENOTDIR ? " is not a directory (or is a symbolic link)"
                                                           : std::string(": ") + std::strerror(errno));
        return -1;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != geteuid()) {
        error = name + " is not a directory owned by this user";
        ::close(fd);
        return -1;
    }
    return fd;
}

// A regular file of this user's own at `name` under `dir`, holding exactly
// `text`; rewritten in place, never replaced, so readers keep their
// descriptors.  Returns the descriptor, or -1.
int own_file(int dir, const std::string &name, const std::string &text, std::string &error) {
    const int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = name + ": " + (errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
        return -1;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid()) {
        error = name + " is not a regular file owned by this user";
        ::close(fd);
        return -1;
    }
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        (sb.st_size > static_cast<off_t>(text.size()) && ftruncate(fd, static_cast<off_t>(text.size())) != 0)) {
        error = name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string count_text(int64_t counts) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u\n", static_cast<unsigned>(static_cast<uint64_t>(counts) & CounterTree::kCeiling));
    return buf;
}

} // namespace

CounterTree::~CounterTree() { close(); }

void CounterTree::close() {
    for (int &fd : fd_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool CounterTree::open(const std::string &dir) {
    close();
    dir_ = dir;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    std::string err;
    const int top = own_dir(AT_FDCWD, dir_, err);
    if (top < 0) {
        error_ = err;
        return false;
    }
    const int device = own_dir(top, "counter0", err);
    ::close(top);
    if (device < 0) {
        error_ = dir_ + "/" + err;
        return false;
    }
    bool ok = true;
    std::string where = dir_ + "/counter0/";
    const int name_fd = own_file(device, "name", "kordavex-rig\n", err);
    if (name_fd < 0) ok = false;
    else ::close(name_fd);
    for (int y = 0; ok && y < 3; ++y) {
        const std::string count = "count" + std::to_string(y);
        const int cd = own_dir(device, count, err);
        if (cd < 0) {
            ok = false;
            break;
        }
        where = dir_ + "/counter0/" + count + "/";
        const char *const fixed[][2] = {{"enable", "1\n"},
                                        {"function", "quadrature x4\n"},
                                        {"ceiling", "16777215\n"}};
        for (const auto &f : fixed) {
            const int fd = own_file(cd, f[0], f[1], err);
            if (fd < 0) {
                ok = false;
                break;
            }
            ::close(fd);
        }
        if (ok) {
            const std::string name = "Channel " + std::to_string(y + 1) + " Count\n";
            const int fd = own_file(cd, "name", name, err);
            if (fd < 0) ok = false;
            else ::close(fd);
        }
        if (ok) {
            // Position 0 until the rig says otherwise.
            fd_[y] = own_file(cd, "count", count_text(0), err);
            ok = fd_[y] >= 0;
        }
        ::close(cd);
    }
    ::close(device);
    if (!ok) {
        error_ = where + err;
        close();
        return false;
    }
    return true;
}

void CounterTree::set_position(int channel, int64_t counts) {
    if (channel < 1 || channel > 3 || fd_[channel - 1] < 0) return;
    const std::string text = count_text(counts);
    // One write of fixed width at offset 0: never empty, never short.
    if (pwrite(fd_[channel - 1], text.data(), text.size(), 0) < 0) return;
}

void CounterTree::set_positions(int64_t c1, int64_t c2, int64_t c3) {
    set_position(1, c1);
    set_position(2, c2);
    set_position(3, c3);
}

} // namespace kdx
