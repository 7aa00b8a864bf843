#include "kdxseam/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx {
std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

void sync_folder(const std::string &path) {
    const int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A new file beside `target`, never through a file or link already there.
// `like`: the file whose mode and owner it takes, or null for the mode a
// plain create gives.  Returns the descriptor, or -1 with errno set.
int create_beside(const std::string &target, const struct stat *like, std::string &tmp) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              like != nullptr ? 0600 : 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0 || like == nullptr) return fd;
        // Owner first: a change of owner clears the set-id bits a mode sets.
        // Only root may give a file away; the group is kept where the user
        // belongs to it, and the mode stays in any case.
        if (like->st_uid != ::geteuid() || like->st_gid != ::getegid())
            if (::fchown(fd, like->st_uid, like->st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), like->st_gid);
        if (::fchmod(fd, like->st_mode & 07777) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = err;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Writes `data` into a new synced temporary beside `target`; returns its name.
bool write_beside(const std::string &target, const struct stat *like, std::string_view data, std::string &tmp,
                  std::string &error) {
    const int fd = create_beside(target, like, tmp);
    if (fd < 0) {
        error = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    int err = 0;
    if (!write_all(fd, data.data(), data.size()) || ::fsync(fd) != 0) err = errno != 0 ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        error = "cannot write " + target + ": " + std::strerror(err);
        return false;
    }
    return true;
}

} // namespace

bool read_regular_file(const std::string &path, std::size_t limit, std::string &out, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errno == ELOOP ? path + " is a symbolic link; give the file itself"
                               : path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (sb.st_uid != ::geteuid() && sb.st_uid != 0) {
        ::close(fd);
        error = path + " belongs to another user (uid " + std::to_string(sb.st_uid) +
                "); copy it to a file of your own";
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            error = path + " is too large (more than " + std::to_string(limit) + " bytes)";
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool write_all(int fd, const void *data, std::size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool replace_file(const std::string &path, std::string_view data, bool keep_backup, std::string &error) {
    if (path.empty()) {
        error = "no file name";
        return false;
    }
    struct stat old {};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    const bool regular = exists && S_ISREG(old.st_mode);
    if (exists && !regular && !S_ISLNK(old.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }

    std::string tmp_bak;
    const std::string bak = path + ".bak";
    if (keep_backup && exists) {
        // The file in force must be a plain file; its exact bytes become the backup.
        std::string previous;
        if (!read_regular_file(path, std::size_t{1} << 30, previous, error)) return false;
        struct stat sb {};
        if (::lstat(bak.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
            error = bak + " exists and is not a regular file; move it away first";
            return false;
        }
        if (!write_beside(bak, &old, previous, tmp_bak, error)) return false;
    }

    std::string tmp;
    if (!write_beside(path, regular ? &old : nullptr, data, tmp, error)) {
        if (!tmp_bak.empty()) ::unlink(tmp_bak.c_str());
        return false;
    }
    if (!tmp_bak.empty() && std::rename(tmp_bak.c_str(), bak.c_str()) != 0) {
        error = "cannot keep the previous file as " + bak + ": " + std::strerror(errno);
        ::unlink(tmp_bak.c_str());
        ::unlink(tmp.c_str());
        return false;
    }
    // Still the plain file we saw?  Renaming over anything planted in the
    // meantime would replace it, not follow it, but refuse anyway.
    struct stat now {};
    if (regular && (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode))) {
        error = path + " changed into something other than a regular file while writing; nothing replaced";
        ::unlink(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    sync_folder(path);
    return true;
}

} // namespace kdx
