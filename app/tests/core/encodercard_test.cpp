#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encodercard.h"

namespace {

bool all_bound(const EncoderCard &c) {
    return c.read_encoders_ && c.configure_encoders && c.reset_encoders_ && c.calibrate_encoder && c.cord_length &&
           c.measure && c.init_top_cords && c.read_parameter && c.create_mfile && c.close_mfile &&
           c.take_measurement;
}

TEST(EncoderCard, CandidatesAreBesideTheProgramThenTheInstalledLibdirThenLib) {
    // The SONAME, so that an installed runtime without the development link
    // is found; the installed directory is the one this build installs to.
    EXPECT_EQ(std::string(kdx::kLibraryName), KDX_TEST_SONAME);
    const std::string so = KDX_TEST_SONAME;
    std::vector<std::string> expected{"/opt/kdx/bin/" + so, "/opt/kdx/bin/" KDX_TEST_LIBDIR_FROM_BINDIR "/" + so};
    if (expected.back() != "/opt/kdx/bin/../lib/" + so) expected.push_back("/opt/kdx/bin/../lib/" + so);
    EXPECT_EQ(kdx::library_candidates("/opt/kdx/bin/kordavexinterface"), expected);
    EXPECT_TRUE(kdx::library_candidates("").empty());
}

TEST(EncoderCard, ProgramPathIsThisProcess) {
    const std::string self = kdx::program_path();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(std::filesystem::path(self).filename(), "app_encodercard_test");
}

TEST(EncoderCard, BindsTheBuiltLibraryBesideTheProgram) {
    // The tests are built into the same directory as the library; another
    // working directory must not matter.
    std::filesystem::current_path("/");
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(std::filesystem::canonical(r.path), std::filesystem::canonical(KDX_LIBRARY_PATH));
    EXPECT_TRUE(all_bound(card));
}

TEST(EncoderCard, MissingLibraryNamesEveryPlaceLookedIn) {
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {"/nonexistent/a/libkordavex.so", "/nonexistent/b/libkordavex.so"}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(kdx::kLibraryName), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("/nonexistent/a/libkordavex.so: No such file or directory"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("/nonexistent/b/libkordavex.so"), std::string::npos) << r.error;
    EXPECT_EQ(card.measure, nullptr);
}

TEST(EncoderCard, SystemPathIsTriedLastAndNamed) {
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {"/nonexistent/libkordavex.so"}, true);
    // Not installed on the build machine.
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("the system library path"), std::string::npos) << r.error;
}

TEST(EncoderCard, NotALibraryIsReported) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-bind-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto bogus = dir / "libkordavex.so";
    FILE *f = fopen(bogus.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a shared object\n", f);
    fclose(f);
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {bogus.string()}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(bogus.string()), std::string::npos) << r.error;
    std::filesystem::remove_all(dir);
}

TEST(EncoderCard, MissingNamesAreListed) {
    // The C library loads fine but has none of the eleven names.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&fopen), &info), 0);
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {info.dli_fname}, false);
    EXPECT_FALSE(r.ok);
    for (const char *name : {"read_encoders_", "configure_encoders", "take_measurement", "close_mfile"})
        EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(info.dli_fname), std::string::npos) << r.error;
    EXPECT_FALSE(all_bound(card));
    EXPECT_EQ(card.read_encoders_, nullptr);
}

// A private folder under the temporary directory with a copy of the built
// library in it, made and removed per test.
class LibraryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kdx-safe-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "lib");
        chmod(dir_.c_str(), 0700);
        chmod((dir_ / "lib").c_str(), 0755);
        lib_ = dir_ / "lib" / kdx::kLibraryName;
        std::filesystem::copy_file(KDX_LIBRARY_PATH, lib_);
        chmod(lib_.c_str(), 0644);
    }
    void TearDown() override {
        chmod((dir_ / "lib").c_str(), 0755);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, lib_;
};

TEST_F(LibraryFolder, PrivateCopyLoads) {
    EXPECT_EQ(kdx::unsafe_library_reason(lib_), "");
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {lib_.string()}, false);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(all_bound(card));
}

TEST_F(LibraryFolder, WhatAnotherUserCouldChangeIsRefusedWithPathAndReason) {
    const std::string libdir = (dir_ / "lib").string();
    const auto relax = [](const std::filesystem::path &p, mode_t m) { ASSERT_EQ(chmod(p.c_str(), m), 0); };
    struct Case {
        const char *name;
        std::function<void()> change;
        std::string expected; // part of the message
    } cases[] = {
        {"folder writable by all", [&] { relax(dir_ / "lib", 0777); }, "the folder " + libdir + " is writable by every user (mode 0777)"},
        {"sticky shared folder", [&] { relax(dir_ / "lib", 01777); }, "the folder " + libdir + " is writable by every user (mode 1777)"},
        {"folder writable by the group", [&] { relax(dir_ / "lib", 0775); }, "the folder " + libdir + " is writable by its group (mode 0775)"},
        {"file writable by all", [&] { relax(lib_, 0666); }, "the file is writable by every user (mode 0666)"},
        {"folder above writable by all", [&] { relax(dir_, 0777); }, "the folder " + dir_.string() + " is writable by every user"},
        {"link to a file in an open folder",
         [&] {
             std::filesystem::create_directories(dir_ / "open");
             std::filesystem::rename(lib_, dir_ / "open" / "real.so");
             std::filesystem::create_symlink(dir_ / "open" / "real.so", lib_);
             relax(dir_ / "open", 0777);
         },
         "the folder " + (dir_ / "open").string() + " is writable by every user"},
        {"not a regular file",
         [&] {
             std::filesystem::remove(lib_);
             ASSERT_EQ(mkfifo(lib_.c_str(), 0600), 0);
         },
         lib_.string() + " is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change();
        EncoderCard card;
        const auto r = kdx::bind_encoder_card(card, {lib_.string(), KDX_LIBRARY_PATH}, false);
        EXPECT_FALSE(r.ok);
        // The search ends there: the next, harmless candidate is not taken instead.
        EXPECT_NE(r.error.find(lib_.string() + " was not loaded: " + c.expected), std::string::npos) << r.error;
        EXPECT_EQ(card.read_encoders_, nullptr);
    }
}

TEST_F(LibraryFolder, FileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    ASSERT_EQ(chown(lib_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(kdx::unsafe_library_reason(lib_), "the file belongs to another user (uid 65534)");
    ASSERT_EQ(chown(lib_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown((dir_ / "lib").c_str(), 65534, 65534), 0);
    EXPECT_EQ(kdx::unsafe_library_reason(lib_), "the folder " + (dir_ / "lib").string() + " belongs to another user (uid 65534)");
}

} // namespace
