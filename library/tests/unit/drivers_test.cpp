// The emulated card and the I/O-port driver, below the card layer.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "RigLink.h"
#include "card.h"
#include "drivers.h"

namespace {

class FakeEncoders : public kdx::EncoderSource {
public:
    int64_t pos[3] = {0, 0, 0};
    int64_t position(int channel) override { return pos[channel - 1]; }
};

struct EmulatedFixture : ::testing::Test {
    FakeEncoders enc;
    kdx::EmulatedCard card{enc};
    kdx::PortIo io = card.port_io();
    kdx::LibraryState st;

    CountTriple read() {
        CountTriple c{};
        kdx::read_encoders(st, io, &c);
        return c;
    }
};

TEST_F(EmulatedFixture, CountsFollowTheEncodersRelativeToThePreset) {
    enc.pos[0] = 100;
    enc.pos[1] = -1;
    enc.pos[2] = (int64_t{1} << 24) + 5;
    CountTriple c = read(); // before any preset: position mod 2^24
    EXPECT_EQ(c.c[0], 100);
    EXPECT_EQ(c.c[1], 16777215);
    EXPECT_EQ(c.c[2], 5);

    kdx::configure_encoders(st, io, "768", "696.73");
    c = read();
    EXPECT_EQ(c.c[0], 0);
    EXPECT_EQ(c.c[1], 0);
    EXPECT_EQ(c.c[2], 0);
    EXPECT_EQ(card.control(0x14), 0x0F);
    EXPECT_EQ(card.control(0x1C), 0x05);

    enc.pos[0] += 1234;
    enc.pos[1] -= 1; // moved back past its zero
    c = read();
    EXPECT_EQ(c.c[0], 1234);
    EXPECT_EQ(c.c[1], 16777215);
    EXPECT_EQ(c.c[2], 0);

    kdx::write_count(io, kdx::channel_base(768, 3), 0x123456);
    enc.pos[2] += 10;
    EXPECT_EQ(read().c[2], 0x123456 + 10);
}

TEST_F(EmulatedFixture, WritingOneByteReplacesThatByteOfTheLiveCount) {
    enc.pos[0] = 0x0A0B0C;
    card.out(0x302, 0xEE); // middle byte of channel 1
    EXPECT_EQ(read().c[0], 0x0AEE0C);
    enc.pos[0] += 1;
    EXPECT_EQ(read().c[0], 0x0AEE0D);
}

TEST_F(EmulatedFixture, OutsideTheCardIsAnEmptyBus) {
    enc.pos[0] = 7;
    kdx::configure_encoders(st, io, "abc", "");
    EXPECT_EQ(st.CardAddress.load(), 0);
    const CountTriple c = read();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.c[i], 16777215);
    EXPECT_EQ(card.in(0x2FF), 0xFF);
    EXPECT_EQ(card.in(0x320), 0xFF);
    EXPECT_EQ(card.in(0x300), 0x00); // decoded by the card but unused
    EXPECT_EQ(card.control(0x14), 0x00); // control writes at port 20 never reached the card
}

TEST(RigLinkReader, MissingShortOrUnmarkedLinksReadZeroAndALaterRigIsPickedUp) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-link-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "link").string();
    std::filesystem::remove(path);

    kdx::RigLinkReader reader(path);
    EXPECT_EQ(reader.position(1), 0); // missing

    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fputs("KDXRIG01", f); // short
        std::fclose(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(reader.position(1), 0);
    std::filesystem::remove(path);

    kdx::RigLink link;
    ASSERT_EQ(link.open(path), kdx::RigLink::Status::Ok);
    link.set_positions(11, -22, 33);
    // Picked up within the retry interval, without restarting the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(reader.position(1), 11);
    EXPECT_EQ(reader.position(2), -22);
    EXPECT_EQ(reader.position(3), 33);

    // A wrong magic reads as zero.
    {
        std::FILE *f = std::fopen(path.c_str(), "r+b");
        std::fputs("XXXXXXXX", f);
        std::fclose(f);
    }
    EXPECT_EQ(reader.position(1), 0);
    std::filesystem::remove_all(dir);
}

TEST(RigLink, SecondExclusiveWriterIsToldTheLinkIsInUse) {
    const std::string path = (std::filesystem::temp_directory_path() / ("kdx-excl-" + std::to_string(getpid()))).string();
    kdx::RigLink a, b;
    ASSERT_EQ(a.open(path, true), kdx::RigLink::Status::Ok);
    EXPECT_EQ(b.open(path, true), kdx::RigLink::Status::InUse);
    a.close();
    EXPECT_EQ(b.open(path, true), kdx::RigLink::Status::Ok);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(path);
}

// Presets on one thread while another reads, as the automatic worker does.
// Must stay free of data races under ThreadSanitizer.
TEST(EmulatedCardConcurrency, ReadsOverlapPresetsWithoutDataRaces) {
    const std::string path = (std::filesystem::temp_directory_path() / ("kdx-race-" + std::to_string(getpid()))).string();
    kdx::RigLink link;
    ASSERT_EQ(link.open(path), kdx::RigLink::Status::Ok);
    kdx::RigLinkReader reader(path);
    kdx::EmulatedCard card(reader);
    const kdx::PortIo io = card.port_io();
    kdx::LibraryState st;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        CountTriple c{};
        while (!stop.load()) {
            kdx::read_encoders(st, io, &c);
            for (int i = 0; i < 3; ++i) ASSERT_LE(static_cast<uint32_t>(c.c[i]), 0xFFFFFFu);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        link.set_positions(i, 2 * i, -i);
        if (i % 3 == 0) kdx::reset_encoders(st, io);
        if (i % 500 == 0) kdx::configure_encoders(st, io, "768", "1");
    }
    stop = true;
    worker.join();
    std::filesystem::remove(path);
}

struct FakeSys {
    static inline int ioperm_calls = 0;
    static inline int ioperm_result = 0;
    static inline int ioperm_errno = 0;
    static inline std::vector<std::pair<uint16_t, uint8_t>> outs;
    static kdx::SysPorts ops() {
        return {[](unsigned long from, unsigned long num, int on) {
                    ++ioperm_calls;
                    EXPECT_EQ(from, 0u);
                    EXPECT_EQ(num, 0x10000u);
                    EXPECT_EQ(on, 1);
                    errno = ioperm_errno;
                    return ioperm_result;
                },
                [](uint16_t port) -> uint8_t { return static_cast<uint8_t>(port & 0xFF); },
                [](uint8_t v, uint16_t port) { outs.emplace_back(port, v); }};
    }
    static void reset(int result, int err) {
        ioperm_calls = 0;
        ioperm_result = result;
        ioperm_errno = err;
        outs.clear();
    }
};

TEST(IoPortCard, AsksForPermissionOnceAndThenUsesThePorts) {
    FakeSys::reset(0, 0);
    kdx::IoPortCard card(FakeSys::ops(), nullptr);
    EXPECT_EQ(FakeSys::ioperm_calls, 0); // not at construction
    EXPECT_EQ(card.in(0x305), 0x05);
    card.out(0x314, 0x0E);
    EXPECT_EQ(card.in(0x306), 0x06);
    EXPECT_EQ(FakeSys::ioperm_calls, 1);
    EXPECT_EQ(FakeSys::outs, (std::vector<std::pair<uint16_t, uint8_t>>{{0x314, 0x0E}}));
}

TEST(IoPortCard, RefusalIsReportedOnceAndTheBusReadsEmpty) {
    struct Case {
        int err;
        const char *must_mention;
    };
    for (const Case c : {Case{EPERM, "setcap cap_sys_rawio+ep"}, Case{ENOSYS, "no port I/O"}, Case{EINVAL, "ioperm"}}) {
        FakeSys::reset(-1, c.err);
        char buf[1024] = {};
        std::FILE *diag = fmemopen(buf, sizeof buf - 1, "w");
        kdx::IoPortCard card(FakeSys::ops(), diag);
        EXPECT_EQ(card.in(0x301), 0xFF);
        card.out(0x301, 0x12);
        EXPECT_EQ(card.in(0x302), 0xFF);
        std::fclose(diag);
        const std::string text(buf);
        EXPECT_EQ(FakeSys::ioperm_calls, 1);
        EXPECT_TRUE(FakeSys::outs.empty());
        EXPECT_NE(text.find(c.must_mention), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST(ChooseDriver, EnvironmentPicksTheDriverAndWarnsOnceOnUnknownValues) {
    struct Case {
        const char *value;
        kdx::DriverKind kind;
        bool warns;
    };
    const Case cases[] = {{nullptr, kdx::DriverKind::Emulated, false},
                          {"emulated", kdx::DriverKind::Emulated, false},
                          {"ioports", kdx::DriverKind::IoPorts, false},
                          {"counter", kdx::DriverKind::Counter, false},
                          {"IOPORTS", kdx::DriverKind::Emulated, true},
                          {"", kdx::DriverKind::Emulated, true}};
    for (const auto &c : cases) {
        char buf[512] = {};
        std::FILE *diag = fmemopen(buf, sizeof buf - 1, "w");
        EXPECT_EQ(kdx::choose_driver(c.value, diag), c.kind);
        std::fclose(diag);
        EXPECT_EQ(std::string(buf).empty(), !c.warns) << (c.value ? c.value : "(unset)");
    }
}

} // namespace

namespace {

TEST(RigLink, RefusesToWriteThroughASymlinkOrIntoAForeignFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-sym-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto target = dir / "precious";
    {
        std::FILE *f = std::fopen(target.c_str(), "wb");
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const auto link_path = dir / "link";
    std::filesystem::create_symlink(target, link_path);
    kdx::RigLink link;
    EXPECT_EQ(link.open(link_path.string()), kdx::RigLink::Status::OpenFailed);
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(std::filesystem::file_size(target), 7u); // untouched
    const auto fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(link.open(fifo.string()), kdx::RigLink::Status::OpenFailed);
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

TEST(RigLinkReader, ARigThatRecreatedTheLinkIsPickedUp) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-relink-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "link").string();
    kdx::RigLinkReader reader(path);
    {
        kdx::RigLink first;
        ASSERT_EQ(first.open(path), kdx::RigLink::Status::Ok);
        first.set_position(1, 5);
        EXPECT_EQ(reader.position(1), 5);
    }
    std::filesystem::remove(path);
    kdx::RigLink second;
    ASSERT_EQ(second.open(path), kdx::RigLink::Status::Ok);
    second.set_position(1, 500);
    // Within a retry interval and a few dozen reads the reader moves over.
    int64_t seen = 0;
    for (int round = 0; round < 30 && seen != 500; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 200; ++i) seen = reader.position(1);
    }
    EXPECT_EQ(seen, 500);
    std::filesystem::remove_all(dir);
}

} // namespace
