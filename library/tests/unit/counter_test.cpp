// The card over kernel counters, on stand-in sysfs trees in a temporary
// folder.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CounterTree.h"
#include "card.h"
#include "counter.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder for one test's trees.
struct TempTree {
    fs::path dir;
    TempTree() {
        static std::atomic<int> serial{0};
        dir = fs::temp_directory_path() / ("kdx-counter-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A file with exactly `text` (created with its folders).
    void put(const fs::path &rel, const std::string &text) const {
        const fs::path p = rel.is_absolute() ? rel : dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // A counter device with `counts` counts, each a valid 24-bit quadrature count.
    void device(const std::string &name, int counts) const {
        for (int y = 0; y < counts; ++y) {
            const std::string c = name + "/count" + std::to_string(y);
            put(c + "/count", "0\n");
            put(c + "/enable", "1\n");
            put(c + "/function", "quadrature x4\n");
            put(c + "/ceiling", "16777215\n");
        }
        put(name + "/name", "test-counter\n");
    }
};

// Lines written to a diagnostic stream.
struct Diag {
    char buf[16384] = {};
    std::FILE *f = fmemopen(buf, sizeof buf - 1, "w");
    ~Diag() { std::fclose(f); }
    std::string text() {
        std::fflush(f);
        return buf;
    }
    size_t lines() {
        const std::string t = text();
        return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    }
};

// A clock the test moves and a count of preads.
std::atomic<int64_t> g_now{1'000'000'000};
std::atomic<int> g_preads{0};
void (*g_after_pread)() = nullptr;
kdx::CounterSys test_sys() {
    return kdx::CounterSys{[](int fd, void *buf, size_t n, off_t off) {
                               ++g_preads;
                               const ssize_t r = ::pread(fd, buf, n, off);
                               if (g_after_pread != nullptr) g_after_pread();
                               return r;
                           },
                           [] { return g_now.load(); }};
}
void later() { g_now += kdx::KernelCounters::kCheckNs + 1; }

CountTriple read(const kdx::PortIo &io) {
    kdx::LibraryState st;
    CountTriple c{};
    kdx::read_encoders(st, io, &c);
    return c;
}

TEST(CounterChoice, DiscoveryAndTheEnvironmentTable) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, int>> devices; // name, counts
        const char *env;                                  // "@" stands for the tree's folder
        std::vector<std::string> chosen;                  // relative to the devices folder
        const char *error_has;
        std::vector<std::pair<std::string, std::string>> files = {}; // written after the devices
        std::vector<std::string> skipped = {};                        // what the choice passed over
    };
    const Case cases[] = {
        {"one device with three counts or more, next to one with one",
         {{"counter0", 1}, {"counter1", 4}},
         nullptr,
         {"counter1/count0", "counter1/count1", "counter1/count2"},
         nullptr},
        {"three devices with one count each, taken in name order",
         {{"counter10", 1}, {"counter2", 1}, {"counter0", 1}, {"counter1", 1}},
         nullptr,
         {"counter0/count0", "counter1/count0", "counter2/count0"},
         nullptr},
        {"two devices with three counts", {{"counter0", 3}, {"counter1", 3}}, nullptr, {}, "counter1: 3 counts"},
        {"nothing usable", {{"counter0", 2}, {"counter1", 1}}, nullptr, {}, "counter0: 2 counts, counter1: 1 count"},
        {"no devices", {}, nullptr, {}, "no devices"},
        {"one device named", {}, "@/counter5/", {"counter5/count0", "counter5/count1", "counter5/count2"}, nullptr},
        {"three counts named", {}, "@/a/count0:@/b/count3:@/c/count1", {"a/count0", "b/count3", "c/count1"}, nullptr},
        {"two paths", {}, "@/a:@/b", {}, "three count directories separated by ':'"},
        {"an empty path", {}, "@/a::@/c", {}, "three count directories"},
        // Device paths hold ':' on PCI and STM32 boards.
        {"a PCI device path",
         {{"pci0000:00/0000:00:18.0/counter0", 3}},
         "@/pci0000:00/0000:00:18.0/counter0",
         {"pci0000:00/0000:00:18.0/counter0/count0", "pci0000:00/0000:00:18.0/counter0/count1",
          "pci0000:00/0000:00:18.0/counter0/count2"},
         nullptr},
        {"three STM32 counts, each path with ':'",
         {{"40000000.timer:counter/counter0", 1}, {"40000c00.timer:counter/counter2", 1}, {"4000e000.timer:counter/counter3", 1}},
         "@/40000000.timer:counter/counter0/count0:@/40000c00.timer:counter/counter2/count0/:@/4000e000.timer:counter/counter3/count0",
         {"40000000.timer:counter/counter0/count0", "40000c00.timer:counter/counter2/count0",
          "4000e000.timer:counter/counter3/count0"},
         nullptr},
        {"a folder of devices, looked in", {{"counter3", 1}, {"counter1", 1}, {"counter2", 1}}, "@",
         {"counter1/count0", "counter2/count0", "counter3/count0"}, nullptr},
        {"one count named alone", {{"counter0", 1}}, "@/counter0/count0", {}, "names one count"},
        // Only counts that can follow a quadrature encoder are chosen.
        {"a count that only counts up is passed over",
         {{"counter0", 1}, {"counter1", 1}, {"counter2", 1}, {"counter3", 1}},
         nullptr,
         {"counter1/count0", "counter2/count0", "counter3/count0"},
         nullptr,
         {{"counter0/count0/function", "increase\n"}, {"counter0/count0/function_available", "increase\n"},
          {"counter0/name", "interrupt-counter\n"}, {"counter2/count0/function", "pulse-direction\n"},
          {"counter2/count0/function_available", "pulse-direction\nquadrature x4\n"}},
         {"counter0 (interrupt-counter) count0: no quadrature mode (function_available: 'increase')"}},
        {"a device's counts without quadrature do not count towards its three",
         {{"counter0", 4}},
         nullptr,
         {"counter0/count0", "counter0/count2", "counter0/count3"},
         nullptr,
         {{"counter0/count1/function", "increase\n"}, {"counter0/count1/function_available", "increase\ndecrease\n"}},
         {"counter0 (test-counter) count1: no quadrature mode (function_available: 'increase?decrease')"}},
        {"too few that can", {{"counter0", 1}, {"counter1", 1}, {"counter2", 1}}, nullptr, {}, "no usable kernel counters",
         {{"counter1/count0/function", "increase\n"}, {"counter1/count0/function_available", "increase\n"}},
         {"counter1 (test-counter) count0: no quadrature mode (function_available: 'increase')"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        fs::create_directories(t.dir);
        for (const auto &[name, n] : c.devices) t.device(name, n);
        for (const auto &[rel, text] : c.files) t.put(rel, text);
        std::string env;
        if (c.env != nullptr)
            for (const char *p = c.env; *p; ++p) env += *p == '@' ? t.dir.string() : std::string(1, *p);
        const kdx::CounterChoice got = kdx::choose_counts(c.env ? env.c_str() : nullptr, t.dir.string());
        std::vector<std::string> want;
        for (const auto &rel : c.chosen) want.push_back((t.dir / rel).string());
        EXPECT_EQ(got.counts, want);
        if (c.error_has != nullptr) EXPECT_NE(got.error.find(c.error_has), std::string::npos) << got.error;
        else EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.skipped, c.skipped);
    }
    const kdx::CounterChoice missing = kdx::choose_counts(nullptr, "/nonexistent-kdx/devices");
    EXPECT_TRUE(missing.counts.empty());
    EXPECT_NE(missing.error.find("does not exist"), std::string::npos) << missing.error;
}

TEST(CounterCard, SaysWhichCountsItUsesWithTheirNamesOrReadsAsAnEmptyBus) {
    TempTree t;
    kdx::CounterTree tree;
    ASSERT_TRUE(tree.open(t.dir.string())) << tree.error();
    tree.set_positions(5, 6, 7);
    Diag diag;
    auto card = kdx::make_counter_card(nullptr, t.dir.string(), diag.f, test_sys());
    const std::string d = (t.dir / "counter0").string();
    EXPECT_EQ(diag.text(), "kordavex: counter card over kernel counts: 1 = " + d +
                               "/count0 (kordavex-rig, Channel 1 Count); 2 = " + d +
                               "/count1 (kordavex-rig, Channel 2 Count); 3 = " + d +
                               "/count2 (kordavex-rig, Channel 3 Count)\n");
    const CountTriple c = read(card->port_io());
    EXPECT_EQ(c.c[0], 5);
    EXPECT_EQ(c.c[1], 6);
    EXPECT_EQ(c.c[2], 7);

    Diag none;
    auto empty = kdx::make_counter_card(nullptr, (t.dir / "no-such").string(), none.f, test_sys());
    const CountTriple e = read(empty->port_io());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.c[i], 16777215);
    EXPECT_EQ(none.lines(), 1u) << none.text();
    EXPECT_NE(none.text().find("empty bus"), std::string::npos);
}

TEST(CounterCard, CountsFollowTheKernelCountAcrossItsWrap) {
    // (preset + count - count at preset) mod 2^24 over counters that wrap at
    // 2^24, 2^25 (older 104-quad-8 drivers) and 2^32.
    struct Case {
        const char *ceiling;
        uint64_t at_preset, later;
        int32_t preset, expected;
    };
    const Case cases[] = {
        {"16777215", 16777210, 3, 0, 9},
        {"16777215", 2, 16777214, 0, 16777212},
        {"33554431", 33554430, 1, 0, 3},
        {"4294967295", 4294967290u, 5, 0, 11},
        {"4294967295", 4, 4294967295u, 100, 95},
        {"4294967295", 4294967295u, 16777216, 0x123456, 0x123456 + 16777217},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ceiling) + " from " + std::to_string(c.at_preset) + " to " + std::to_string(c.later));
        TempTree t;
        t.device("counter0", 3);
        t.put("counter0/count1/ceiling", std::string(c.ceiling) + "\n");
        t.put("counter0/count1/count", std::to_string(c.at_preset) + "\n");
        Diag diag;
        kdx::CounterCard card({(t.dir / "counter0/count0").string(), (t.dir / "counter0/count1").string(),
                               (t.dir / "counter0/count2").string()},
                              diag.f, test_sys());
        const kdx::PortIo io = card.port_io();
        kdx::write_count(io, kdx::channel_base(768, 2), c.preset);
        EXPECT_EQ(read(io).c[1], c.preset);
        t.put("counter0/count1/count", std::to_string(c.later) + "\n");
        EXPECT_EQ(read(io).c[1], c.expected & 0xFFFFFF);
        EXPECT_EQ(diag.text(), "") << "a power-of-two ceiling is fine";
    }
}

TEST(CounterCard, EachSettingThatBreaksTheCountRuleIsSaidOnceWithItsFix) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; // relative to count1
        std::string must_say;                                   // "@" stands for count1's folder
    };
    const Case cases[] = {
        {"disabled", {{"enable", "0\n"}}, "@/enable is 0: the count is disabled; fix: echo 1 | sudo tee @/enable"},
        {"not quadrature",
         {{"function", "increase\n"}, {"function_available", "increase\nquadrature x2 a\nquadrature x4\n"}},
         "@/function is 'increase', not a quadrature mode"},
        {"not quadrature, the fix", {{"function", "pulse-direction\n"}}, "fix: echo 'quadrature x4' | sudo tee @/function"},
        {"no quadrature mode at all",
         {{"function", "increase\n"}, {"function_available", "increase\ndecrease\n"}},
         "fix: this count has no quadrature mode"},
        {"odd ceiling in a limited count mode",
         {{"ceiling", "999\n"}, {"count_mode", "modulo-n\n"}},
         "@/ceiling is '999', not 2^k - 1 with k >= 24"},
        {"odd ceiling, the count mode fix",
         {{"ceiling", "999\n"}, {"count_mode", "range limit\n"}},
         "fix: echo normal | sudo tee @/count_mode"},
        {"16-bit ceiling",
         {{"ceiling", "65535\n"}},
         "fix: echo 0 | sudo tee @/enable && echo 16777215 | sudo tee @/ceiling && echo 1 | sudo tee @/enable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        t.device("counter0", 3);
        for (const auto &[name, text] : c.files) t.put("counter0/count1/" + name, text);
        const std::string count1 = (t.dir / "counter0/count1").string();
        std::string must_say;
        for (char ch : c.must_say) must_say += ch == '@' ? count1 : std::string(1, ch);
        Diag diag;
        kdx::CounterCard card({(t.dir / "counter0/count0").string(), count1, (t.dir / "counter0/count2").string()},
                              diag.f, test_sys());
        const kdx::PortIo io = card.port_io();
        // Said at the start, once, and reading goes on.
        EXPECT_EQ(diag.lines(), 1u) << diag.text();
        EXPECT_NE(diag.text().find("kordavex: counter channel 2: "), std::string::npos) << diag.text();
        EXPECT_NE(diag.text().find(must_say.substr(0, must_say.find(';'))), std::string::npos) << diag.text();
        if (must_say.find("fix: ") != std::string::npos) {
            EXPECT_NE(diag.text().find(must_say.substr(must_say.find("fix: "))), std::string::npos) << diag.text();
        }
        for (int i = 0; i < 3; ++i) {
            t.put("counter0/count1/count", std::to_string(100 + i) + "\n");
            later();
            EXPECT_EQ(read(io).c[1], 100 + i);
        }
        EXPECT_EQ(diag.lines(), 1u) << diag.text();
    }
}

TEST(CounterCard, AVanishedOrGarbledCountReadsAsTheEmptyBusOnceSaidAndComesBack) {
    struct Case {
        const char *what;
        std::function<void(const TempTree &, const fs::path &)> spoil; // the count file
        bool needs_a_look;                                              // seen only at the next path check
        const char *said;
    };
    const Case cases[] = {
        {"removed", [](const TempTree &, const fs::path &p) { fs::remove(p); }, true, "does not exist"},
        {"device folder removed", [](const TempTree &, const fs::path &p) { fs::remove_all(p.parent_path()); }, true,
         "does not exist"},
        {"a FIFO in its place",
         [](const TempTree &, const fs::path &p) {
             fs::remove(p);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         true, "is not a regular file"},
        {"letters", [](const TempTree &t, const fs::path &p) { t.put(p, "abc\n"); }, false, "gives 'abc', not a count"},
        {"empty", [](const TempTree &t, const fs::path &p) { t.put(p, ""); }, false, "gives '', not a count"},
        {"negative", [](const TempTree &t, const fs::path &p) { t.put(p, "-5\n"); }, false, "not a count"},
        {"beyond 64 bits", [](const TempTree &t, const fs::path &p) { t.put(p, "18446744073709551616\n"); }, false,
         "not a count"},
        {"two numbers", [](const TempTree &t, const fs::path &p) { t.put(p, "12 13\n"); }, false, "not a count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree t;
        t.device("counter0", 3);
        const fs::path count = t.dir / "counter0/count1/count";
        t.put(count, "1000\n");
        Diag diag;
        kdx::CounterCard card({(t.dir / "counter0/count0").string(), (t.dir / "counter0/count1").string(),
                               (t.dir / "counter0/count2").string()},
                              diag.f, test_sys());
        const kdx::PortIo io = card.port_io();
        kdx::LibraryState st;
        kdx::reset_encoders(st, io);
        t.put(count, "1010\n");
        EXPECT_EQ(read(io).c[1], 10);

        c.spoil(t, count);
        if (c.needs_a_look) later();
        for (int i = 0; i < 3; ++i) {
            const CountTriple r = read(io);
            EXPECT_EQ(r.c[0], 0);
            EXPECT_EQ(r.c[1], 16777215);
            EXPECT_EQ(r.c[2], 0);
            later();
        }
        kdx::reset_encoders(st, io); // dropped on the empty bus, kept on the others
        ASSERT_EQ(diag.lines(), 1u) << diag.text();
        EXPECT_NE(diag.text().find("kordavex: counter channel 2: "), std::string::npos) << diag.text();
        EXPECT_NE(diag.text().find(count.string()), std::string::npos) << diag.text();
        EXPECT_NE(diag.text().find(c.said), std::string::npos) << diag.text();
        EXPECT_NE(diag.text().find("reads 16777215"), std::string::npos) << diag.text();

        // Back: the file again, as a rebound device makes it.
        if (fs::is_fifo(count)) fs::remove(count);
        t.device("counter0", 3);
        t.put(count, "1020\n");
        later();
        EXPECT_EQ(read(io).c[1], 20) << "counted on from the preset made before";
        EXPECT_EQ(diag.lines(), 2u) << diag.text();
        EXPECT_NE(diag.text().find(count.string() + " reads again"), std::string::npos) << diag.text();
    }
}

// Each channel's three bytes come from one pread, and a read_encoders_ makes
// three: the count below flips between 0x00FFFF and 0x010000 after every
// pread, so bytes from two samples would read 0x01FFFF or 0x000000.
int g_flip_fd = -1;
std::atomic<bool> g_flip{false};
TEST(CounterCard, OneSamplePerChannelPerReadOfTheCounts) {
    TempTree t;
    kdx::CounterTree tree;
    ASSERT_TRUE(tree.open(t.dir.string())) << tree.error();
    tree.set_positions(0xFFFF, 2, 3);
    Diag diag;
    kdx::CounterCard card({tree.device_path() + "/count0", tree.device_path() + "/count1", tree.device_path() + "/count2"},
                          diag.f, test_sys());
    const kdx::PortIo io = card.port_io();
    g_flip_fd = ::open((tree.device_path() + "/count0/count").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(g_flip_fd, 0);
    g_after_pread = [] {
        const char *text = g_flip.exchange(!g_flip.load()) ? "00065535\n" : "00065536\n";
        ASSERT_EQ(::pwrite(g_flip_fd, text, 9, 0), 9);
    };
    g_preads = 0;
    std::set<int32_t> seen;
    constexpr int kReads = 50;
    for (int i = 0; i < kReads; ++i) {
        const CountTriple c = read(io);
        seen.insert(c.c[0]);
        EXPECT_EQ(c.c[1], 2);
        EXPECT_EQ(c.c[2], 3);
    }
    g_after_pread = nullptr;
    ::close(g_flip_fd);
    EXPECT_EQ(g_preads.load(), 3 * kReads);
    EXPECT_EQ(seen, (std::set<int32_t>{0xFFFF, 0x10000}));
    EXPECT_EQ(diag.text(), "");
}

// The operator program reads on its worker thread while the UI thread reads
// and presets.  Each thread's bytes come from its own sample.  Must stay free
// of data races under ThreadSanitizer.
TEST(CounterCard, ReadsOnTwoThreadsEachGetWholeSamples) {
    TempTree t;
    kdx::CounterTree tree;
    ASSERT_TRUE(tree.open(t.dir.string())) << tree.error();
    tree.set_positions(0xFFFF, 0, 0);
    kdx::CounterCard card({tree.device_path() + "/count0", tree.device_path() + "/count1", tree.device_path() + "/count2"},
                          nullptr);
    const kdx::PortIo io = card.port_io();
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    auto reader = [&] {
        kdx::LibraryState st;
        CountTriple c{};
        while (!stop.load()) {
            kdx::read_encoders(st, io, &c);
            if (c.c[0] != 0xFFFF && c.c[0] != 0x10000) ++mixed;
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; i < 4000; ++i) tree.set_position(1, i % 2 == 0 ? 0x10000 : 0xFFFF);
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(mixed.load(), 0);
}

// stm32-lptimer-cnt and the 16-bit STM32 timers refuse a ceiling above
// 65535, so the ceiling fix cannot work there: the counter is too narrow,
// and the advice names the 32-bit timers instead.
TEST(CounterCard, ASixteenBitStm32CounterIsSaidToBeTooNarrow) {
    TempTree t;
    kdx::CounterTree tree;
    ASSERT_TRUE(tree.open((t.dir / "sys").string(), kdx::CounterDriver::Stm32Timer)) << tree.error();
    const std::string devices = tree.devices_path();
    // An STM32 low-power timer, whose count is always 16 bits wide.
    const fs::path lptim = t.dir / "devices/40009000.timer/40009000.timer:counter";
    t.put(lptim / "counter0/count0/count", "0\n");
    t.put(lptim / "counter0/count0/enable", "0\n");
    t.put(lptim / "counter0/count0/function", "quadrature x4\n");
    t.put(lptim / "counter0/count0/ceiling", "65535\n");
    t.put(lptim / "counter0/count0/name", "LPTimer Count\n");
    fs::create_directories(t.dir / "drivers/stm32-lptimer-counter");
    fs::create_directory_symlink(t.dir / "drivers/stm32-lptimer-counter", lptim / "driver");

    struct Case {
        const char *what;
        std::string count; // channel 2's count
        const char *is;
    };
    const Case cases[] = {
        {"TIM3, a 16-bit timer", devices + "/counter1/count0", "a 16-bit counter (its ceiling is 65535)"},
        {"a low-power timer", (lptim / "counter0/count0").string(), "stm32-lptimer-cnt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Diag diag;
        const std::string env = devices + "/counter0/count0:" + c.count + ":" + devices + "/counter2/count0";
        auto card = kdx::make_counter_card(env.c_str(), devices, diag.f, test_sys());
        const std::string said = diag.text();
        const std::string channel2 = said.substr(said.find("kordavex: counter channel 2: "));
        const std::string line = channel2.substr(0, channel2.find('\n'));
        EXPECT_EQ(channel2.find("kordavex: counter channel 2: ", 1), std::string::npos) << "only that: " << said;
        EXPECT_NE(said.find("kordavex: counter card over kernel counts: 1 = " + devices + "/counter0/count0"),
                  std::string::npos)
            << said;
        EXPECT_NE(line.find(c.is), std::string::npos) << line;
        EXPECT_NE(line.find("wraps at 65535, so a cord that goes back past its zero reads 65535 counts long"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("this counter is too narrow for a cord"), std::string::npos) << line;
        EXPECT_NE(line.find("TIM2 or TIM5"), std::string::npos) << line;
        EXPECT_EQ(said.find("16777215 | sudo tee " + c.count), std::string::npos) << "a ceiling the driver refuses";
    }

    // Looking for counts passes TIM3 over, and says so.
    Diag diag;
    const kdx::CounterChoice choice = kdx::choose_counts(nullptr, devices);
    EXPECT_EQ(choice.counts, tree.count_paths());
    ASSERT_EQ(choice.skipped.size(), 1u);
    EXPECT_NE(choice.skipped[0].find("counter1 (40000400.timer:counter) count0: an STM32 timer (stm32-timer-cnt) with a "
                                     "16-bit counter"),
              std::string::npos)
        << choice.skipped[0];
    auto card = kdx::make_counter_card(nullptr, devices, diag.f, test_sys());
    EXPECT_NE(diag.text().find("kordavex: counter passed over: counter1 (40000400.timer:counter)"), std::string::npos)
        << diag.text();
}

// From each driver's state at boot, the lines the card says, run as given,
// make the counts follow the encoders: nothing is left to say but that
// each count is set up.
TEST(CounterCard, EachDriverAtBootIsMadeUsableByTheLinesItSays) {
    for (kdx::CounterDriver driver : {kdx::CounterDriver::Quad8, kdx::CounterDriver::TiEqep,
                                      kdx::CounterDriver::IntelQep, kdx::CounterDriver::Stm32Timer}) {
        SCOPED_TRACE(kdx::counter_driver_name(driver));
        TempTree t;
        kdx::CounterTree tree;
        ASSERT_TRUE(tree.open((t.dir / "sys").string(), driver)) << tree.error();
        Diag diag;
        auto card = kdx::make_counter_card(nullptr, tree.devices_path(), diag.f, test_sys());
        const kdx::PortIo io = card->port_io();
        kdx::LibraryState st;
        kdx::reset_encoders(st, io);
        tree.set_positions(100, 200, 300);
        later();
        const CountTriple before = read(io);
        EXPECT_EQ(before.c[0], 0) << "disabled at boot: " << diag.text();

        const std::string advice = diag.text();
        const auto commands = tree.run_commands(advice);
        EXPECT_GE(commands.size(), 3u) << advice;
        for (const auto &c : commands) EXPECT_EQ(c.result, 0) << "echo " << c.value << " > " << c.file;
        for (int ch = 1; ch <= 3; ++ch)
            EXPECT_NE(advice.find("kordavex: counter channel " + std::to_string(ch) + ": "), std::string::npos)
                << advice;

        later();
        tree.set_positions(100, 200, 300);
        (void)read(io); // the settings are looked at again
        kdx::reset_encoders(st, io);
        tree.set_positions(90, 1200, 300 + 16777216 + 5);
        const CountTriple after = read(io);
        EXPECT_EQ(after.c[0], 16777216 - 10);
        EXPECT_EQ(after.c[1], 1000);
        EXPECT_EQ(after.c[2], 5);
        const std::string now = diag.text().substr(advice.size());
        EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 3) << now;
        EXPECT_NE(now.find("is set up now"), std::string::npos) << now;
        EXPECT_EQ(tree.run_commands(now).size(), 0u) << now;
    }
}

} // namespace

namespace {

TEST(CounterCard, APermissionRefusalNamesTheFileAndTheUdevRule) {
    TempTree t;
    t.device("counter0", 3);
    const fs::path count = t.dir / "counter0/count2/count";
    ASSERT_EQ(chmod(count.c_str(), 0), 0);
    // Root reads every file, so as root the check runs in a child that has
    // become an unprivileged user; its verdict comes back as the exit status.
    const auto check = [&]() -> int {
        Diag diag;
        kdx::CounterCard card({(t.dir / "counter0/count0").string(), (t.dir / "counter0/count1").string(),
                               (t.dir / "counter0/count2").string()},
                              diag.f, test_sys());
        int bad = 0;
        if (read(card.port_io()).c[2] != 16777215) bad |= 1;
        const std::string said = diag.text();
        if (diag.lines() != 1u) bad |= 2;
        if (said.find("no permission to read " + count.string()) == std::string::npos) bad |= 4;
        if (said.find("70-kordavex-counter.rules") == std::string::npos) bad |= 8;
        if (bad != 0) std::fprintf(stderr, "diagnostics were:\n%s", said.c_str());
        return bad;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    ASSERT_EQ(chmod(t.dir.c_str(), 0755), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 not the empty bus, 2 not one line, 4 no file named, 8 no rule named, 100 cannot drop root";
}

} // namespace
