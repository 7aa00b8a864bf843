// kordavex-calibrate end to end in-process: --write, and bad input that
// must leave every file as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "kdxseam/record.h"
#include "kdxtest/library_under_test.h"
#include "kdxtest/scratch.h"
#include "kordavex_version.h"
#include "kdxtest/rig_sim.h"

namespace kdx {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

std::string stored(const ParameterRecord &r) { return stored_record(r); }

// A workshop setup and its measurement file of bar poses, as the operator
// program would have written them.
struct Session {
    test::SimRig sim{rig::SetupPreset::Workshop, 4};
    ParameterRecord record;
    std::vector<cal::Pose> poses;
    std::string mfile;

    // The planned 30 poses, or the given ones.
    explicit Session(double bar = 696.73, const std::vector<rig::BarPose> *bar_poses = nullptr) {
        rig::RigParams rp = sim.model.params();
        rp.bar_length = bar;
        sim.model.set_params(rp);
        record = sim.setup();
        // The same setup plans the same poses: plan once per bar length.
        static std::map<double, std::vector<rig::BarPose>> plans;
        if (!bar_poses && !plans.count(bar)) plans[bar] = sim.planned(30);
        poses = sim.poses(bar_poses ? *bar_poses : plans[bar]);
        mfile = test::measurement_text(record, poses);
    }
};

int run(const std::vector<std::string> &args, std::string &out, std::string &err) {
    std::ostringstream o, e;
    const int rc = cal::run_cli(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
}

TEST(CalibrateCli, WriteKeepsTheOldFileAndTheLibraryRestoresTheRefinedPointsBitForBit) {
    test::ScratchDir dir;
    Session s;
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", s.mfile);
    std::string out, err;

    // Without --write: the report, and nothing written.
    ASSERT_EQ(run({"--bar", "696.73", "bar.txt"}, out, err), 0) << err;
    EXPECT_NE(out.find("Nothing written"), std::string::npos);
    EXPECT_NE(out.find("rank 9 of 9"), std::string::npos) << out;
    EXPECT_NE(out.find("std. dev."), std::string::npos);
    EXPECT_FALSE(fs::exists("kordavex.cfg.bak"));

    ASSERT_EQ(run({"--bar", "696.73", "--write", "bar.txt"}, out, err), 0) << err;
    EXPECT_EQ(read_text("kordavex.cfg.bak"), stored(s.record));
    int entries = 0;
    for (const auto &e : fs::directory_iterator(".")) (void)e, ++entries;
    EXPECT_EQ(entries, 4); // cfg, bak, its calibration file, measurements: no temporary left behind

    const cal::Priors priors = cal::setup_priors(s.record);
    const cal::Fit fit = cal::calibrate(cal::params_of(s.record), s.poses, 696.73, &priors);
    test::LibraryUnderTest lib;
    ParameterBlock block{};
    ASSERT_EQ(lib.read_parameter(block), 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(block.p[k], fit.after[k]);
        EXPECT_EQ(block.p[3 + k], fit.after[6 + k]);
        EXPECT_EQ(block.p[6 + k], fit.after[3 + k]);
    }
    EXPECT_EQ(lib.bar_length(), s.record.bar_length); // the rest of the record stays
    EXPECT_EQ(lib.card_address(), s.record.card_address);
    for (const cal::Pose &p : s.poses) {
        Vector3 restored{}, tool{};
        ASSERT_EQ(lib.measure(p.a, restored), 0);
        ASSERT_TRUE(cal::point_from_counts(fit.after, p.a, tool));
        EXPECT_EQ(std::memcmp(&restored, &tool, sizeof restored), 0);
    }
}

TEST(CalibrateCli, WriteKeepsThePermissionsOfTheFileAndItsBackup) {
    // A setup kept private stays private, and so does its previous version.
    test::ScratchDir dir;
    Session s;
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", s.mfile);
    ASSERT_EQ(::chmod("kordavex.cfg", 0600), 0);
    std::string out, err;
    ASSERT_EQ(run({"--bar", "696.73", "--write", "bar.txt"}, out, err), 0) << err;
    for (const char *name : {"kordavex.cfg", "kordavex.cfg.bak"}) {
        struct stat sb {};
        ASSERT_EQ(::stat(name, &sb), 0) << name;
        EXPECT_EQ(sb.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(sb.st_uid, ::geteuid()) << name;
    }
    EXPECT_NE(read_text("kordavex.cfg"), stored(s.record));
    EXPECT_EQ(read_text("kordavex.cfg.bak"), stored(s.record));
}

TEST(CalibrateCli, BadInputIsNamedAndWritesNothing) {
    Session s;
    const std::string good_cfg = stored(s.record);
    // Nine lines of the file: fewer than nine poses after one is dropped.
    std::string first16;
    {
        std::istringstream in(s.mfile);
        std::string l;
        for (int i = 0; i < 16 && std::getline(in, l); ++i) first16 += l + "\n";
    }
    ParameterRecord other = s.record;
    other.scale[0] *= 1.001;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void()> prepare;
        int status;
        const char *message;
    } cases[] = {
        {"bar mistyped", {"--bar", "669.73", "--write", "bar.txt"}, [] {}, 2, "was made with a bar of 696.73 mm"},
        {"bar zero", {"--bar", "0", "--write", "bar.txt"}, [] {}, 2, "above 0"},
        {"bar with a comma", {"--bar", "696,73", "--write", "bar.txt"}, [] {}, 2, "got '696,73'"},
        {"no measurement file", {"--bar", "696.73", "--write"}, [] {}, 2, "measurement file is missing"},
        {"empty file", {"--bar", "696.73", "--write", "bar.txt"}, [] { write_text("bar.txt", ""); }, 2, "no measurements"},
        {"odd number of lines", {"--bar", "696.73", "--write", "bar.txt"},
         [&] { write_text("bar.txt", s.mfile + "1000.000000 500.000000 600.000000\r\n"); }, 2, "odd number"},
        {"garbage line", {"--bar", "696.73", "--write", "bar.txt"},
         [&] { write_text("bar.txt", "1 2 x\r\n" + s.mfile); }, 2, "line 1 is neither"},
        {"fewer poses than parameters", {"--bar", "696.73", "--write", "bar.txt"},
         [&] { write_text("bar.txt", "illegal\r\n1 2 3\r\n" + first16); }, 2, "fewer than the 9"},
        {"negative scale in the parameter file", {"--bar", "696.73", "--write", "bar.txt"},
         [&] {
             ParameterRecord r = s.record;
             r.scale[1] = -r.scale[1];
             write_text("kordavex.cfg", stored(r));
         },
         2, "no calibration for cord 2"},
        {"cut parameter file", {"--bar", "696.73", "--write", "bar.txt"},
         [&] { write_text("kordavex.cfg", good_cfg.substr(0, 100)); }, 2, "cut short"},
        {"other parameter file", {"--bar", "696.73", "--write", "bar.txt"},
         [&] { write_text("kordavex.cfg", stored(other)); }, 2, "that was in force"},
        {"parameter file missing", {"--bar", "696.73", "--write", "--cfg", "none/kordavex.cfg", "bar.txt"}, [] {}, 2,
         "none/kordavex.cfg: cannot open"},
        {"parameter file is a symlink", {"--bar", "696.73", "--write", "--cfg", "link.cfg", "bar.txt"},
         [] { fs::create_symlink("kordavex.cfg", "link.cfg"); }, 2, "symbolic link"},
        {"measurement file is a FIFO", {"--bar", "696.73", "--write", "fifo"},
         [] { ASSERT_EQ(::mkfifo("fifo", 0600), 0); }, 2, "not a regular file"},
        {"backup is a folder", {"--bar", "696.73", "--write", "bar.txt"},
         [] { fs::create_directory("kordavex.cfg.bak"); }, 1, "not a regular file"},
        {"unknown option", {"--bar", "696.73", "--writ", "bar.txt"}, [] {}, 2, "unknown option '--writ'"},
    };
    for (const Case &c : cases) {
        test::ScratchDir dir;
        write_text("kordavex.cfg", good_cfg);
        write_text("bar.txt", s.mfile);
        c.prepare();
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator("."))
            files[e.path().filename().string()] = e.is_regular_file() ? read_text(e.path()) : "";
        std::string out, err;
        EXPECT_EQ(run(c.args, out, err), c.status) << c.name << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        std::map<std::string, std::string> after;
        for (const auto &e : fs::directory_iterator("."))
            after[e.path().filename().string()] = e.is_regular_file() ? read_text(e.path()) : "";
        EXPECT_EQ(after, files) << c.name;
    }
}

TEST(CalibrateCli, DroppedPosesAreNamedAndDegeneratePosesWriteNothing) {
    test::ScratchDir dir;
    Session s;
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", "illegal\r\n" + s.mfile.substr(s.mfile.find('\n') + 1));
    std::string out, err;
    EXPECT_EQ(run({"--bar", "696.73", "bar.txt"}, out, err), 0) << err;
    EXPECT_NE(out.find("Dropped pose 1 (lines 1 and 2): 'illegal' at the first end."), std::string::npos) << out;

    // Twelve flat bars at one height.
    std::vector<rig::BarPose> flat;
    for (int i = 0; i < 12; ++i) {
        const double a = i * 0.5;
        const rig::Vec3 p0{700.0 + 40.0 * i, 300.0 + 25.0 * (i % 5), 600.0};
        flat.push_back({p0, p0 + rig::Vec3{std::cos(a), std::sin(a), 0.0} * 696.73});
    }
    write_text("flat.txt", test::measurement_text(s.record, s.sim.poses(flat)));
    EXPECT_EQ(run({"--bar", "696.73", "--write", "flat.txt"}, out, err), 1);
    EXPECT_NE(err.find("one plane"), std::string::npos) << err;
    EXPECT_NE(err.find("Nothing written"), std::string::npos);
    EXPECT_FALSE(fs::exists("kordavex.cfg.bak"));
    EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
}

TEST(CalibrateCli, TheBarComesFromTheSetupAndAMistypedOneIsRefused) {
    test::ScratchDir dir;
    Session s(750.25);
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", s.mfile);
    const std::string before = read_text("kordavex.cfg");
    std::string out, err;
    // 705.25 typed for 750.25: every length 6 % short.
    EXPECT_EQ(run({"--bar", "705.25", "--write", "bar.txt"}, out, err), 2);
    EXPECT_NE(err.find("made with a bar of 750.25 mm, not 705.25 mm"), std::string::npos) << err;
    EXPECT_NE(err.find("--new-bar"), std::string::npos) << err;
    EXPECT_EQ(read_text("kordavex.cfg"), before);
    int entries = 0;
    for (const auto &e : fs::directory_iterator(".")) (void)e, ++entries;
    EXPECT_EQ(entries, 2);

    // Without --bar the setup's own length is used, and the report says what it means.
    ASSERT_EQ(run({"bar.txt"}, out, err), 0) << err;
    EXPECT_NE(out.find("Bar length 750.2500 mm"), std::string::npos) << out;
    EXPECT_NE(out.find("Every length scales with the bar"), std::string::npos);
    EXPECT_NE(out.find("The bar is taken as exact"), std::string::npos) << out;
    // Its certified uncertainty widens the deviations and the prediction.
    std::string out_u;
    ASSERT_EQ(run({"--bar-u", "0.5", "bar.txt"}, out_u, err), 0) << err;
    EXPECT_NE(out_u.find("The bar's own uncertainty, 0.5 mm (k = 2), is in the standard deviations"),
              std::string::npos) << out_u;
    auto worst = [](const std::string &text) {
        const std::size_t at = text.find("worst ");
        return at == std::string::npos ? NAN : std::stod(text.substr(at + 6));
    };
    EXPECT_GT(worst(out_u), 2.0 * worst(out)) << out_u;
    // A new bar is taken when confirmed; then the poses no longer fit the
    // setup's pulls, and the report says so through the variance factor.
    EXPECT_NE(run({"--bar", "705.25", "--new-bar", "bar.txt"}, out, err), 2) << err;
    EXPECT_NE(out.find("Bar length 705.2500 mm"), std::string::npos) << out;
    EXPECT_NE(out.find("the residuals exceed that model by far"), std::string::npos) << out;
    EXPECT_NE(out.find("The poses fit a bar of about 750"), std::string::npos) << out;
    EXPECT_EQ(read_text("kordavex.cfg"), before);
}

TEST(CalibrateCli, AWrongModelIsNamedAndNotWrittenEvenWhenForced) {
    // The planned poses of a 750.25 mm bar; the same poses of a bar 45 mm
    // shorter; and pose 7 with its second end 3 mm further along the bar.
    const std::vector<rig::BarPose> none;
    Session setup(750.25, &none);
    std::vector<rig::BarPose> planned = setup.sim.planned(30), shorter = planned, misplaced = planned;
    for (rig::BarPose &p : shorter) p.b = p.a + (p.b - p.a) * (705.25 / 750.25);
    misplaced[6].b = misplaced[6].b + (misplaced[6].b - misplaced[6].a) * (3.0 / 750.25);
    const struct {
        const char *name;
        const std::vector<rig::BarPose> &poses;
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {"705.25 typed for 750.25", planned, {"--bar", "705.25", "--new-bar", "--write", "--force", "bar.txt"},
         "The poses fit a bar of about 750"},
        {"poses of a 705.25 bar, the setup's 750.25", shorter, {"--write", "--force", "bar.txt"},
         "The poses fit a bar of about 705"},
        {"one end 3 mm off", misplaced, {"--write", "--force", "bar.txt"},
         "pose 7 (lines 13-14): its length is 3.0 mm off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        Session s(750.25, &c.poses);
        write_text("kordavex.cfg", stored(s.record));
        write_text("bar.txt", s.mfile);
        std::string out, err;
        EXPECT_EQ(run(c.args, out, err), 1) << out << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        const std::size_t at = err.find("a bar of about ");
        if (at != std::string::npos) {
            // Within the setup's own tolerance on the bar pulls, which fix the scale.
            const double fitted = std::stod(err.substr(at + 15));
            EXPECT_NEAR(fitted, c.poses.data() == shorter.data() ? 705.25 : 750.25, 0.5) << err;
            EXPECT_NE(err.find(c.poses.data() == shorter.data() ? "; 750.25 was given" : "; 705.25 was given"),
                      std::string::npos) << err;
        }
        EXPECT_NE(err.find("nothing written, even with --force"), std::string::npos) << err;
        EXPECT_EQ(err.find("add the poses"), std::string::npos) << err;
        EXPECT_EQ(out.find("The poses are not enough"), std::string::npos) << out;
        EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
        EXPECT_FALSE(fs::exists("kordavex.cfg.bak"));
    }
    // The misplaced end's size in standard deviations is named too.
    {
        test::ScratchDir dir;
        Session s(750.25, &misplaced);
        write_text("kordavex.cfg", stored(s.record));
        write_text("bar.txt", s.mfile);
        std::string out, err;
        run({"bar.txt"}, out, err);
        EXPECT_NE(out.find("\u03c3; a misplaced end?"), std::string::npos) << out;
    }
}

TEST(CalibrateCli, NewBarWithoutABarIsRefused) {
    test::ScratchDir dir;
    Session s;
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", s.mfile);
    std::string out, err;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--new-bar", "--write", "bar.txt"}, {"--plan", "30", "--new-bar"}}) {
        EXPECT_EQ(run(args, out, err), 2);
        EXPECT_NE(err.find("--new-bar confirms a --bar other than the setup's"), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
}

TEST(CalibrateCli, TooFewPosesAreFlaggedAndWrittenOnlyWhenForced) {
    test::SimRig sim(rig::SetupPreset::Workshop, 4);
    const std::vector<rig::BarPose> twelve = sim.random_poses(12, 7);
    test::ScratchDir dir;
    Session s(696.73, &twelve);
    write_text("kordavex.cfg", stored(s.record));
    write_text("bar.txt", s.mfile);
    std::string out, err;
    EXPECT_EQ(run({"--write", "bar.txt"}, out, err), 1);
    EXPECT_NE(out.find("The poses are not enough"), std::string::npos) << out;
    EXPECT_NE(out.find("Add poses like these"), std::string::npos) << out;
    EXPECT_NE(err.find("give --force; nothing written"), std::string::npos) << err;
    EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
    EXPECT_FALSE(fs::exists("kordavex.cfg.bak"));

    ASSERT_EQ(run({"--write", "--force", "bar.txt"}, out, err), 0) << err;
    EXPECT_EQ(read_text("kordavex.cfg.bak"), stored(s.record));
    EXPECT_NE(read_text("kordavex.cfg"), stored(s.record));
}

TEST(CalibrateCli, RepeatedPosesAreNamed) {
    test::ScratchDir dir;
    Session s;
    write_text("kordavex.cfg", stored(s.record));
    // Pose 3 again as pose 31 (the same counts), and pose 5 twice more.
    std::vector<std::string> lines;
    {
        std::istringstream in(s.mfile);
        for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    }
    std::string text = s.mfile + lines[4] + lines[5] + lines[9] + lines[8];
    write_text("bar.txt", text);
    std::string out, err;
    run({"bar.txt"}, out, err);
    EXPECT_NE(out.find("Pose 31 (lines 61 and 62) repeats pose 3 with the same counts: counted once."),
              std::string::npos) << out;
    EXPECT_NE(out.find("Pose 32 (lines 63 and 64) repeats pose 5 with the same counts"), std::string::npos) << out;
    EXPECT_NE(out.find("30 poses"), std::string::npos) << out;

    // Nothing but repeats: refused, nothing written.
    std::string same;
    for (int i = 0; i < 12; ++i) same += lines[0] + lines[1];
    write_text("bar.txt", same);
    EXPECT_EQ(run({"--write", "bar.txt"}, out, err), 2);
    EXPECT_NE(err.find("1 usable poses, fewer than the 9"), std::string::npos) << err;
    EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
    EXPECT_FALSE(fs::exists("kordavex.cfg.bak"));
}

TEST(CalibrateCli, PlanPrintsPosesOfTheBarAboveTheBasePlane) {
    test::ScratchDir dir;
    const std::vector<rig::BarPose> none; // a setup, no poses yet
    Session s(750.25, &none);
    write_text("kordavex.cfg", stored(s.record));
    std::string out, err;
    ASSERT_EQ(run({"--plan", "30"}, out, err), 0) << err;
    EXPECT_NE(err.find("I-optimal"), std::string::npos) << err;
    std::istringstream in(out);
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        std::istringstream ls(l);
        double v[6];
        for (double &x : v) ASSERT_TRUE(ls >> x) << l;
        std::string rest;
        EXPECT_FALSE(ls >> rest) << l;
        EXPECT_NEAR(std::hypot(v[3] - v[0], v[4] - v[1], v[5] - v[2]), 750.25, 1e-3) << l;
        EXPECT_GE(std::min(v[2], v[5]), 150.0) << l;
    }
    EXPECT_EQ(lines, 30);
    // The same checks on the bar as for a calibration, and no file with a plan.
    EXPECT_EQ(run({"--plan", "30", "--bar", "705.25"}, out, err), 2);
    EXPECT_NE(err.find("not 705.25 mm"), std::string::npos) << err;
    for (const char *n : {"5", "201", "30x"}) {
        EXPECT_EQ(run({"--plan", n}, out, err), 2) << n;
        EXPECT_NE(err.find("--plan takes a number of poses from 9 to 200"), std::string::npos) << err;
    }
    // An empty value is the option reader's error, as for every option.
    EXPECT_EQ(run({"--plan", ""}, out, err), 2);
    EXPECT_NE(err.find("--plan needs a value"), std::string::npos) << err;
    EXPECT_EQ(run({"--plan", "30", "--write"}, out, err), 2);
    EXPECT_EQ(read_text("kordavex.cfg"), stored(s.record));
}

TEST(CalibrateCli, HelpAndVersion) {
    std::string out, err;
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_NE(out.find("usage: kordavex-calibrate [--bar MM"), std::string::npos);
    EXPECT_NE(out.find("Every length scales with the bar"), std::string::npos);
    EXPECT_EQ(run({"--version"}, out, err), 0);
    EXPECT_EQ(out, std::string("kordavex-calibrate ") + KORDAVEX_VERSION_STRING + "\n");
}

} // namespace
} // namespace kdx
