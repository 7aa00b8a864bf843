/*
 * Goes from a process number to one path by walking the process's descriptors and putting each
 * through a chain of tests: link text, file type, name, access mode, identity of the path and,
 * last, the first bytes. The helpers each answer one yes-or-no question about a path and keep no
 * state, so each call judges the process afresh.
 */
#include "procfd.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

#include "mline.h"

namespace kdx::points {
namespace {

bool writable_fd(const std::string &fdinfo) {
    std::ifstream in(fdinfo);
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string oct;
            in >> oct;
            // The kernel prints the flags in octal: 0100001 masked with O_ACCMODE leaves 1, which
            // is O_WRONLY.
            const long flags = std::strtol(oct.c_str(), nullptr, 8);
            const long acc = flags & O_ACCMODE;
            return acc == O_WRONLY || acc == O_RDWR;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return false;
}

// Empty (just created), or a first line that reads as a point or a gap; a
// first line still being written must at least hold only number characters.
bool looks_like_measurements(const std::string &path) {
    // O_NONBLOCK keeps the open from waiting should the path have become a pipe without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (r == 0) return true;
    if (r < 0) return false;
    const std::string_view head(buf, static_cast<std::size_t>(r));
    const std::size_t nl = head.find('\n');
    if (nl != std::string_view::npos) return parse_line(head.substr(0, nl)).kind != LineKind::Bad;
    // Accepts a word still being written: "ille" equals the first four letters of "illegal". A
    // longer head cannot equal the seven-letter word.
    if (head == std::string_view("illegal").substr(0, head.size())) return true;
    for (const char c : head)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ' ' || c == '\r')) return false;
    // A full buffer, 256 bytes without a line end, is too long to pass as an unfinished line.
    return r < static_cast<ssize_t>(sizeof buf);
}

bool skipped_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base == "kordavex.cfg" || base.rfind("kordavex.cfg.tmp", 0) == 0;
}

} // namespace

WrittenFile find_written_file(pid_t pid, const std::string &proc_root) {
    WrittenFile out;
    const std::string dir = proc_root + "/" + std::to_string(pid);
    struct stat sd {};
    if (pid <= 0 || ::stat(dir.c_str(), &sd) != 0) {
        out.error = "no process " + std::to_string(pid);
        return out;
    }
    // Set before the later refusals, so that a caller can tell a process that is gone from one
    // that cannot be looked at.
    out.process_alive = true;
    if (sd.st_uid != ::getuid()) {
        out.error = "process " + std::to_string(pid) + " belongs to another user";
        return out;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir((dir + "/fd").c_str()), ::closedir);
    if (!d) {
        out.error = "cannot list the files of process " + std::to_string(pid);
        return out;
    }
    long best_fd = -1;
    while (const dirent *e = ::readdir(d.get())) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Drops "." and "..", which are no numbers.
        if (end == e->d_name || *end != '\0') continue;
        const std::string link = dir + "/fd/" + e->d_name;
        char target[4096];
        // readlink adds no terminator; the byte held back leaves room for it.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string path(target);
        if (path.empty() || path[0] != '/') continue; // pipes, sockets, anon inodes
        if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) continue;
        struct stat sf {};
        if (::stat(link.c_str(), &sf) != 0 || !S_ISREG(sf.st_mode)) continue;
        if (skipped_name(path) || !writable_fd(dir + "/fdinfo/" + e->d_name)) continue;
        // The path must still name the file the process writes.
        struct stat sp {};
        // A file replaced by a rename keeps its name but has another inode.
        if (::stat(path.c_str(), &sp) != 0 || sp.st_dev != sf.st_dev || sp.st_ino != sf.st_ino) continue;
        if (!looks_like_measurements(path)) continue;
        if (fd > best_fd) {
            best_fd = fd;
            out.path = path;
        }
    }
    return out;
}

} // namespace kdx::points
