/*
 * Finds the measurement library, checks who could have changed it, loads it and fills a table of
 * function pointers. Candidates built from the program's own path are tried in order, and each one
 * that exists has its owner and mode bits, and those of its folders, examined before the loader
 * sees it. The system's library path comes after them. Failures are gathered as text along the
 * way, so that the final error can name the places tried or the functions missing.
 */
#include "encodercard.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KDX_LIBRARY_SONAME
#define KDX_LIBRARY_SONAME "libkordavex.so.1"
#endif
#ifndef KDX_LIBDIR_FROM_BINDIR
// The build may set this to a path relative to the program's folder, an absolute path or an empty
// string; library_candidates handles the three forms.
#define KDX_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace kdx {

const char *const kLibraryName = KDX_LIBRARY_SONAME;

namespace {

// Works on the text alone: "/usr/lib/x.so" gives "/usr/lib", "/x" gives "/" and a bare "x" gives
// ".". The root is its own parent.
std::string parent_dir(const std::string &path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string dl_error() {
    // dlerror clears the message it returns, so call this once per failure and keep the result.
    const char *e = dlerror();
    return e != nullptr ? e : "unknown error";
}

// A miss leaves `fn` as it was and adds the name to `missing`, so the caller can go on and report
// them together. Only the name is looked up: the signature declared in EncoderCard must match the
// library's, since the cast cannot check it.
template <typename F> bool bind_one(void *handle, const char *name, F &fn, std::vector<std::string> &missing) {
    dlerror();
    void *sym = dlsym(handle, name);
    if (sym == nullptr) {
        missing.emplace_back(name);
        return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
}

std::string real_path(const std::string &path, std::string &error) {
    // Given a null buffer, realpath allocates the result, which is why it is copied and freed
    // here. An empty return marks failure, as a resolved path has at least the "/".
    char *r = realpath(path.c_str(), nullptr);
    if (r == nullptr) {
        error = std::strerror(errno);
        return {};
    }
    std::string out(r);
    std::free(r);
    return out;
}

std::string mode_text(mode_t mode) {
    char buf[16];
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100664
    // prints as "0664", a sticky shared folder as "1777".
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why `what` (a file or folder already stat'ed) could be changed by another
// user; empty when it cannot.
std::string foreign_writer(const std::string &what, const struct stat &sb, bool sticky_ok) {
    if (sb.st_uid != 0 && sb.st_uid != geteuid())
        return what + " belongs to another user (uid " + std::to_string(sb.st_uid) + ")";
    // Mode 1777 passes with `sticky_ok`, because the sticky bit stops other users from renaming or
    // deleting entries they do not own. Without it the same folder is refused, since they could
    // still add files there.
    if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky_ok && (sb.st_mode & S_ISVTX) != 0))
        return what + ((sb.st_mode & S_IWOTH) != 0 ? " is writable by every user" : " is writable by its group") +
               " (mode " + mode_text(sb.st_mode) + ")";
    return {};
}

// `dir` (a real path) and every folder above it; only `dir` itself must not
// be a sticky shared folder.
std::string unsafe_folders(const std::string &dir) {
    // For /opt/app/lib this checks /opt/app/lib, /opt/app, /opt and then "/", where it stops. The
    // path must be absolute: a relative one would climb to "." and stay there.
    std::string d = dir;
    bool first = true;
    for (;;) {
        struct stat sb {};
        if (stat(d.c_str(), &sb) != 0) return "the folder " + d + ": " + std::strerror(errno);
        std::string why = foreign_writer("the folder " + d, sb, !first);
        if (!why.empty()) return why;
        if (d == "/") return {};
        d = parent_dir(d);
        first = false;
    }
}

} // namespace

std::string unsafe_library_reason(const std::string &path) {
    std::string err;
    const std::string real = real_path(path, err);
    if (real.empty()) return err;
    struct stat sb {};
    if (stat(real.c_str(), &sb) != 0) return real + ": " + std::strerror(errno);
    if (!S_ISREG(sb.st_mode)) return real + " is not a regular file";
    std::string why = foreign_writer(real == path ? std::string("the file") : "the file " + real, sb, false);
    if (!why.empty()) return why;
    // The folder the name was found in decides what the name points to; the
    // real file's folder decides what the file is.
    const std::string named_dir = real_path(parent_dir(path), err);
    if (named_dir.empty()) return "the folder " + parent_dir(path) + ": " + err;
    why = unsafe_folders(named_dir);
    // Without a symbolic link that leads to another folder the two are the same, and one climb is
    // enough.
    if (why.empty() && parent_dir(real) != named_dir) why = unsafe_folders(parent_dir(real));
    return why;
}

std::string program_path() {
    char buf[PATH_MAX + 1];
    const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    // readlink writes no terminating null, so the length has to come from its return value.
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> library_candidates(const std::string &program) {
    if (program.empty()) return {};
    const std::string dir = parent_dir(program);
    std::vector<std::string> out{dir + "/" + kLibraryName};
    const std::string libdir = KDX_LIBDIR_FROM_BINDIR;
    // For a program in /opt/app/bin with the default "../lib", this is /opt/app/bin/../lib/ plus
    // the library name. The ../lib entry below then has the same text and is not added twice.
    const std::string installed = libdir.empty()             ? out.front()
                                  : libdir.front() == '/' ? libdir + "/" + kLibraryName
                                                          : dir + "/" + libdir + "/" + kLibraryName;
    if (installed != out.front()) out.push_back(installed);
    const std::string lib = dir + "/../lib/" + kLibraryName;
    if (lib != installed) out.push_back(lib);
    return out;
}

BindResult bind_encoder_card(EncoderCard &card, const std::vector<std::string> &candidates, bool try_system_path) {
    BindResult r;
    std::string looked; // one line per place, for the message
    void *handle = nullptr;

    for (const auto &path : candidates) {
        struct stat sb {};
        // A candidate that is absent is only noted and the search goes on, whereas one that exists
        // but fails the ownership check ends it.
        if (stat(path.c_str(), &sb) != 0) {
            looked += "  " + path + ": " + std::strerror(errno) + "\n";
            continue;
        }
        // Loading runs the file's code: never one that another user could
        // have put there, and never fall back to another one instead.
        if (const std::string why = unsafe_library_reason(path); !why.empty()) {
            r.error = std::string("The measurement library ") + path + " was not loaded: " + why +
                      ".\nOnly root or you may be able to change the library and the folders it lies in.";
            return r;
        }
        // RTLD_NOW resolves the library's undefined functions here, so an incomplete one fails now
        // and not at a later call. RTLD_LOCAL keeps its symbols from being used by libraries
        // loaded afterwards.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            r.path = path;
            break;
        }
        looked += "  " + path + ": " + dl_error() + "\n";
    }
    if (handle == nullptr && try_system_path) {
        handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) {
            r.path = kLibraryName;
            // Name the file the system path led to.
            struct link_map *lm = nullptr;
            if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr &&
                lm->l_name[0] != '\0')
                r.path = lm->l_name;
        } else {
            looked += std::string("  the system library path: ") + dl_error() + "\n";
        }
    }
    if (handle == nullptr) {
        r.error = std::string("The measurement library ") + kLibraryName + " was not found or could not be loaded.\nLooked in:\n" + looked;
        return r;
    }

    // Filled as a local copy and assigned to `card` only when no name is missing, so a failure
    // cannot leave the caller with a half-filled table.
    EncoderCard c;
    std::vector<std::string> missing;
    bind_one(handle, "read_encoders_", c.read_encoders_, missing);
    bind_one(handle, "configure_encoders", c.configure_encoders, missing);
    bind_one(handle, "reset_encoders_", c.reset_encoders_, missing);
    bind_one(handle, "calibrate_encoder", c.calibrate_encoder, missing);
    bind_one(handle, "cord_length", c.cord_length, missing);
    bind_one(handle, "measure", c.measure, missing);
    bind_one(handle, "init_top_cords", c.init_top_cords, missing);
    bind_one(handle, "read_parameter", c.read_parameter, missing);
    bind_one(handle, "create_mfile", c.create_mfile, missing);
    bind_one(handle, "close_mfile", c.close_mfile, missing);
    bind_one(handle, "take_measurement", c.take_measurement, missing);
    if (!missing.empty()) {
        std::string names;
        for (const auto &m : missing) names += (names.empty() ? "" : ", ") + m;
        r.error = "The measurement library " + r.path + " lacks " +
                  (missing.size() == 1 ? "the function " : "the functions ") + names + ".";
        // Keep it loaded: unloading a library whose constructors ran buys
        // nothing when the program is about to exit.
        return r;
    }
    card = c;
    r.ok = true;
    return r;
}

BindResult bind_encoder_card(EncoderCard &card) {
    return bind_encoder_card(card, library_candidates(program_path()), true);
}

} // namespace kdx
