// Kernel counters as the card's encoder source.
#include "counter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx {

namespace {

constexpr const char *kAttr[4] = {"count", "enable", "function", "ceiling"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "counter2" before "counter10": runs of digits compare as numbers.
bool name_less(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && is_digit(a[ie])) ++ie;
            while (je < b.size() && is_digit(b[je])) ++je;
            while (i + 1 < ie && a[i] == '0') ++i;
            while (j + 1 < je && b[j] == '0') ++j;
            if (ie - i != je - j) return ie - i < je - j;
            const int c = a.compare(i, ie - i, b, j, je - j);
            if (c != 0) return c < 0;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool is_dir(const std::string &path) {
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Entries of `dir` (no dot entries) for which `keep` holds, in name order.
template <typename Keep> std::vector<std::string> entries(const std::string &dir, Keep keep, bool *opened = nullptr) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (opened != nullptr) *opened = d != nullptr;
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        if (keep(name)) out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), name_less);
    return out;
}

// countY directories of a counter device, by Y.
std::vector<std::string> counts_of(const std::string &device) {
    return entries(device, [&](const std::string &n) {
        if (n.size() < 6 || n.compare(0, 5, "count") != 0) return false;
        for (size_t k = 5; k < n.size(); ++k)
            if (!is_digit(n[k])) return false;
        return is_dir(device + "/" + n);
    });
}

std::string trim_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A small attribute file read whole, without its trailing newline; empty
// when it is missing or not a regular file (a FIFO would block).
std::string read_small_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat sb {};
    std::string out;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        char buf[256];
        const ssize_t n = pread(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// For messages: printable, short.
std::string shown(const std::string &text) {
    std::string s;
    for (char c : text.substr(0, 24)) s += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > 24) s += "...";
    return "'" + s + "'";
}

// Quoted for pasting into a shell when it needs it.
std::string sh(const std::string &word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || std::strchr("/._-+:,=@%", c);
    });
    if (plain) return word;
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string tee(const std::string &value, const std::string &file) {
    return "echo " + sh(value) + " | sudo tee " + sh(file);
}

// Optional spaces, decimal digits, one optional newline: the count as sysfs
// prints it (or a stand-in pads it).
bool parse_count(const char *buf, size_t n, uint64_t &out) {
    size_t i = 0;
    while (i < n && buf[i] == ' ') ++i;
    const size_t start = i;
    uint64_t v = 0;
    for (; i < n && is_digit(buf[i]); ++i) {
        const auto d = static_cast<uint64_t>(buf[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (i == start) return false;
    if (i < n && buf[i] == '\n') ++i;
    if (i != n) return false;
    out = v;
    return true;
}

const char *const kPermissionFix =
    "install packaging/udev/70-kordavex-counter.rules in /etc/udev/rules.d, which gives the counter "
    "attributes to the group 'counter', then 'sudo groupadd -f -r counter && sudo usermod -aG counter $USER' "
    "and log in again (README, Real hardware)";

std::string open_failure(const std::string &path, int err) {
    if (err == EACCES || err == EPERM) return "no permission to read " + path + ": " + kPermissionFix;
    if (err == ENOENT) return path + " does not exist";
    return "cannot open " + path + ": " + std::strerror(err);
}

std::atomic<uint64_t> g_next_id{1};

} // namespace

CounterChoice choose_counts(const char *env, const std::string &devices_dir) {
    CounterChoice r;
    if (env != nullptr && *env != '\0') {
        std::vector<std::string> parts;
        std::string cur;
        for (const char *p = env;; ++p) {
            if (*p == ':' || *p == '\0') {
                parts.push_back(trim_slashes(cur));
                cur.clear();
                if (*p == '\0') break;
            } else {
                cur += *p;
            }
        }
        const bool none_empty = std::none_of(parts.begin(), parts.end(), [](const std::string &s) { return s.empty(); });
        if (parts.size() == 1 && none_empty) {
            for (int y = 0; y < 3; ++y) r.counts.push_back(parts[0] + "/count" + std::to_string(y));
        } else if (parts.size() == 3 && none_empty) {
            r.counts = parts;
        } else {
            r.error = "KORDAVEX_COUNTER=" + shown(env) +
                      " names no usable counts: give one counter device (its count0, count1 and count2 are used) "
                      "or three count directories separated by ':'";
        }
        return r;
    }

    bool opened = false;
    const std::string root = trim_slashes(devices_dir);
    const auto devices = entries(root, [&](const std::string &n) { return is_dir(root + "/" + n); }, &opened);
    if (!opened) {
        r.error = "no kernel counters: " + root +
                  " does not exist (it needs Linux 5.2 or later and a counter driver loaded); "
                  "or name the counts in KORDAVEX_COUNTER";
        return r;
    }
    std::vector<std::string> three_or_more, single;
    std::string found;
    for (const std::string &d : devices) {
        const auto counts = counts_of(root + "/" + d);
        if (counts.size() >= 3) three_or_more.push_back(d);
        if (counts.size() == 1) single.push_back(root + "/" + d + "/" + counts[0]);
        found += (found.empty() ? "" : ", ") + d + ": " + std::to_string(counts.size()) +
                 (counts.size() == 1 ? " count" : " counts");
    }
    if (three_or_more.size() == 1) {
        const std::string dev = root + "/" + three_or_more[0];
        const auto counts = counts_of(dev);
        for (int y = 0; y < 3; ++y) r.counts.push_back(dev + "/" + counts[static_cast<size_t>(y)]);
    } else if (single.size() >= 3) {
        r.counts.assign(single.begin(), single.begin() + 3);
    } else {
        r.error = "no usable kernel counters under " + root + " (" + (found.empty() ? "no devices" : found) +
                  "): it takes one device with three counts or three devices with one count each; "
                  "or name the counts in KORDAVEX_COUNTER";
    }
    return r;
}

CounterSys real_counter_sys() {
    return CounterSys{[](int fd, void *buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); },
                      [] {
                          return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::steady_clock::now().time_since_epoch())
                                                          .count());
                      }};
}

struct KernelCounters::Slot {
    uint64_t owner = 0;
    uint64_t value[3] = {0, 0, 0};
    bool ok[3] = {false, false, false};
    bool have[3] = {false, false, false};
};

KernelCounters::KernelCounters(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys)
    : diag_(diag), sys_(sys), id_(g_next_id.fetch_add(1)) {
    for (size_t i = 0; i < count_dirs.size() && i < 3; ++i) {
        channels_.push_back(std::make_unique<Channel>());
        channels_.back()->dir = trim_slashes(count_dirs[i]);
    }
    // Open now, so that whatever is wrong is said when the program starts.
    const int64_t now = sys_.now_ns();
    for (size_t i = 0; i < channels_.size(); ++i) {
        std::lock_guard<std::mutex> lock(channels_[i]->mu);
        look_again(static_cast<int>(i) + 1, *channels_[i], now);
    }
}

KernelCounters::~KernelCounters() {
    for (auto &ch : channels_) close_files(*ch);
}

KernelCounters::Slot &KernelCounters::slot() {
    thread_local Slot s;
    if (s.owner != id_) {
        s = Slot{};
        s.owner = id_;
    }
    return s;
}

void KernelCounters::close_files(Channel &ch) {
    for (int &fd : ch.fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void KernelCounters::fail(int channel, Channel &ch, const std::string &why) {
    if (ch.failing) return;
    ch.failing = true;
    if (diag_ != nullptr)
        std::fprintf(diag_, "kordavex: counter channel %d: %s; the channel reads 16777215 until it can be read again\n",
                     channel, why.c_str());
}

std::string KernelCounters::read_attribute(int fd) const {
    if (fd < 0) return {};
    char buf[256];
    const ssize_t n = sys_.pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void KernelCounters::look_again(int channel, Channel &ch, int64_t now) {
    ch.next_check_ns = now + kCheckNs;
    const std::string path = ch.dir + "/count";
    if (ch.fd[0] >= 0) {
        struct stat sb {};
        if (stat(path.c_str(), &sb) == 0 && sb.st_dev == ch.dev && sb.st_ino == ch.ino) {
            check_attributes(channel, ch);
            return;
        }
        close_files(ch); // gone or replaced: a descriptor of the old file would read on forever
    }
    // Non-blocking: a FIFO planted at the path must not hang the program.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        fail(channel, ch, open_failure(path, errno));
        return;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        fail(channel, ch, path + " is not a regular file");
        return;
    }
    ch.fd[0] = fd;
    ch.dev = sb.st_dev;
    ch.ino = sb.st_ino;
    for (int k = 1; k < 4; ++k) {
        ch.fd[k] = open((ch.dir + "/" + kAttr[k]).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        struct stat ab {};
        if (ch.fd[k] >= 0 && (fstat(ch.fd[k], &ab) != 0 || !S_ISREG(ab.st_mode))) {
            close(ch.fd[k]);
            ch.fd[k] = -1;
        }
    }
    check_attributes(channel, ch);
}

void KernelCounters::check_attributes(int channel, Channel &ch) {
    auto warn = [&](int which, const std::string &what, const std::string &fix) {
        if (ch.warned[which]) return;
        ch.warned[which] = true;
        if (diag_ != nullptr)
            std::fprintf(diag_, "kordavex: counter channel %d: %s; fix: %s\n", channel, what.c_str(), fix.c_str());
    };
    const std::string enable_path = ch.dir + "/enable";
    if (ch.fd[1] >= 0 && read_attribute(ch.fd[1]) == "0")
        warn(0, enable_path + " is 0: the count is disabled and stands still", tee("1", enable_path));

    if (ch.fd[2] >= 0) {
        const std::string function = read_attribute(ch.fd[2]);
        if (function.rfind("quadrature", 0) != 0 && !ch.warned[1]) {
            // Offer the best quadrature mode the driver lists.
            std::string best;
            const std::string avail = read_small_file(ch.dir + "/function_available");
            size_t start = 0;
            while (start < avail.size()) {
                size_t end = avail.find('\n', start);
                if (end == std::string::npos) end = avail.size();
                const std::string f = avail.substr(start, end - start);
                if (f == "quadrature x4" || (best.empty() && f.rfind("quadrature", 0) == 0)) best = f;
                start = end + 1;
            }
            const std::string path = ch.dir + "/function";
            warn(1, path + " is " + shown(function) +
                        ", not a quadrature mode: the count cannot follow a cord that goes back",
                 best.empty() && !avail.empty() ? "this count has no quadrature mode; wire the encoder to one that has"
                                                : tee(best.empty() ? "quadrature x4" : best, path));
        }
    }

    if (ch.fd[3] >= 0 && !ch.warned[2]) {
        const std::string text = read_attribute(ch.fd[3]);
        uint64_t ceiling = 0;
        const bool number = parse_count(text.c_str(), text.size(), ceiling);
        // 2^k - 1 with k >= 24: the count wraps where the 24-bit register
        // model's arithmetic expects it.
        const bool fits = number && ceiling >= 0xFFFFFFu && (ceiling & (ceiling + 1)) == 0;
        if (!fits) {
            const std::string path = ch.dir + "/ceiling";
            const std::string mode = read_small_file(ch.dir + "/count_mode");
            std::string fix;
            if (!mode.empty() && mode != "normal")
                fix = tee("normal", ch.dir + "/count_mode");
            else if (ch.fd[1] >= 0) // some drivers take a new ceiling only while disabled
                fix = tee("0", enable_path) + " && " + tee("16777215", path) + " && " + tee("1", enable_path);
            else
                fix = tee("16777215", path);
            warn(2, path + " is " + shown(text) +
                        ", not 2^k - 1 with k >= 24: the count does not wrap like a 24-bit counter and "
                        "positions across its wrap come out wrong",
                 fix);
        }
    }
}

bool KernelCounters::sample(int channel) {
    if (channel < 1 || channel > 3) return false;
    const auto i = static_cast<size_t>(channel - 1);
    Slot &s = slot();
    s.have[i] = true;
    s.ok[i] = false;
    if (i >= channels_.size()) return false;
    Channel &ch = *channels_[i];
    uint64_t v = 0;
    bool ok = false;
    std::string path; // for messages only: no allocation on the good path
    {
        std::lock_guard<std::mutex> lock(ch.mu);
        const int64_t now = sys_.now_ns();
        if (now >= ch.next_check_ns) look_again(channel, ch, now);
        if (ch.fd[0] < 0) return false;
        char buf[32];
        ssize_t n = sys_.pread(ch.fd[0], buf, sizeof buf, 0);
        ok = n >= 0 && parse_count(buf, static_cast<size_t>(n), v);
        if (!ok && n >= 0) {
            // Once more: a stand-in writer may have been caught rewriting it.
            n = sys_.pread(ch.fd[0], buf, sizeof buf, 0);
            ok = n >= 0 && parse_count(buf, static_cast<size_t>(n), v);
        }
        if (!ok || ch.failing) path = ch.dir + "/count";
        if (!ok && n < 0) {
            const int err = errno;
            close_files(ch); // an unbound device's files stay dead: open afresh later
            fail(channel, ch,
                 "cannot read " + path + ": " + std::strerror(err) + (err == ENODEV ? " (device gone)" : ""));
        } else if (!ok) {
            std::string text(buf, static_cast<size_t>(n));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            fail(channel, ch, path + " gives " + shown(text) + ", not a count");
        } else if (ch.failing) {
            ch.failing = false;
            if (diag_ != nullptr)
                std::fprintf(diag_,
                             "kordavex: counter channel %d: %s reads again (if the device was reset, zero the "
                             "counters again)\n",
                             channel, path.c_str());
        }
    }
    s.value[i] = v;
    s.ok[i] = ok;
    return ok;
}

bool KernelCounters::sampled(int channel) {
    if (channel < 1 || channel > 3) return false;
    Slot &s = slot();
    if (!s.have[channel - 1]) return sample(channel);
    return s.ok[channel - 1];
}

int64_t KernelCounters::position(int channel) {
    if (channel < 1 || channel > 3) return 0;
    Slot &s = slot();
    if (!s.have[channel - 1]) sample(channel);
    // Unsigned to signed: the register model works modulo 2^24 anyway.
    return static_cast<int64_t>(s.value[channel - 1]);
}

CounterCard::CounterCard(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys)
    : counters_(std::move(count_dirs), diag, sys), card_(counters_) {}

bool CounterCard::count_port(uint16_t port, int &channel, int &byte) {
    if (port < EmulatedCard::kFactoryAddress || port >= EmulatedCard::kFactoryAddress + EmulatedCard::kWindow)
        return false;
    const unsigned rel = port - EmulatedCard::kFactoryAddress;
    channel = static_cast<int>(rel / 4 + 1);
    byte = static_cast<int>(rel % 4);
    return channel <= 3 && byte != 0;
}

uint8_t CounterCard::in(uint16_t port) {
    int channel = 0, byte = 0;
    if (count_port(port, channel, byte)) {
        // The high byte is read first (card.h): it latches the channel.
        const bool ok = byte == 1 ? counters_.sample(channel) : counters_.sampled(channel);
        if (!ok) return 0xFF;
    }
    return card_.in(port);
}

void CounterCard::out(uint16_t port, uint8_t value) {
    int channel = 0, byte = 0;
    if (count_port(port, channel, byte) && !counters_.sample(channel)) return;
    card_.out(port, value);
}

PortIo CounterCard::port_io() {
    return PortIo{"counter",
                  [](void *ctx, uint16_t port) { return static_cast<CounterCard *>(ctx)->in(port); },
                  [](void *ctx, uint16_t port, uint8_t v) { static_cast<CounterCard *>(ctx)->out(port, v); },
                  this};
}

std::unique_ptr<CounterCard> make_counter_card(const char *env, const std::string &devices_dir, std::FILE *diag,
                                               CounterSys sys) {
    const CounterChoice choice = choose_counts(env, devices_dir);
    if (diag != nullptr) {
        if (choice.counts.empty()) {
            std::fprintf(diag, "kordavex: %s; the counter card reads as an empty bus\n", choice.error.c_str());
        } else {
            std::string line = "kordavex: counter card over kernel counts:";
            for (size_t i = 0; i < choice.counts.size(); ++i) {
                const std::string &dir = choice.counts[i];
                const std::string device = dir.substr(0, dir.find_last_of('/') == std::string::npos
                                                             ? 0
                                                             : dir.find_last_of('/'));
                std::string names = read_small_file(device + "/name");
                const std::string count_name = read_small_file(dir + "/name");
                if (!count_name.empty()) names += (names.empty() ? "" : ", ") + count_name;
                line += (i == 0 ? " " : "; ") + std::to_string(i + 1) + " = " + dir +
                        (names.empty() ? "" : " (" + names + ")");
            }
            std::fprintf(diag, "%s\n", line.c_str());
        }
        std::fflush(diag);
    }
    return std::make_unique<CounterCard>(choice.counts, diag, sys);
}

} // namespace kdx
