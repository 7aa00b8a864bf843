// The file module: reading only what a user's own regular file holds, and
// replacing a file whole with its mode, its owner and an optional backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "kdxseam/files.h"
#include "kdxtest/scratch.h"

namespace {

namespace fs = std::filesystem;
using kdx::test::read_text;
using kdx::test::write_text;

mode_t mode_of(const std::string &p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ReplaceFile, KeepsTheModeOfTheFileAndOfItsBackup) {
    kdx::test::Scratch s;
    const std::string p = s.file("out.csv");
    std::string error;
    for (const mode_t m : {0640, 0600, 0664}) {
        SCOPED_TRACE(m);
        write_text(p, "old\n");
        ASSERT_EQ(::chmod(p.c_str(), m), 0);
        ASSERT_TRUE(kdx::replace_file(p, "new\n", true, error)) << error;
        EXPECT_EQ(read_text(p), "new\n");
        EXPECT_EQ(mode_of(p), m);
        EXPECT_EQ(read_text(p + ".bak"), "old\n");
        EXPECT_EQ(mode_of(p + ".bak"), m);
        fs::remove(p + ".bak");
    }
    // A new file: what a plain create gives.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(kdx::replace_file(s.file("fresh"), "x", true, error)) << error;
    EXPECT_EQ(mode_of(s.file("fresh")), 0666 & ~mask);
    EXPECT_FALSE(fs::exists(s.file("fresh.bak")));
    EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"fresh", "out.csv"})) << "no temporary left";
}

TEST(ReplaceFile, ErrorsNameTheUsersPathAndLeaveEverythingAsItWas) {
    kdx::test::Scratch s;
    fs::create_directory(s.path() / "folder");
    write_text(s.file("target"), "kept");
    fs::create_symlink(s.file("target"), s.file("link"));
    fs::create_directory(s.path() / "has.bak");
    write_text(s.file("has"), "has");
    struct Case {
        std::string path;
        bool backup;
        const char *says;
    } cases[] = {
        {s.file("no/such/folder/all.csv"), false, "No such file"},
        {s.file("folder"), false, "not a regular file"},
        {s.file("has"), true, "has.bak exists and is not a regular file"},
        {s.file("link"), true, "symbolic link"},
    };
    const auto before = names_in(s.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(kdx::replace_file(c.path, "data", c.backup, error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find(".tmp"), std::string::npos) << error;
    }
    EXPECT_EQ(names_in(s.path()), before);
    EXPECT_EQ(read_text(s.file("has")), "has");

    // Without a backup a link is replaced, never followed.
    std::string error;
    ASSERT_TRUE(kdx::replace_file(s.file("link"), "new", false, error)) << error;
    EXPECT_FALSE(fs::is_symlink(s.file("link")));
    EXPECT_EQ(read_text(s.file("link")), "new");
    EXPECT_EQ(read_text(s.file("target")), "kept");
}

TEST(ReadRegularFile, ReadsAPlainFileAndRefusesTheRest) {
    kdx::test::Scratch s;
    write_text(s.file("plain"), std::string(1000, 'x'));
    fs::create_symlink(s.file("plain"), s.file("link"));
    ASSERT_EQ(::mkfifo(s.file("fifo").c_str(), 0600), 0);
    std::string out, error;
    ASSERT_TRUE(kdx::read_regular_file(s.file("plain"), 1000, out, error)) << error;
    EXPECT_EQ(out.size(), 1000u);
    struct Case {
        std::string path;
        std::size_t limit;
        const char *says;
    } cases[] = {
        {s.file("plain"), 999, "too large"},
        {s.file("link"), 4096, "symbolic link"},
        {s.file("fifo"), 4096, "not a regular file"}, // and no hang waiting for a writer
        {"/dev/null", 4096, "not a regular file"},
        {s.file("missing"), 4096, "cannot open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(kdx::read_regular_file(c.path, c.limit, out, error));
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

} // namespace
