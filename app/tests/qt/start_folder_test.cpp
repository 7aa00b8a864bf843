// The desktop entry's --menu-start: one private folder for kordavex.cfg and
// the measurement files, wherever the launcher started the program.
#include <QDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "setup_support.h"
#include "startfolder.h"

namespace {

namespace fs = std::filesystem;
using kdx::ui::enter_private_folder;

class StartFolder : public ::testing::Test {
protected:
    void SetUp() override {
        home = kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name()) / "home";
        fs::create_directories(home);
        launcher = home.parent_path() / "launcher";
        fs::create_directories(launcher);
        fs::current_path(launcher);
        const char *h = std::getenv("HOME");
        saved_home = h != nullptr ? std::optional<std::string>(h) : std::nullopt;
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home) setenv("HOME", saved_home->c_str(), 1);
        else unsetenv("HOME");
    }
    static fs::path cwd() { return fs::current_path(); }

    fs::path home, launcher;
    std::optional<std::string> saved_home;
};

TEST_F(StartFolder, MenuStartCreatesAPrivateFolderAndWorksThere) {
    std::string a0 = "kordavexinterface", a1 = "-geometry", a2 = "+0+0", a3 = "--menu-start";
    char *argv[] = {a0.data(), a1.data(), a3.data(), a2.data(), nullptr};
    int argc = 4;
    ASSERT_EQ(kdx::ui::take_menu_start(argc, argv), -1);
    // The option is gone, the others stay in order.
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[1], "-geometry");
    EXPECT_STREQ(argv[2], "+0+0");
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(cwd(), home / "kordavex");
    struct stat st {};
    ASSERT_EQ(stat((home / "kordavex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The window's own messages name this folder.
    EXPECT_EQ(QDir::current().absoluteFilePath("kordavex.cfg").toStdString(), (home / "kordavex/kordavex.cfg").string());

    // Again with the folder there, its files kept.
    std::ofstream(home / "kordavex/kordavex.cfg") << "x";
    fs::current_path(launcher);
    char *again[] = {a0.data(), a3.data(), nullptr};
    argc = 2;
    ASSERT_EQ(kdx::ui::take_menu_start(argc, again), -1);
    EXPECT_EQ(cwd(), home / "kordavex");
    EXPECT_TRUE(fs::exists("kordavex.cfg"));
}

TEST_F(StartFolder, WithoutTheOptionNothingChanges) {
    std::string a0 = "kordavexinterface", a1 = "--version";
    char *argv[] = {a0.data(), a1.data(), nullptr};
    int argc = 2;
    EXPECT_EQ(kdx::ui::take_menu_start(argc, argv), -1);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[1], "--version");
    EXPECT_EQ(cwd(), launcher);
    EXPECT_FALSE(fs::exists(home / "kordavex"));
}

TEST_F(StartFolder, RefusesWhatAnotherUserCouldPlantOrSwap) {
    const fs::path target = home / "elsewhere";
    fs::create_directories(target);
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> make;
        const char *reason;
    };
    const Case cases[] = {
        {"symbolic link to a folder", [&](const fs::path &p) { fs::create_directory_symlink(target, p); },
         "symbolic link"},
        {"dangling symbolic link", [&](const fs::path &p) { fs::create_symlink(home / "nowhere", p); },
         "symbolic link"},
        {"regular file", [](const fs::path &p) { std::ofstream(p) << "x"; }, "not a folder"},
        {"folder others may write", [](const fs::path &p) {
             fs::create_directory(p);
             chmod(p.c_str(), 0777);
         }, "may be written by other users"},
        {"folder its group may write", [](const fs::path &p) {
             fs::create_directory(p);
             chmod(p.c_str(), 0770);
         }, "may be written by other users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = home / "kordavex";
        fs::remove_all(p);
        c.make(p);
        const auto refused = enter_private_folder(p.string());
        ASSERT_TRUE(refused.has_value());
        EXPECT_THAT(*refused, testing::HasSubstr(p.string()));
        EXPECT_THAT(*refused, testing::HasSubstr(c.reason));
        EXPECT_EQ(cwd(), launcher);
        EXPECT_FALSE(fs::exists(target / "kordavex.cfg"));
    }
}

TEST_F(StartFolder, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path p = home / "kordavex";
    fs::create_directory(p);
    chmod(p.c_str(), 0700);
    ASSERT_EQ(chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const auto refused = enter_private_folder(p.string());
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused, testing::HasSubstr("belongs to another user"));
    EXPECT_EQ(cwd(), launcher);
}

} // namespace
