// The rig link reader against files another local user could plant at the
// link path: none of them is read, each is named once on stderr, and none
// can block the reader.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drivers.h"
#include "riglink_format.h"

namespace {

namespace fs = std::filesystem;

// A complete link file with the magic and the positions 111, 222, 333.
void write_link(const std::string &path, mode_t mode, std::size_t size = kdx::riglink::kSize) {
    unsigned char buf[kdx::riglink::kSize] = {};
    std::memcpy(buf, kdx::riglink::kMagic, 8);
    const int64_t pos[3] = {111, 222, 333};
    std::memcpy(buf + 8, pos, sizeof pos);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, buf, size), static_cast<ssize_t>(size));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Case {
    const char *name;
    const char *reason; // in the stderr line; null: the link is read
    // Puts something at `path` (beside it: `dir`); false to skip the case.
    bool (*plant)(const std::string &path, const std::string &dir);
};

const Case kCases[] = {
    {"own 0600 file", nullptr, [](const std::string &p, const std::string &) { write_link(p, 0600); return true; }},
    {"own 0644 file", nullptr, [](const std::string &p, const std::string &) { write_link(p, 0644); return true; }},
    {"symbolic link to a good file", "symbolic link",
     [](const std::string &p, const std::string &d) {
         write_link(d + "/target", 0600);
         return ::symlink((d + "/target").c_str(), p.c_str()) == 0;
     }},
    {"group-writable file", "writable by group or others",
     [](const std::string &p, const std::string &) { write_link(p, 0660); return true; }},
    {"world-writable file", "writable by group or others",
     [](const std::string &p, const std::string &) { write_link(p, 0606); return true; }},
    {"file shorter than 64 bytes", "shorter than 64 bytes",
     [](const std::string &p, const std::string &) { write_link(p, 0600, 40); return true; }},
    {"directory", "not a regular file", [](const std::string &p, const std::string &) { return ::mkdir(p.c_str(), 0700) == 0; }},
    {"FIFO", "not a regular file", [](const std::string &p, const std::string &) { return ::mkfifo(p.c_str(), 0600) == 0; }},
    {"another user's 0644 file", "another user",
     [](const std::string &p, const std::string &) {
         write_link(p, 0644);
         // Only root can give a file away; elsewhere the case is skipped.
         return ::chown(p.c_str(), 65534, 65534) == 0;
     }},
};

TEST(RigLinkReaderChecks, OnlyTheUsersOwnRegularFileIsRead) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::temp_directory_path() / ("kdx-reader-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string path = (dir / "link").string();
        if (!c.plant(path, dir.string())) {
            std::printf("skipped: %s (%s)\n", c.name, std::strerror(errno));
            fs::remove_all(dir);
            continue;
        }

        testing::internal::CaptureStderr();
        // On its own thread, so that a reader stuck in open() on the FIFO
        // fails the test instead of hanging it: a writer end opened here
        // would set it free.
        auto read_all = std::async(std::launch::async, [&path] {
            kdx::RigLinkReader reader(path);
            int64_t first[3] = {reader.position(1), reader.position(2), reader.position(3)};
            // Retries (every 100 ms) name the refusal only once.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            for (int i = 0; i < 3; ++i) (void)reader.position(i + 1);
            return std::vector<int64_t>(first, first + 3);
        });
        if (read_all.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int rescue = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            read_all.wait();
            if (rescue >= 0) ::close(rescue);
            ADD_FAILURE() << "the reader blocked";
        }
        const std::vector<int64_t> got = read_all.get();
        const std::string err = testing::internal::GetCapturedStderr();

        if (c.reason == nullptr) {
            EXPECT_EQ(got, (std::vector<int64_t>{111, 222, 333}));
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(got, (std::vector<int64_t>{0, 0, 0}));
            EXPECT_NE(err.find(path), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        fs::remove_all(dir);
    }
}

TEST(RigLinkReaderChecks, AFileReplacedByASymbolicLinkIsLetGo) {
    const fs::path dir = fs::temp_directory_path() / ("kdx-reader-swap-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "link").string();
    write_link(path, 0600);
    kdx::RigLinkReader reader(path);
    ASSERT_EQ(reader.position(1), 111);

    // The same file, now reached through a link put in its place.
    fs::rename(path, dir / "moved");
    fs::create_symlink(dir / "moved", path);
    testing::internal::CaptureStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int64_t last = -1;
    for (int i = 0; i < 200 && last != 0; ++i) {
        last = reader.position(1);
        if (last != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, 0);
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
    fs::remove_all(dir);
}

} // namespace
