// The rig's stand-in counter sysfs tree.
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>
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

// A work folder named by process id, so that test processes running side by side do not share one.
// Within a process the path is the same each time, and both constructor and destructor wipe it, so
// only one Scratch may live at a time.
struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("kdx-ctree-" + std::to_string(getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// A file that cannot be opened gives an empty string, so comparing with some expected text also
// checks that the file is there.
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
    // Compared as a whole, so a single permission bit for group or others fails it.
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
    // The inode taken here is compared after all the writes. Replacing the file by a new one would
    // change it, and a reader holding the old file open would no longer see the counts move.
    struct stat before {};
    ASSERT_EQ(::stat(count2.c_str(), &before), 0);
    std::ifstream held(count2, std::ios::binary);
    struct Case {
        int64_t position;
        const char *text;
    } cases[] = {{1, "00000001\n"}, {16777215, "16777215\n"}, {16777216, "00000000\n"},
                 {-1, "16777215\n"}, {-16777217, "16777215\n"}, {(int64_t{1} << 40) + 42, "00000042\n"}};
    // The count is the position modulo 2^24. So 16777216 reads 0, -1 reads 16777215, -16777217 is
    // one below -2^24 and reads 16777215 too, and 2^40 + 42 leaves 42 because 2^40 is a multiple
    // of 2^24.
    for (const Case &c : cases) {
        tree.set_position(2, c.position);
        held.seekg(0);
        // Eight digits and the newline. Asking for exactly that many does not run into the end of
        // the file, so the stream stays usable for the next case; a shorter text would leave null
        // characters in the string and fail the comparison.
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
    // The last case left 42 in this count, so the zero read below must come from the second
    // open().
    CounterTree again;
    ASSERT_TRUE(again.open(dir.string())) << again.error();
    EXPECT_EQ(slurp(count2), "00000000\n");
}

// Each case plants one obstacle where the tree would go. open() must then fail, leave the tree
// closed and give an error text.
TEST(CounterTree, RefusesSymlinksFifosAndFolderThatAreNotItsOwn) {
    Scratch s;
    const fs::path target = s.dir / "elsewhere";
    fs::create_directories(target);
    struct Case {
        const char *what;
        // Called with a path that does not exist yet, so each case creates just as much of the
        // tree as its obstacle needs.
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
             // The text shows whether a write went through the link: it must still be there at the
             // end.
             std::ofstream(target / "precious") << "keep";
             fs::create_symlink(target / "precious", d / "counter0/count1/count");
         }},
        {"a count file is a FIFO",
         [&](const fs::path &d) {
             // A plain open of a FIFO for writing waits until a reader comes, so without a refusal
             // this case could hang rather than fail.
             fs::create_directories(d / "counter0/count2");
             ASSERT_EQ(mkfifo((d / "counter0/count2/count").c_str(), 0600), 0);
         }},
        {"the folder's parent is missing", [&](const fs::path &) {}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path d = s.dir / ("t" + std::to_string(n++));
        // The missing parent is made here and not by plant(): the folder above "deeper" is never
        // created. The case is picked by the word "parent" in its text, which no other case may
        // contain.
        if (std::string(c.what).find("parent") != std::string::npos) d = d / "deeper";
        c.plant(d);
        CounterTree tree;
        EXPECT_FALSE(tree.open(d.string()));
        EXPECT_FALSE(tree.is_open());
        EXPECT_FALSE(tree.error().empty());
    }
    // The third case has put its file in the target by now, so it is the kept text that decides.
    EXPECT_TRUE(fs::is_empty(target) || slurp(target / "precious") == "keep");
    // Root owns "/", so the refusal expected here holds only for other users.
    if (geteuid() != 0) {
        CounterTree tmp;
        EXPECT_FALSE(tmp.open("/")) << "not this user's folder";
    }
}

// Each driver's tree as the kernel shows it after boot: the names a user
// and the library look for, sysfs's modes, and the state the driver leaves.
TEST(CounterTree, EachDriverAsItStandsAtBoot) {
    struct Case {
        CounterDriver driver;
        const char *name;
        const char *device;   // counter0's folder under DIR/devices
        const char *driver_link; // the parent device's driver, under DIR/bus
        // The first number counts the entries in DIR/bus/counter/devices; the other two look
        // inside counter0 only. 104-quad-8 has one device with eight counts, the other drivers
        // have several devices whose counter0 holds one count.
        size_t devices, counts_in_first, signals_in_first;
        const char *count_name, *function, *ceiling;
        bool function_writable;
        // In the order of the cords. They need not be neighbours: stm32-timer passes over
        // counter1, whose ceiling is too small for 24 bits, as the next test shows.
        std::vector<std::string> encoder_counts; // relative to DIR/bus/counter/devices
    };
    const Case cases[] = {
        {CounterDriver::Quad8, "104-quad-8", "isa/104-quad-8.0", "isa/drivers/104-quad-8", 1, 8, 24,
         "Channel 1 Count", "pulse-direction", "33554431", true, {"counter0/count0", "counter0/count1", "counter0/count2"}},
        {CounterDriver::TiEqep, "ti-eqep", "platform/ocp/48300000.epwmss/48300180.counter", "platform/drivers/ti-eqep-cnt",
         3, 1, 2, "QPOSCNT", "quadrature x4", "0", true, {"counter0/count0", "counter1/count0", "counter2/count0"}},
        {CounterDriver::IntelQep, "intel-qep", "pci0000:00/0000:00:18.0", "pci/drivers/intel-qep", 3, 1, 3,
         "Channel 1 Count", "quadrature x4", "4294967295", false,
         {"counter0/count0", "counter1/count0", "counter2/count0"}},
        {CounterDriver::Stm32Timer, "stm32-timer", "platform/soc/40000000.timer/40000000.timer:counter",
         "platform/drivers/stm32-timer-counter", 4, 1, 5, "STM32 Timer Counter", "increase", "4294967295", true,
         {"counter0/count0", "counter2/count0", "counter3/count0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CounterDriver parsed{};
        ASSERT_TRUE(parse_counter_driver(c.name, parsed));
        EXPECT_EQ(parsed, c.driver);
        EXPECT_STREQ(counter_driver_name(c.driver), c.name);
        Scratch s;
        const fs::path dir = s.dir / "sys";
        for (int run = 0; run < 2; ++run) { // a second run finds the tree at boot again
            CounterTree tree;
            ASSERT_TRUE(tree.open(dir.string(), c.driver)) << tree.error();
            const fs::path devices = dir / "bus/counter/devices";
            EXPECT_EQ(tree.devices_path(), devices.string());
            EXPECT_EQ(tree.device_path(), (devices / "counter0").string());
            std::vector<std::string> want;
            for (const auto &rel : c.encoder_counts) want.push_back((devices / rel).string());
            // The whole list is compared because its order matters: entry n belongs to cord n + 1,
            // and the tests below index it that way.
            EXPECT_EQ(tree.count_paths(), want);

            size_t n = 0;
            for (const auto &e : fs::directory_iterator(devices)) {
                // symlink_status() looks at the entry itself; a status that follows links would
                // report the folder behind it.
                EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
                ++n;
            }
            EXPECT_EQ(n, c.devices);
            const fs::path counter0 = devices / "counter0";
            // canonical() resolves the links on both sides and throws when a path does not exist,
            // so equal results mean that both lead to the same real folder.
            EXPECT_EQ(fs::canonical(counter0), fs::canonical(dir / "devices" / c.device / "counter0"));
            EXPECT_EQ(fs::canonical(dir / "devices" / c.device / "driver"), fs::canonical(dir / "bus" / c.driver_link));
            size_t counts = 0, signals = 0;
            for (const auto &e : fs::directory_iterator(counter0)) {
                const std::string f = e.path().filename().string();
                // rfind at position 0 is a test for the prefix. The folder check keeps plain files
                // with such a name out of the numbers.
                if (f.rfind("count", 0) == 0 && fs::is_directory(e)) ++counts;
                if (f.rfind("signal", 0) == 0 && fs::is_directory(e)) {
                    ++signals;
                    EXPECT_FALSE(slurp(e.path() / "name").empty());
                }
            }
            EXPECT_EQ(counts, c.counts_in_first);
            EXPECT_EQ(signals, c.signals_in_first);
            const fs::path count0 = counter0 / "count0";
            EXPECT_EQ(slurp(count0 / "name"), std::string(c.count_name) + "\n");
            EXPECT_EQ(slurp(count0 / "enable"), "0\n") << "every driver starts disabled";
            EXPECT_EQ(slurp(count0 / "function"), std::string(c.function) + "\n");
            EXPECT_EQ(slurp(count0 / "ceiling"), std::string(c.ceiling) + "\n");
            // The newline ties the match to the end of a line. The function must be on offer even
            // where the driver starts with another one, as stm32-timer does with "increase".
            EXPECT_NE(slurp(count0 / "function_available").find("quadrature x4\n"), std::string::npos);
            const auto mode = [](const fs::path &p) { return fs::status(p).permissions() & fs::perms::all; };
            using fs::perms;
            // In octal: 0755 for the folder, 0644 for a setting that can be written and 0444 for
            // one that is read-only.
            EXPECT_EQ(mode(count0), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                        perms::others_exec);
            EXPECT_EQ(mode(count0 / "enable"), perms::owner_read | perms::owner_write | perms::group_read |
                                                   perms::others_read);
            EXPECT_EQ(mode(count0 / "name"), perms::owner_read | perms::group_read | perms::others_read);
            EXPECT_EQ((mode(count0 / "function") & perms::owner_write) != perms::none, c.function_writable);
            // Ten digits, enough for 4294967295, where the plain tree has eight.
            EXPECT_EQ(slurp(count0 / "count"), "0000000000\n");
            // Disabled, it stands still whatever the encoder does.
            tree.set_positions(500, 600, 700);
            EXPECT_EQ(slurp(count0 / "count"), "0000000000\n");
            // Only the first run leaves the count enabled. The second open() must undo that, which
            // the checks of "enable" and "count" above then prove.
            if (run == 0) {
                ASSERT_EQ(tree.write_attribute((count0 / "enable").string(), "1"), 0);
                tree.set_positions(800, 600, 700);
                EXPECT_EQ(slurp(count0 / "enable"), "1\n");
            }
        }
    }
}

// Counting follows the settings; write_attribute takes what the driver
// takes and refuses the rest with its error.
TEST(CounterTree, CountsAndRefusesAsTheDriverDoes) {
    Scratch s;
    const fs::path dir = s.dir / "sys";
    {
        // stm32 TIM2: counts only once enabled and in quadrature; wraps at
        // the ceiling.  TIM3 is 16 bits wide.
        CounterTree tree;
        ASSERT_TRUE(tree.open(dir.string(), CounterDriver::Stm32Timer)) << tree.error();
        const std::string tim2 = tree.count_paths()[0];
        // TIM3 carries no cord and is missing from count_paths(), so its path is put together by
        // hand.
        const std::string tim3 = tree.devices_path() + "/counter1/count0";
        EXPECT_EQ(tree.write_attribute(tim3 + "/ceiling", "16777215"), ERANGE);
        EXPECT_EQ(tree.write_attribute(tim3 + "/ceiling", "65535"), 0);
        EXPECT_EQ(tree.write_attribute(tim2 + "/function", "quadrature x3"), EINVAL);
        EXPECT_EQ(tree.write_attribute(tim2 + "/name", "x"), EACCES);
        EXPECT_EQ(tree.write_attribute(tim2 + "/enable", "1"), 0);
        // The 40 steps from 100 to 140 make 10 pulses at four steps each. The first position of
        // 100 adds nothing to the count.
        tree.set_position(1, 100);
        tree.set_position(1, 140);
        EXPECT_EQ(slurp(fs::path(tim2) / "count"), "0000000010\n") << "'increase' counts up by pulses, not position";
        EXPECT_EQ(tree.write_attribute(tim2 + "/function", "quadrature x4"), 0);
        // The change of function keeps the 10 already counted; from here on each step counts, up
        // or down.
        tree.set_position(1, 150);
        tree.set_position(1, 120);
        EXPECT_EQ(slurp(fs::path(tim2) / "count"), "4294967286\n") << "10 + 10 - 30, wrapped at 2^32";
        EXPECT_EQ(tree.write_attribute(tim2 + "/ceiling", "16777215"), 0);
        // The total runs on through the change of ceiling: -10 and another 20 down make -30. The
        // count wraps at the ceiling plus one, so it reads 16777216 - 30 = 16777186.
        tree.set_position(1, 100);
        EXPECT_EQ(slurp(fs::path(tim2) / "count"), "0016777186\n") << "-30 wrapped at 2^24";
    }
    {
        CounterTree tree;
        ASSERT_TRUE(tree.open((s.dir / "qep").string(), CounterDriver::IntelQep)) << tree.error();
        const std::string c = tree.count_paths()[1];
        // Refused although the value is the one already set: the attribute's mode counts before
        // its value.
        EXPECT_EQ(tree.write_attribute(c + "/function", "quadrature x4"), EACCES) << "one function, read-only";
        EXPECT_EQ(tree.write_attribute(c + "/ceiling", "16777215"), 0);
        EXPECT_EQ(tree.write_attribute(c + "/enable", "1"), 0);
        EXPECT_EQ(tree.write_attribute(c + "/ceiling", "4294967295"), EBUSY) << "only while disabled";
        // The count is still enabled here, yet the answer is ERANGE and not EBUSY: a value out of
        // range is refused as such first.
        EXPECT_EQ(tree.write_attribute(c + "/ceiling", "4294967296"), ERANGE);
        EXPECT_EQ(tree.write_attribute(c + "/enable", "yes"), EINVAL);
    }
    {
        CounterTree tree;
        ASSERT_TRUE(tree.open((s.dir / "quad8").string(), CounterDriver::Quad8)) << tree.error();
        const std::string c = tree.count_paths()[2];
        EXPECT_EQ(tree.write_attribute(c + "/ceiling", "16777215"), EINVAL) << "normal mode has no settable ceiling";
        // The order matters: the ceiling can be set only after leaving normal mode, and going back
        // to normal brings the fixed ceiling again in place of 999.
        EXPECT_EQ(tree.write_attribute(c + "/count_mode", "modulo-n"), 0);
        EXPECT_EQ(tree.write_attribute(c + "/ceiling", "999"), 0);
        EXPECT_EQ(tree.write_attribute(c + "/count_mode", "normal"), 0);
        EXPECT_EQ(slurp(fs::path(c) / "ceiling"), "33554431\n");
        // A path outside this tree's folder is unknown to it.
        EXPECT_EQ(tree.write_attribute((s.dir / "elsewhere/enable").string(), "1"), ENOENT);
    }
}

// The settings an operator writes at rest (with `echo ... | sudo tee`, or
// through the driver) count from where the cord stands: a full pull then
// reads the full count, from its first step on, and the cord back at its
// start reads 0 again.
TEST(CounterTree, ASettingWrittenAtRestMissesNoStepOfTheNextPull) {
    struct Case {
        CounterDriver driver;
        std::vector<std::pair<const char *, const char *>> settings; // attribute, value
        // False writes the file directly, as tee does, and the tree finds the change at the next
        // set_positions(). True goes through write_attribute(), with no such call before the pull
        // starts.
        bool through_driver;
    } cases[] = {
        {CounterDriver::Stm32Timer, {{"function", "quadrature x4"}, {"enable", "1"}}, false},
        {CounterDriver::Stm32Timer, {{"function", "quadrature x4"}, {"enable", "1"}}, true},
        {CounterDriver::TiEqep, {{"ceiling", "4294967295"}, {"enable", "1"}}, false},
        {CounterDriver::TiEqep, {{"ceiling", "4294967295"}, {"enable", "1"}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(counter_driver_name(c.driver)) + (c.through_driver ? ", through the driver" : ", tee"));
        Scratch s;
        CounterTree tree;
        ASSERT_TRUE(tree.open((s.dir / "sys").string(), c.driver)) << tree.error();
        const int cord = 2;
        // Cords count from 1, the list from 0.
        const fs::path count = tree.count_paths()[cord - 1];
        tree.set_positions(500, 0, 700); // at rest in zero position, mirrored as the rig does
        for (const auto &[attribute, value] : c.settings) {
            if (c.through_driver) {
                ASSERT_EQ(tree.write_attribute((count / attribute).string(), value), 0) << attribute;
            } else {
                // The temporary stream is closed at the end of this statement, so the text is in
                // the file before the tree looks at it in the next one.
                std::ofstream(count / attribute) << value << "\n";
                tree.set_positions(500, 0, 700); // the mirror's next tick at rest
            }
        }
        // Out along the bar in the rig's steps, then back.
        for (int64_t n = 24; n < 27869; n += 24) tree.set_position(cord, n);
        // Steps of 24 end at 27864, so this call adds the last 5. Had the first step been lost,
        // the count would read 27845.
        tree.set_position(cord, 27869);
        EXPECT_EQ(slurp(count / "count"), "0000027869\n");
        // Going down from 27869 the loop ends at 5, and the call after it brings the cord to 0.
        for (int64_t n = 27869; n > 0; n -= 24) tree.set_position(cord, n);
        tree.set_position(cord, 0);
        EXPECT_EQ(slurp(count / "count"), "0000000000\n");
    }
}

// Covers the options first, then the script player with a plain tree, with a path it cannot use
// and with a driver's tree.
TEST(CounterTree, TheScriptPlayerAndTheCommandLineWriteIt) {
    Scratch s;
    const Options o = parse_options({"--counter-tree", "/tmp/t", "--script", "a.rig"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.counter_tree, "/tmp/t");
    EXPECT_EQ(parse_options({"--counter-tree"}).error, "--counter-tree needs a value");
    const Options d = parse_options({"--counter-tree", "/tmp/t", "--counter-driver", "ti-eqep"});
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.counter_driver, "ti-eqep");
    // An unknown driver name is answered with the names that are accepted.
    EXPECT_NE(parse_options({"--counter-tree", "/tmp/t", "--counter-driver", "eqep"}).error.find("104-quad-8, ti-eqep"),
              std::string::npos);
    EXPECT_EQ(parse_options({"--counter-driver", "ti-eqep"}).error, "--counter-driver goes with --counter-tree");

    const fs::path script = s.dir / "s.rig";
    // The bar is 100 long and cord 2 has a scale of 0.5 per count, so pulling it along the bar
    // gives 100 / 0.5 = 200 counts, while cord 1 stays at 0.
    std::ofstream(script) << "bar 100\nscale 2 0.5\nmode bar 2\n";
    std::ostringstream out, err;
    ASSERT_EQ(run_script(script.string(), (s.dir / "link").string(), out, err, {}, (s.dir / "tree").string()), 0)
        << err.str();
    EXPECT_EQ(slurp(s.dir / "tree/counter0/count0/count"), "00000000\n");
    EXPECT_EQ(slurp(s.dir / "tree/counter0/count1/count"), "00000200\n");

    // A tree that cannot be written stops the player before it plays.
    const fs::path blocked = s.dir / "blocked";
    // A plain file stands where the tree's folder should be, so the player must return 1 with a
    // message.
    std::ofstream(blocked) << "a file, not a folder";
    err.str("");
    EXPECT_EQ(run_script(script.string(), (s.dir / "link2").string(), out, err, {}, blocked.string()), 1);
    EXPECT_NE(err.str().find("cannot write the counter tree"), std::string::npos) << err.str();

    // A driver's tree at boot stands still: the counts are disabled.
    ASSERT_EQ(run_script(script.string(), (s.dir / "link3").string(), out, err, {}, (s.dir / "eqep").string(),
                         "ti-eqep"),
              0)
        << err.str();
    // This is cord 2 again, moved by the same script that gave 200 in the plain tree.
    EXPECT_EQ(slurp(s.dir / "eqep/bus/counter/devices/counter1/count0/count"), "0000000000\n");
}

} // namespace
} // namespace kdx::rig
