// The sysfs channel: three kernel counts read as encoder positions.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "counter.h"
#include "counter_advice.h"
#include "counter_sysfs.h"

namespace kdx {

using counter::Advice;
using counter::Fault;
using counter::FaultReport;

namespace {

constexpr const char *kAttr[4] = {"count", "enable", "function", "ceiling"};
static_assert(counter::kRules <= 8 * sizeof(unsigned));

std::atomic<uint64_t> g_next_id{1};

FaultReport open_fault(int err) {
    if (err == EACCES || err == EPERM) return {Fault::NoPermission, err, {}};
    if (err == ENOENT) return {Fault::Missing, err, {}};
    return {Fault::CannotOpen, err, {}};
}

// Opens a count attribute without following a link and without waiting on
// a FIFO planted at its path; -1 and the fault when that fails.
int open_attribute(const std::string &path, FaultReport &fault) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        fault = open_fault(errno);
        return -1;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        fault = {Fault::NotRegular, 0, {}};
        return -1;
    }
    return fd;
}

} // namespace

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

// Empty on the good path: nothing is allocated there.
struct KernelCounters::News {
    FaultReport fault;          // a failure that has just begun
    bool back = false;          // the count reads again after a failure
    std::vector<Advice> advice; // rules of the settings newly broken
    bool fit = false;           // every rule said broken is kept again
    bool any() const { return fault.fault != Fault::None || back || !advice.empty() || fit; }
};

KernelCounters::KernelCounters(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys)
    : diag_(diag), sys_(sys), id_(g_next_id.fetch_add(1)) {
    for (size_t i = 0; i < count_dirs.size() && i < 3; ++i) {
        channels_.push_back(std::make_unique<Channel>());
        channels_.back()->dir = counter::trim_slashes(count_dirs[i]);
    }
    // Open now, so that whatever is wrong is said when the program starts.
    const int64_t now = sys_.now_ns();
    for (size_t i = 0; i < channels_.size(); ++i) {
        News news;
        {
            std::lock_guard<std::mutex> lock(channels_[i]->mu);
            look_again(*channels_[i], now, news);
        }
        tell(static_cast<int>(i) + 1, *channels_[i], news);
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

std::string KernelCounters::read_attribute(int fd) const {
    if (fd < 0) return {};
    char buf[256];
    const ssize_t n = sys_.pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

void KernelCounters::tell(int channel, const Channel &ch, const News &news) {
    if (diag_ == nullptr || !news.any()) return;
    const std::string count_file = ch.dir + "/count";
    if (news.fault.fault != Fault::None)
        counter::say(diag_, counter::channel_line(channel, counter::fault_text(count_file, news.fault)));
    if (news.back) counter::say(diag_, counter::channel_line(channel, counter::back_text(count_file)));
    for (const Advice &a : news.advice) counter::say(diag_, counter::channel_line(channel, counter::advice_text(a)));
    if (news.fit) counter::say(diag_, counter::channel_line(channel, counter::settings_fit_text(ch.dir)));
}

void KernelCounters::look_again(Channel &ch, int64_t now, News &news) {
    ch.next_check_ns = now + kCheckNs;
    const std::string path = ch.dir + "/count";
    if (ch.fd[0] >= 0) {
        struct stat sb {};
        if (stat(path.c_str(), &sb) == 0 && sb.st_dev == ch.dev && sb.st_ino == ch.ino) {
            check_settings(ch, news);
            return;
        }
        close_files(ch); // gone or replaced: a descriptor of the old file would read on forever
    }
    FaultReport fault;
    const int fd = open_attribute(path, fault);
    if (fd < 0) {
        if (!ch.failing) news.fault = fault;
        ch.failing = true;
        return;
    }
    struct stat sb {};
    fstat(fd, &sb);
    ch.fd[0] = fd;
    ch.dev = sb.st_dev;
    ch.ino = sb.st_ino;
    for (int k = 1; k < 4; ++k) {
        FaultReport absent; // optional attributes
        ch.fd[k] = open_attribute(ch.dir + "/" + kAttr[k], absent);
    }
    ch.driver = counter::driver_of(ch.dir);
    ch.count_name = counter::read_small_file(ch.dir + "/name");
    check_settings(ch, news);
}

void KernelCounters::check_settings(Channel &ch, News &news) {
    counter::Settings s;
    const std::string enable = read_attribute(ch.fd[1]);
    s.has_enable = !enable.empty();
    s.enabled = enable != "0";
    s.function = read_attribute(ch.fd[2]);
    s.ceiling = read_attribute(ch.fd[3]);
    if (!s.function.empty() && !counter::is_quadrature(s.function))
        s.function_available = counter::read_small_file(ch.dir + "/function_available");
    s.count_mode = counter::read_small_file(ch.dir + "/count_mode");
    s.count_name = ch.count_name;
    s.driver = ch.driver;

    unsigned broken = 0;
    for (Advice &a : counter::settings_advice(ch.dir, s)) {
        const unsigned bit = 1u << static_cast<unsigned>(a.rule);
        broken |= bit;
        if ((ch.said & bit) == 0) news.advice.push_back(std::move(a));
    }
    news.fit = ch.said != 0 && broken == 0;
    ch.said = broken;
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
    News news;
    {
        std::lock_guard<std::mutex> lock(ch.mu);
        const int64_t now = sys_.now_ns();
        if (now >= ch.next_check_ns) look_again(ch, now, news);
        if (ch.fd[0] >= 0) {
            char buf[32];
            ssize_t n = sys_.pread(ch.fd[0], buf, sizeof buf, 0);
            ok = n >= 0 && counter::parse_count(buf, static_cast<size_t>(n), v);
            if (!ok && n >= 0) {
                // Once more: a stand-in writer may have been caught rewriting it.
                n = sys_.pread(ch.fd[0], buf, sizeof buf, 0);
                ok = n >= 0 && counter::parse_count(buf, static_cast<size_t>(n), v);
            }
            FaultReport fault;
            if (!ok && n < 0) {
                fault = {Fault::CannotRead, errno, {}};
                close_files(ch); // an unbound device's files stay dead: open afresh later
            } else if (!ok) {
                std::string text(buf, static_cast<size_t>(n));
                if (!text.empty() && text.back() == '\n') text.pop_back();
                fault = {Fault::NotANumber, 0, std::move(text)};
            }
            if (!ok && !ch.failing) news.fault = std::move(fault);
            if (ok && ch.failing) news.back = true;
            ch.failing = !ok;
        }
    }
    tell(channel, ch, news);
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
    // Unsigned to signed: the register model works modulo 2^24.
    return static_cast<int64_t>(s.value[channel - 1]);
}

} // namespace kdx
