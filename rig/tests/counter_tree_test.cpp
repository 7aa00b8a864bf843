// The rig's stand-in counter sysfs tree.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "CounterTree.h"
#include "Scenario.h"

namespace kdx::rig {
namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("kdx-ctree-" + std::to_string(getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CounterTree, WritesA24BitQuadratureCounterInPlace) {
    Scratch s;
    const fs::path dir = s.dir / "tree"; // created, 0700
    CounterTree tree;
    ASSERT_TRUE(tree.open(dir.string())) << tree.error();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(tree.device_path(), (dir / "counter0").string());
    EXPECT_EQ(slurp(dir / "counter0/name"), "kordavex-rig\n");
    for (int y = 0; y < 3; ++y) {
        const fs::path c = dir / "counter0" / ("count" + std::to_string(y));
        EXPECT_EQ(slurp(c / "count"), "00000000\n");
        EXPECT_EQ(slurp(c / "enable"), "1\n");
        EXPECT_EQ(slurp(c / "function"), "quadrature x4\n");
        EXPECT_EQ(slurp(c / "ceiling"), "16777215\n");
        EXPECT_EQ(slurp(c / "name"), "Channel " + std::to_string(y + 1) + " Count\n");
    }

    // A reader's descriptor sees every change: same file, same width.
    const fs::path count2 = dir / "counter0/count1/count";
    struct stat before {};
    ASSERT_EQ(::stat(count2.c_str(), &before), 0);
    std::ifstream held(count2, std::ios::binary);
    struct Case {
        int64_t position;
        const char *text;
    } cases[] = {{1, "00000001\n"}, {16777215, "16777215\n"}, {16777216, "00000000\n"},
                 {-1, "16777215\n"}, {-16777217, "16777215\n"}, {(int64_t{1} << 40) + 42, "00000042\n"}};
    for (const Case &c : cases) {
        tree.set_position(2, c.position);
        held.seekg(0);
        std::string got(9, '\0');
        held.read(got.data(), 9);
        EXPECT_EQ(got, c.text) << c.position;
        EXPECT_EQ(fs::file_size(count2), 9u);
    }
    struct stat after {};
    ASSERT_EQ(::stat(count2.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A second run takes the tree over, from the zero position.
    tree.close();
    CounterTree again;
    ASSERT_TRUE(again.open(dir.string())) << again.error();
    EXPECT_EQ(slurp(count2), "00000000\n");
}

TEST(CounterTree, RefusesSymlinksFifosAndFolderThatAreNotItsOwn) {
    Scratch s;
    const fs::path target = s.dir / "elsewhere";
    fs::create_directories(target);
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> plant; // into the tree folder
    } cases[] = {
        {"the folder is a symlink",
         [&](const fs::path &d) { fs::create_directory_symlink(target, d); }},
        {"counter0 is a symlink",
         [&](const fs::path &d) {
             fs::create_directories(d);
             fs::create_directory_symlink(target, d / "counter0");
         }},
        {"a count file is a symlink",
         [&](const fs::path &d) {
             fs::create_directories(d / "counter0/count1");
             std::ofstream(target / "precious") << "keep";
             fs::create_symlink(target / "precious", d / "counter0/count1/count");
         }},
        {"a count file is a FIFO",
         [&](const fs::path &d) {
             fs::create_directories(d / "counter0/count2");
             ASSERT_EQ(mkfifo((d / "counter0/count2/count").c_str(), 0600), 0);
         }},
        {"the folder's parent is missing", [&](const fs::path &) {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path d = s.dir / ("t" + std::to_string(n++));
        if (std::string(c.what).find("parent") != std::string::npos) d = d / "deeper";
        c.plant(d);
        CounterTree tree;
        EXPECT_FALSE(tree.open(d.string()));
        EXPECT_FALSE(tree.is_open());
        EXPECT_FALSE(tree.error().empty());
    }
    EXPECT_TRUE(fs::is_empty(target) || slurp(target / "precious") == "keep");
    if (geteuid() != 0) {
        CounterTree tmp;
        EXPECT_FALSE(tmp.open("/")) << "not this user's folder";
    }
}

TEST(CounterTree, TheScriptPlayerAndTheCommandLineWriteIt) {
    Scratch s;
    const Options o = parse_options({"--counter-tree", "/tmp/t", "--script", "a.rig"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.counter_tree, "/tmp/t");
    EXPECT_EQ(parse_options({"--counter-tree"}).error, "--counter-tree needs a value");

    const fs::path script = s.dir / "s.rig";
    std::ofstream(script) << "bar 100\nscale 2 0.5\nmode bar 2\n";
    std::ostringstream out, err;
    ASSERT_EQ(run_script(script.string(), (s.dir / "link").string(), out, err, {}, (s.dir / "tree").string()), 0)
        << err.str();
    EXPECT_EQ(slurp(s.dir / "tree/counter0/count0/count"), "00000000\n");
    EXPECT_EQ(slurp(s.dir / "tree/counter0/count1/count"), "00000200\n");

    // A tree that cannot be written stops the player before it plays.
    const fs::path blocked = s.dir / "blocked";
    std::ofstream(blocked) << "a file, not a folder";
    err.str("");
    EXPECT_EQ(run_script(script.string(), (s.dir / "link2").string(), out, err, {}, blocked.string()), 1);
    EXPECT_NE(err.str().find("cannot write the counter tree"), std::string::npos) << err.str();
}

} // namespace
} // namespace kdx::rig
