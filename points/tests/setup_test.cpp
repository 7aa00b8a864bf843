/*
 * Writes parameter files into a scratch folder and reads them back through load_setup and
 * find_setup. The first test checks the values derived from a good record, then spoils one thing
 * at a time and expects a refusal whose reason names it. The second builds up the search places
 * step by step, so its calls depend on the files stored before them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "kdxtest/setup_file.h"
#include "kdxtest/scratch.h"
#include "setup.h"

using namespace kdx::points;
using kdx::test::Scratch;

namespace {

kdx::ParameterRecord good_record() { return kdx::test::workshop_record(); }

// With cut left at 0 the file loads; the "cut" case passes 10 to get one that is refused as too
// short.
void store(const std::string &path, const kdx::ParameterRecord &r, std::size_t cut = 0) {
    kdx::test::write_setup_file(path, r, cut);
}

} // namespace

TEST(Setup, ReadsTheLibrarysRecordAndRefusesWhatCannotServe) {
    Scratch s;
    const std::string cfg = s.file("kordavex.cfg");
    store(cfg, good_record());
    // Qualified because GoogleTest's Test class has a member called Setup, which would hide the
    // type inside a test body.
    const kdx::points::Setup ok = load_setup(cfg);
    ASSERT_TRUE(ok.ok) << ok.why;
    EXPECT_DOUBLE_EQ(ok.base[1].x(), 2000.01435286519);
    EXPECT_DOUBLE_EQ(ok.base[2].y(), good_record().p3y);
    // Rounding to whole counts gives an error uniform over one count, with standard deviation
    // scale / sqrt(12): 696.73 / 27869 is about 0.025 per count, so sigma is about 0.0072.
    EXPECT_DOUBLE_EQ(ok.sigma[0], 696.73 / 27869 / std::sqrt(12.0));
    EXPECT_EQ(ok.rec.bar_length, 696.73) << "the stored 0D 0A decodes";

    struct Case {
        const char *name;
        // Puts the unusable file, link or folder at the path it is given; "missing" leaves the
        // path empty on purpose.
        std::function<void(const std::string &)> make;
        const char *why;
    } cases[] = {
        {"cut", [](const std::string &p) { store(p, good_record(), 10); }, "cut short"},
        {"empty", [](const std::string &p) { kdx::test::write_text(p, ""); }, "cut short (0 of 120"},
        {"no triangle", [](const std::string &p) { auto r = good_record(); r.d12 = r.p3y = 0; store(p, r); }, "no base triangle"},
        {"nan triangle", [](const std::string &p) { auto r = good_record(); r.p3y = NAN; store(p, r); }, "no base triangle"},
        {"no scale", [](const std::string &p) { auto r = good_record(); r.scale[1] = 0; store(p, r); }, "cord 2"},
        // No calibration gives a negative scale (bar length over an unsigned
        // count); the calibration refuses it as well.
        {"negative scale", [](const std::string &p) { auto r = good_record(); r.scale[2] = -0.025; store(p, r); }, "cord 3"},
        {"no d31", [](const std::string &p) { auto r = good_record(); r.d31 = -1; store(p, r); }, "no base triangle (d31"},
        {"link", [](const std::string &p) { store(p + ".real", good_record()); ::symlink((p + ".real").c_str(), p.c_str()); }, "symbolic link"},
        {"folder", [](const std::string &p) { ::mkdir(p.c_str(), 0700); }, "not a regular file"},
        {"fifo", [](const std::string &p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"missing", [](const std::string &) {}, "No such file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case, so nothing left by one case can decide the next.
        const std::string p = s.file(std::string("case-") + c.name);
        c.make(p);
        const kdx::points::Setup bad = load_setup(p);
        EXPECT_FALSE(bad.ok);
        // A matching fragment shows that the file was refused for the intended cause and not for
        // some other one.
        EXPECT_NE(bad.why.find(c.why), std::string::npos) << bad.why;
    }
}

TEST(Setup, LooksBesideTheFileThenInTheWorkingFolderUnlessNamed) {
    Scratch s;
    // The working folder belongs to the whole process, so it is put back at the end. The checks in
    // between are EXPECT, which carry on after a failure; an ASSERT would return before the
    // restore.
    const std::string old = std::filesystem::current_path();
    std::filesystem::create_directories(s.path() / "work");
    std::filesystem::create_directories(s.path() / "data");
    std::filesystem::current_path(s.path() / "work");
    const std::string mfile = s.file("data/points.txt");

    kdx::points::Setup none = find_setup(mfile, "");
    EXPECT_FALSE(none.ok);
    EXPECT_NE(none.why.find("no kordavex.cfg"), std::string::npos);

    store(s.file("work/kordavex.cfg"), good_record());
    EXPECT_EQ(find_setup(mfile, "").path, "kordavex.cfg");

    // The changed t[0] marks this copy, so the check below proves which file's content was loaded,
    // not just which path was reported.
    auto beside = good_record();
    beside.t[0] = 99;
    store(s.file("data/kordavex.cfg"), beside);
    const kdx::points::Setup b = find_setup(mfile, "");
    EXPECT_EQ(b.path, s.file("data/kordavex.cfg"));
    EXPECT_EQ(b.rec.t[0], 99);

    // Both default places hold a good file by now, so this fails only if a named path is taken
    // with no fallback.
    EXPECT_FALSE(find_setup(mfile, s.file("nowhere.cfg")).ok);
    std::filesystem::current_path(old);
}
