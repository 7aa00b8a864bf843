/*
 * Builds a folder tree that looks like the kernel's counter sysfs and moves its counts as encoder
 * positions arrive. open() has build() write the files that devices_of() describes for the chosen
 * driver and keeps descriptors to the ones that matter. set_position() then goes through
 * write_count(), which reads the settings back from those files, works out the count and rewrites
 * it. write_attribute() checks a setting in write_setting() and calls write_count() at once so
 * that it applies from the current position; run_commands() feeds it parsed shell lines. The
 * counts are changed under mu_, so open() has to come first and helpers must not lock again.
 */
#include "CounterTree.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx {

namespace {

// A directory of this user's own at `name` under `parent` (AT_FDCWD for a
// path), created with `mode` if missing; never through a symbolic link.
int own_dir(int parent, const std::string &name, std::string &error, mode_t mode = 0700) {
    // An existing entry is not an error here; what it is and who owns it is settled by the checks
    // on the opened descriptor below.
    if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
        error = "cannot create " + name + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Opening a symbolic link with O_DIRECTORY and O_NOFOLLOW can report either ELOOP or
        // ENOTDIR, so both give the same message.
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
    // The umask may have cleared bits that mkdirat was asked for: with 077, 0755 becomes 0700.
    // Folders inside the tree are therefore set to the exact mode, while the top folder, opened
    // through AT_FDCWD, keeps the mode it has.
    if (parent != AT_FDCWD && (sb.st_mode & 07777) != mode) fchmod(fd, mode);
    return fd;
}

// Folders `path` ("a/b/c") under `top`, each created with `mode`; the last
// one's descriptor, or -1.
int own_dirs(int top, const std::string &path, std::string &error, mode_t mode) {
    int at = top;
    size_t start = 0;
    // For "bus/counter/devices" this makes three steps, each relative to the descriptor of the one
    // before, so own_dir() checks every component and not just the last.
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const int next = own_dir(at, path.substr(start, end - start), error, mode);
        // Intermediate descriptors are closed as soon as the next level is open, but `top` belongs
        // to the caller and stays open.
        if (at != top) ::close(at);
        if (next < 0) return -1;
        at = next;
        start = end + 1;
    }
    // With an empty path nothing was opened, so the caller gets a duplicate of `top`: it can close
    // the result without losing its own descriptor.
    return at == top ? dup(top) : at;
}

// A regular file of this user's own at `name` under `dir`, holding exactly
// `text`, with `mode` at the end; rewritten in place, never replaced, so
// readers keep their descriptors.  Returns the descriptor, or -1.
int own_file(int dir, const std::string &name, const std::string &text, std::string &error, mode_t mode = 0600) {
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO. The file starts
    // as 0600 and gets its final mode after the text is in.
    int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) {
        // A read-only attribute left by an earlier run: writable again
        // while it is rewritten, through a descriptor checked first.
        const int ro = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat sb {};
        if (ro >= 0 && fstat(ro, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == geteuid()) fchmod(ro, 0600);
        if (ro >= 0) ::close(ro);
        fd = openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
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
    // The new text goes in before the old tail is cut. Replacing "4294967295\n" with "0\n" writes
    // 2 bytes and then shortens 11 to 2; truncating first would let a reader find an empty file.
    // The mode comes last, and the open descriptor stays writable even when that mode is 0444.
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        (sb.st_size > static_cast<off_t>(text.size()) && ftruncate(fd, static_cast<off_t>(text.size())) != 0) ||
        ((sb.st_mode & 07777) != mode && fchmod(fd, mode) != 0)) {
        error = name + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// For files whose descriptor nobody needs later; own_file() does the work and the descriptor is
// closed here.
bool put(int dir, const std::string &name, const std::string &text, std::string &error, mode_t mode) {
    const int fd = own_file(dir, name, text, error, mode);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A symbolic link `name` under `dir` to `target`, as sysfs has them.
bool own_link(int dir, const std::string &name, const std::string &target, std::string &error) {
    char have[PATH_MAX];
    // readlinkat adds no terminating zero, so the string is built from the returned length. It
    // fails on something that is not a link, and symlinkat below then reports that the name is
    // taken.
    const ssize_t n = readlinkat(dir, name.c_str(), have, sizeof have - 1);
    if (n >= 0 && std::string(have, static_cast<size_t>(n)) == target) return true;
    if (n >= 0) unlinkat(dir, name.c_str(), 0); // our own tree's link, pointing elsewhere
    if (symlinkat(target.c_str(), dir, name.c_str()) != 0) {
        error = "cannot link " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// "../../.." for a path of `depth` folders.
std::string ups(const std::string &path) {
    // One ".." per component, which is one more than the number of slashes:
    // "devices/isa/104-quad-8.0" has two slashes and gives "../../..", the way from that folder
    // back to the top.
    std::string out = "..";
    for (char c : path)
        if (c == '/') out += "/..";
    return out;
}

// `width` is a minimum padded with zeros: 42 at width 8 becomes "00000042\n". Callers pick a width
// that holds their largest ordinary count, 8 digits for 16777215 and 10 for 4294967295, so the
// file length stays constant.
std::string count_text(uint64_t count, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu\n", width, static_cast<unsigned long long>(count));
    return buf;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Reads at offset 0 whatever was read or written before, so one kept descriptor can be used again
// and again. A descriptor of -1, a failed read and an empty file all give an empty string.
std::string read_fd(int fd) {
    char buf[256];
    const ssize_t n = fd < 0 ? -1 : pread(fd, buf, sizeof buf, 0);
    return n > 0 ? trim(std::string(buf, static_cast<size_t>(n))) : std::string();
}

// `out` is left alone on failure; write_count() relies on that to keep its earlier ceiling when
// the file holds no number.
bool parse_u64(const std::string &text, uint64_t &out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. One that fits the length but
    // not the type is caught by errno below.
    if (text.empty() || text.size() > 20) return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and negates the result as unsigned, so "-1" would otherwise
    // come back as the largest value.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    out = v;
    return true;
}

// One count as its driver shows it at boot.
struct CountSpec {
    const char *name;
    const char *function;
    const char *available;
    // `ceiling` is the value at boot and `max_ceiling` the largest that may be written later; the
    // first can exceed the second, as it does for 104-quad-8.
    uint64_t ceiling, max_ceiling;
    bool count_writable, function_writable;
    std::vector<std::pair<const char *, const char *>> extra; // read-write attributes
    std::vector<std::pair<const char *, const char *>> fixed; // read-only attributes
};
// `encoders` runs parallel to `counts`: build() reads encoders[y] for each count y, so both need
// the same length.
struct DeviceSpec {
    std::string where;  // under DIR/devices
    std::string name;   // counterN/name
    std::string bus;    // of the driver link
    std::string driver; // the driver's name
    std::vector<CountSpec> counts;
    std::vector<const char *> signals;
    std::vector<int> encoders; // per count: encoder 1..3 or 0
};

std::vector<DeviceSpec> devices_of(CounterDriver d) {
    std::vector<DeviceSpec> out;
    switch (d) {
    case CounterDriver::Ready: break;
    case CounterDriver::Quad8: {
        // Probe leaves every count in pulse-direction with A and B disabled;
        // normal count mode wraps at 25 bits.
        DeviceSpec dev{"isa/104-quad-8.0", "104-quad-8.0", "isa", "104-quad-8", {}, {}, {}};
        for (int y = 0; y < 8; ++y) {
            static const char *const names[8] = {"Channel 1 Count", "Channel 2 Count", "Channel 3 Count",
                                                 "Channel 4 Count", "Channel 5 Count", "Channel 6 Count",
                                                 "Channel 7 Count", "Channel 8 Count"};
            // The boot ceiling 0x1FFFFFF (33554431) makes the count wrap after 2^25 values, while
            // a written ceiling may not pass 0xFFFFFF (16777215).
            dev.counts.push_back({names[y], "pulse-direction",
                                  "pulse-direction\nquadrature x1 a\nquadrature x2 a\nquadrature x4", 0x1FFFFFF,
                                  0xFFFFFF, true, true,
                                  {{"count_mode", "normal"}, {"preset", "0"}, {"preset_enable", "1"}},
                                  {{"floor", "0"},
                                   {"count_mode_available", "normal\nrange limit\nnon-recycle\nmodulo-n"},
                                   {"direction", "forward"}}});
            // Channels 1 to 3 follow encoders 1 to 3; the other five get 0 and stay where they
            // are.
            dev.encoders.push_back(y < 3 ? y + 1 : 0);
        }
        // build() numbers the signal folders by position in this list, so signal0 to signal15 are
        // the A and B pairs and signal16 to signal23 the index inputs.
        static const char *const sig[24] = {
            "Channel 1 Quadrature A", "Channel 1 Quadrature B", "Channel 2 Quadrature A", "Channel 2 Quadrature B",
            "Channel 3 Quadrature A", "Channel 3 Quadrature B", "Channel 4 Quadrature A", "Channel 4 Quadrature B",
            "Channel 5 Quadrature A", "Channel 5 Quadrature B", "Channel 6 Quadrature A", "Channel 6 Quadrature B",
            "Channel 7 Quadrature A", "Channel 7 Quadrature B", "Channel 8 Quadrature A", "Channel 8 Quadrature B",
            "Channel 1 Index",        "Channel 2 Index",        "Channel 3 Index",        "Channel 4 Index",
            "Channel 5 Index",        "Channel 6 Index",        "Channel 7 Index",        "Channel 8 Index"};
        dev.signals.assign(sig, sig + 24);
        out.push_back(dev);
        break;
    }
    case CounterDriver::TiEqep: {
        // The eQEP's position counter is off and its maximum (the
        // ceiling) is 0 after reset; its decoder is in quadrature mode.
        const char *const units[3][2] = {{"48300000.epwmss", "48300180.counter"},
                                         {"48302000.epwmss", "48302180.counter"},
                                         {"48304000.epwmss", "48304180.counter"}};
        for (int i = 0; i < 3; ++i) {
            DeviceSpec dev{std::string("platform/ocp/") + units[i][0] + "/" + units[i][1], units[i][1], "platform",
                           "ti-eqep-cnt", {}, {"QEPA", "QEPB"}, {i + 1}};
            // A ceiling of 0 means the count is taken modulo 1, so it reads 0 even when enabled
            // until a larger ceiling is written.
            dev.counts.push_back({"QPOSCNT", "quadrature x4", "quadrature x4\npulse-direction\nincrease\ndecrease", 0,
                                  0xFFFFFFFF, true, true, {}, {}});
            out.push_back(dev);
        }
        break;
    }
    case CounterDriver::IntelQep: {
        // Probe disables the unit; the ceiling can be set only while it is
        // disabled, and the one function is quadrature x4.
        for (int i = 0; i < 3; ++i) {
            const std::string pci = "0000:00:18." + std::to_string(i);
            DeviceSpec dev{"pci0000:00/" + pci, pci, "pci", "intel-qep", {}, {"Phase A", "Phase B", "Index"}, {i + 1}};
            // The two false flags make `count` and `function` read-only files; write_setting()
            // looks at that mode and refuses a new function.
            dev.counts.push_back({"Channel 1 Count", "quadrature x4", "quadrature x4", 0xFFFFFFFF, 0xFFFFFFFF, false,
                                  false, {{"preset_enable", "0"}, {"spike_filter_ns", "0"}}, {}});
            out.push_back(dev);
        }
        break;
    }
    case CounterDriver::Stm32Timer: {
        // A timer counts its internal clock until a quadrature mode is
        // chosen, and its ceiling starts at the counter's largest value:
        // 32 bits on TIM2, TIM5 and TIM23, 16 bits on TIM3.
        const struct {
            const char *address;
            uint64_t max;
            int encoder;
        } timers[4] = {{"40000000", 0xFFFFFFFF, 1}, {"40000400", 0xFFFF, 0}, {"40000c00", 0xFFFFFFFF, 2},
                       {"4000e000", 0xFFFFFFFF, 3}};
        // The encoder comes from the table and not from the loop index: the 16-bit timer becomes
        // counter1 with no encoder, so encoders 2 and 3 are on counter2 and counter3.
        for (const auto &t : timers) {
            const std::string timer = std::string(t.address) + ".timer";
            DeviceSpec dev{"platform/soc/" + timer + "/" + timer + ":counter",
                           timer + ":counter",
                           "platform",
                           "stm32-timer-counter",
                           {},
                           {"Channel 1", "Channel 2", "Clock", "Channel 3", "Channel 4"},
                           {t.encoder}};
            dev.counts.push_back({"STM32 Timer Counter", "increase",
                                  "increase\nquadrature x2 a\nquadrature x2 b\nquadrature x4", t.max, t.max, true, true,
                                  {{"prescaler", "1"}, {"num_overflows", "0"}},
                                  {{"direction", "forward"}}});
            out.push_back(dev);
        }
        break;
    }
    }
    return out;
}

} // namespace

const char *const kCounterDriverNames = "104-quad-8, ti-eqep, intel-qep or stm32-timer";

// Ready is not in the list, so its name "kordavex-rig" is refused like an unknown one. `out` is
// written only on a match.
bool parse_counter_driver(const std::string &name, CounterDriver &out) {
    for (CounterDriver d : {CounterDriver::Quad8, CounterDriver::TiEqep, CounterDriver::IntelQep,
                            CounterDriver::Stm32Timer}) {
        if (name == counter_driver_name(d)) {
            out = d;
            return true;
        }
    }
    return false;
}

const char *counter_driver_name(CounterDriver d) {
    switch (d) {
    case CounterDriver::Ready: return "kordavex-rig";
    case CounterDriver::Quad8: return "104-quad-8";
    case CounterDriver::TiEqep: return "ti-eqep";
    case CounterDriver::IntelQep: return "intel-qep";
    case CounterDriver::Stm32Timer: return "stm32-timer";
    }
    return "";
}

CounterTree::~CounterTree() { close(); }

// Can be called repeatedly. It closes the descriptors and forgets the counts, which makes
// is_open() false, but leaves the files on disk. It takes mu_, so it must not be called by code
// that already holds it.
void CounterTree::close() {
    std::lock_guard<std::mutex> lock(mu_);
    for (Count &c : counts_)
        for (int &fd : c.fd) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    counts_.clear();
}

std::string CounterTree::device_path() const {
    return driver_ == CounterDriver::Ready ? dir_ + "/counter0" : devices_path() + "/counter0";
}

std::string CounterTree::devices_path() const {
    return driver_ == CounterDriver::Ready ? dir_ : dir_ + "/bus/counter/devices";
}

std::vector<std::string> CounterTree::count_paths() const {
    // Indexed by encoder, not by place in the tree: for the STM32 timers, entry 1 is
    // counter2/count0. The list has three entries even before open(), when they are empty strings.
    std::vector<std::string> out(3);
    for (const Count &c : counts_)
        if (c.encoder > 0) out[static_cast<size_t>(c.encoder - 1)] = c.path;
    return out;
}

bool CounterTree::open(const std::string &dir, CounterDriver driver) {
    // Closing comes before the lock below, because close() takes the same non-recursive mutex.
    close();
    dir_ = dir;
    driver_ = driver;
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    std::string err;
    const int top = own_dir(AT_FDCWD, dir_, err);
    if (top < 0) {
        error_ = err;
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const bool ok = build(top);
    ::close(top);
    if (!ok) {
        // A failed build() may leave some counts with open descriptors. They are released here
        // directly because close() would wait for the lock this function holds.
        for (Count &c : counts_)
            for (int &fd : c.fd)
                if (fd >= 0) ::close(fd), fd = -1;
        counts_.clear();
    }
    return ok;
}

// Runs with mu_ held by open(), which also keeps ownership of `top`. On failure error_ is set and
// counts_ may hold partly opened entries for open() to clean up.
bool CounterTree::build(int top) {
    std::string err;
    if (driver_ == CounterDriver::Ready) {
        const int device = own_dir(top, "counter0", err);
        if (device < 0) {
            error_ = dir_ + "/" + err;
            return false;
        }
        bool ok = put(device, "name", "kordavex-rig\n", err, 0600);
        for (int y = 0; ok && y < 3; ++y) {
            const std::string count = "count" + std::to_string(y);
            Count c;
            c.path = dir_ + "/counter0/" + count;
            c.encoder = y + 1;
            // Only the count's descriptor is kept in this layout: write_count() does not read the
            // settings back for Ready, so fd[1] to fd[3] stay -1.
            c.ceiling = c.max_ceiling = kCeiling;
            const int cd = own_dir(device, count, err);
            ok = cd >= 0 && put(cd, "enable", "1\n", err, 0600) && put(cd, "function", "quadrature x4\n", err, 0600) &&
                 put(cd, "ceiling", "16777215\n", err, 0600) &&
                 put(cd, "name", "Channel " + std::to_string(y + 1) + " Count\n", err, 0600);
            // Position 0 until the rig says otherwise.
            if (ok) c.fd[0] = own_file(cd, "count", count_text(0, 8), err);
            ok = ok && c.fd[0] >= 0;
            if (cd >= 0) ::close(cd);
            if (!ok) err = c.path + "/" + err;
            // Added even after a failure, so that a descriptor already in `c` is reachable from
            // counts_ and gets closed.
            counts_.push_back(c);
        }
        ::close(device);
        if (!ok) error_ = err;
        return ok;
    }

    // sysfs: folders 0755, read-write attributes 0644, read-only 0444.
    const std::vector<DeviceSpec> devices = devices_of(driver_);
    const int bus_devices = own_dirs(top, "bus/counter/devices", err, 0755);
    if (bus_devices < 0) {
        error_ = dir_ + ": " + err;
        return false;
    }
    bool ok = true;
    for (size_t n = 0; ok && n < devices.size(); ++n) {
        const DeviceSpec &d = devices[n];
        const std::string counter = "counter" + std::to_string(n);
        const std::string drivers = "bus/" + d.bus + "/drivers/" + d.driver;
        const int drv = own_dirs(top, drivers, err, 0755);
        const int parent = drv < 0 ? -1 : own_dirs(top, "devices/" + d.where, err, 0755);
        if (drv >= 0) ::close(drv);
        // The link sits in the device's folder and is relative to it, for example
        // "../../../bus/isa/drivers/104-quad-8" from devices/isa/104-quad-8.0.
        ok = parent >= 0 && own_link(parent, "driver", ups("devices/" + d.where) + "/" + drivers, err);
        const int dev = ok ? own_dir(parent, counter, err, 0755) : -1;
        if (parent >= 0) ::close(parent);
        // The attributes go into the real folder under devices. The link made last gives it its
        // listed name; "../../../" leads from bus/counter/devices back to the top.
        ok = ok && dev >= 0 && put(dev, "name", d.name + "\n", err, 0444) &&
             put(dev, "num_counts", std::to_string(d.counts.size()) + "\n", err, 0444) &&
             put(dev, "num_signals", std::to_string(d.signals.size()) + "\n", err, 0444) &&
             own_link(bus_devices, counter, "../../../devices/" + d.where + "/" + counter, err);
        for (size_t k = 0; ok && k < d.signals.size(); ++k) {
            const int sd = own_dir(dev, "signal" + std::to_string(k), err, 0755);
            ok = sd >= 0 && put(sd, "name", std::string(d.signals[k]) + "\n", err, 0444);
            if (sd >= 0) ::close(sd);
        }
        for (size_t y = 0; ok && y < d.counts.size(); ++y) {
            const CountSpec &s = d.counts[y];
            const std::string count = "count" + std::to_string(y);
            Count c;
            // Two names for one folder: `path` goes through the bus link, as a reader of the tree
            // would, and `real` is the folder itself, which write_setting() compares against.
            c.path = dir_ + "/bus/counter/devices/" + counter + "/" + count;
            c.real = dir_ + "/devices/" + d.where + "/" + counter + "/" + count;
            c.encoder = d.encoders[y];
            c.ceiling = s.ceiling;
            c.max_ceiling = s.max_ceiling;
            const int cd = own_dir(dev, count, err, 0755);
            ok = cd >= 0 && put(cd, "name", std::string(s.name) + "\n", err, 0444) &&
                 put(cd, "function_available", std::string(s.available) + "\n", err, 0444);
            for (const auto &[name, value] : s.extra) ok = ok && put(cd, name, std::string(value) + "\n", err, 0644);
            for (const auto &[name, value] : s.fixed) ok = ok && put(cd, name, std::string(value) + "\n", err, 0444);
            // Each file is created only if the one before it succeeded, so `err` keeps the first
            // failure and a valid fd[3] proves that all four are open. Taking over an earlier tree
            // also resets these files to the boot state, with count 0 and enable 0.
            if (ok) c.fd[0] = own_file(cd, "count", count_text(0, 10), err, s.count_writable ? 0644 : 0444);
            if (ok && c.fd[0] >= 0) c.fd[1] = own_file(cd, "enable", "0\n", err, 0644);
            if (ok && c.fd[1] >= 0)
                c.fd[2] = own_file(cd, "function", std::string(s.function) + "\n", err,
                                   s.function_writable ? 0644 : 0444);
            if (ok && c.fd[2] >= 0) c.fd[3] = own_file(cd, "ceiling", std::to_string(s.ceiling) + "\n", err, 0644);
            ok = ok && c.fd[3] >= 0;
            if (cd >= 0) ::close(cd);
            if (!ok) err = c.real + "/" + err;
            counts_.push_back(c);
        }
        if (dev >= 0) ::close(dev);
    }
    ::close(bus_devices);
    // A failure inside a count already carries the full path, which starts with dir_; other
    // messages get it put in front here.
    if (!ok) error_ = err.rfind(dir_, 0) == 0 ? err : dir_ + ": " + err;
    return ok;
}

// Called with mu_ held. The count is computed from a reference point and not added up step by
// step, so rounding does not build up between moves while the settings stay the same.
void CounterTree::write_count(Count &c, int64_t position) {
    const int64_t before = c.placed ? c.position : position;
    c.position = position;
    c.placed = true;
    if (driver_ == CounterDriver::Ready) {
        // Masking gives the 24-bit wrap in both directions: position -1 becomes 16777215 and
        // 16777216 becomes 0.
        c.count = static_cast<uint64_t>(position) & kCeiling;
        const std::string text = count_text(c.count, 8);
        if (pwrite(c.fd[0], text.data(), text.size(), 0) < 0) return;
        return;
    }
    // The settings as they stand now: whoever wrote them.
    const bool enabled = read_fd(c.fd[1]) == "1";
    const std::string function = read_fd(c.fd[2]);
    uint64_t ceiling = c.ceiling;
    // If the file cannot be parsed, the ceiling in force stays.
    parse_u64(read_fd(c.fd[3]), ceiling);
    const bool quadrature = function.rfind("quadrature", 0) == 0;
    // Positions arrive in x4 counts, four to a cycle. x4 uses them as they are, x2 halves them,
    // and x1 and the non-quadrature functions take one in four.
    const int divisor = !quadrature ? 4 : function.find("x4") != std::string::npos ? 1
                                      : function.find("x2") != std::string::npos ? 2
                                                                                 : 4;
    // When one of these differs from the last write, counting restarts from the previous position
    // and count. If the encoder stood at 1000 with count 0 when an x4 count was enabled, position
    // 1010 then gives 10 and not 1010.
    if (enabled != c.counting || divisor != c.divisor || ceiling != c.ceiling) {
        c.counting = enabled;
        c.divisor = divisor;
        c.ceiling = ceiling;
        c.ref_position = before;
        c.ref_count = c.count;
    }
    if (c.counting) {
        // Integer division drops the fraction of this result only: with divisor 2, moves of 3 and
        // 3 from the reference give 1 and then 3.
        const int64_t moved = (position - c.ref_position) / divisor;
        // Not quadrature: every edge of A counts up, whichever way the cord goes.
        const uint64_t raw = quadrature ? c.ref_count + static_cast<uint64_t>(moved)
                                        : c.ref_count + static_cast<uint64_t>(moved < 0 ? -moved : moved);
        // With ceiling 16777215, a raw value of 16777217 becomes 1. The largest 64-bit ceiling is
        // handled apart because adding 1 would give 0, and a remainder by zero is undefined.
        c.count = ceiling == UINT64_MAX ? raw : raw % (ceiling + 1);
    }
    // Written even while disabled, with the held value. The number kept in memory wins over
    // whatever someone else put into the file.
    const std::string text = count_text(c.count, 10);
    if (pwrite(c.fd[0], text.data(), text.size(), 0) < 0) return;
}

// Expects channel 1 to 3, since 0 marks counts without an encoder. On a closed tree there are no
// counts and nothing happens.
void CounterTree::set_position(int channel, int64_t counts) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Count &c : counts_)
        if (c.encoder == channel && c.fd[0] >= 0) write_count(c, counts);
}

// The lock is taken once per channel, so another thread may get in between two of the updates.
void CounterTree::set_positions(int64_t c1, int64_t c2, int64_t c3) {
    set_position(1, c1);
    set_position(2, c2);
    set_position(3, c3);
}

int CounterTree::write_attribute(const std::string &path, const std::string &value) {
    std::lock_guard<std::mutex> lock(mu_);
    Count *count = nullptr;
    // `count` can be set even when the setting is refused, hence the check of `result` as well.
    // Before the first position has arrived there is nothing to re-base, and the first
    // set_position() starts from its own value.
    const int result = write_setting(path, value, count);
    // The setting holds from where the encoder stands now.
    if (result == 0 && count != nullptr && count->placed && count->fd[0] >= 0) write_count(*count, count->position);
    return result;
}

int CounterTree::write_setting(const std::string &path, const std::string &value, Count *&count) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ENOENT;
    const std::string attribute = path.substr(slash + 1);
    char real[PATH_MAX];
    // Only the folder is resolved, so a path through bus/counter/devices and one through devices
    // lead to the same count. The attribute name is compared as text.
    if (realpath(path.substr(0, slash).c_str(), real) == nullptr) return ENOENT;
    for (Count &c : counts_) {
        char mine[PATH_MAX];
        if (realpath((c.real.empty() ? c.path : c.real).c_str(), mine) != nullptr && std::strcmp(mine, real) == 0)
            count = &c;
    }
    if (count == nullptr) return ENOENT;
    const std::string dir = count->real.empty() ? count->path : count->real;
    const auto read_file = [&](const char *name) {
        const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const std::string text = read_fd(fd);
        if (fd >= 0) ::close(fd);
        return text;
    };
    const auto write_file = [&](int fd, const std::string &text) {
        // The newline is added back because `v` below is trimmed. As in own_file(), the text is
        // written first and the leftover cut afterwards.
        const std::string line = text + "\n";
        if (pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
            ftruncate(fd, static_cast<off_t>(line.size())) != 0)
            return errno;
        return 0;
    };
    const std::string v = trim(value);
    const bool enabled = read_fd(count->fd[1]) == "1";
    uint64_t number = 0;
    const bool is_number = parse_u64(v, number);

    if (attribute == "enable") {
        if (v != "0" && v != "1") return EINVAL;
        return write_file(count->fd[1], v);
    }
    if (attribute == "function") {
        struct stat sb {};
        // The permission bits have to be checked by hand: fd[2] was opened for writing before the
        // mode became 0444, so a write through it would still succeed.
        if (fstat(count->fd[2], &sb) != 0 || (sb.st_mode & S_IWUSR) == 0) return EACCES; // intel-qep: one function
        // Newlines on both sides make the search match whole lines: "quadrature x2" is refused
        // although "quadrature x2 a" is listed.
        const std::string available = "\n" + read_file("function_available") + "\n";
        if (available.find("\n" + v + "\n") == std::string::npos) return EINVAL;
        return write_file(count->fd[2], v);
    }
    if (attribute == "ceiling") {
        if (!is_number) return EINVAL;
        // On the 16-bit timer 65535 is accepted and 65536 gives ERANGE.
        if (number > count->max_ceiling) return ERANGE;
        // 104-quad-8 takes a ceiling (its preset) only in a limited count
        // mode; intel-qep only while the unit is disabled.
        if (driver_ == CounterDriver::Quad8) {
            const std::string mode = read_file("count_mode");
            if (mode != "range limit" && mode != "modulo-n") return EINVAL;
        }
        if (driver_ == CounterDriver::IntelQep && enabled) return EBUSY;
        return write_file(count->fd[3], v);
    }
    if (attribute == "count_mode" && driver_ == CounterDriver::Quad8) {
        if (v != "normal" && v != "range limit" && v != "non-recycle" && v != "modulo-n") return EINVAL;
        // This file has no descriptor kept in Count, so it is opened for the one write.
        const int fd = ::open((dir + "/count_mode").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        int r = write_file(fd, v);
        ::close(fd);
        // Normal and non-recycle modes wrap at the 25-bit limit again.
        if (r == 0 && (v == "normal" || v == "non-recycle")) r = write_file(count->fd[3], "33554431");
        return r;
    }
    // What is left, such as `count`, `name` or an attribute this code does not handle, is refused.
    return EACCES;
}

namespace {

// One shell word at `i`: plain, or in single quotes with '\'' for a quote.
bool shell_word(const std::string &t, size_t &i, std::string &out) {
    // On success `i` stands on the character that ended the word, or at the end of the text, so
    // the caller can compare what follows. Pieces are joined as a shell does: 'it'\''s' gives
    // it's. An unclosed quote or an empty word returns false.
    out.clear();
    while (i < t.size() && t[i] != ' ' && t[i] != '\n' && t[i] != ';' && t[i] != ')') {
        if (t[i] == '\'') {
            const size_t end = t.find('\'', i + 1);
            if (end == std::string::npos) return false;
            out += t.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (t[i] == '\\' && i + 1 < t.size()) {
            out += t[i + 1];
            i += 2;
        } else {
            out += t[i++];
        }
    }
    return !out.empty();
}

} // namespace

std::vector<CounterTree::Command> CounterTree::run_commands(const std::string &text) {
    std::vector<Command> out;
    const std::string echo = "echo ", pipe = " | sudo tee ";
    // Starting again one character later lets the search pass over an "echo " that is not followed
    // by the expected pipe.
    for (size_t at = text.find(echo); at != std::string::npos; at = text.find(echo, at + 1)) {
        size_t i = at + echo.size();
        Command c{{}, {}, 0};
        if (!shell_word(text, i, c.value) || text.compare(i, pipe.size(), pipe) != 0) continue;
        i += pipe.size();
        if (!shell_word(text, i, c.file)) continue;
        // No shell is started. The write takes mu_ itself, so this function must not hold it, and
        // a refused command is recorded without stopping the later ones.
        c.result = write_attribute(c.file, c.value);
        out.push_back(c);
    }
    return out;
}

} // namespace kdx
