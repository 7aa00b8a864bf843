// kordavex-fit, run in process on a table of good and bad inputs.
#include "fit_cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "featureset.h"
#include "fit.h"
#include "kdxseam/mline.h"
#include "kdxtest/setup_file.h"
#include "kdxtest/scratch.h"
#include "quality.h"
#include "setup.h"
#include "setupshare.h"
#include "tolerance.h"

namespace kdx::fitcli {
namespace {

using kdx::test::Scratch;
using kdx::test::write_text;
using Json = nlohmann::json;

// What one run left behind. The two streams stay apart because the tests rely on the split:
// results go to out, while messages about skipped lines, the setup in use and errors go to err.
struct Outcome {
    int status;
    std::string out, err;
};

// Calls the program's run directly with string streams in place of the real ones, so no process is
// started. The arguments hold no program name, and stdin_text matters only to calls that read "-".
Outcome run_with(const std::vector<std::string> &args, const std::string &stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out, err;
    // The last argument is the version that --version prints back, so "9.9" here and the expected
    // "kordavex-fit 9.9" must change together.
    const int s = run(args, in, out, err, "9.9");
    return {s, out.str(), err.str()};
}

// Twelve points on a circle of radius 20 about (900, 700, 1000) in z = 1000,
// "%.6f" like the operator program's, with an "illegal" line in the middle.
std::string circle_file(const char *eol = "\n") {
    std::string t;
    char b[128];
    for (int i = 0; i < 12; ++i) {
        const double a = 2 * M_PI * i / 12;
        std::snprintf(b, sizeof b, "%.6f %.6f %.6f%s", 900 + 20 * std::cos(a), 700 + 20 * std::sin(a), 1000.0, eol);
        t += b;
        if (i == 5) t += std::string("illegal") + eol;
    }
    return t;
}

// The tests' one setup file, built through the record codec.
void store_cfg(const std::string &path) { kdx::test::write_setup_file(path); }

// Runs one circle through each way in: LF and CRLF files, standard input, a named setup and a
// selection of lines. The same geometry has to come back every time, and an uncertainty only when
// a setup is given.
TEST(FitCli, FitsFromFilesAndStandardInput) {
    Scratch s;
    // The setup is deliberately not called kordavex.cfg, the name that is picked up beside a
    // measurement file. That is why the runs without --cfg below still report no uncertainty.
    const std::string lf = s.file("lf.txt"), crlf = s.file("crlf.txt"), cfg = s.file("setup.cfg");
    write_text(lf, circle_file());
    write_text(crlf, circle_file("\r\n"));
    store_cfg(cfg);

    for (const std::string &f : {lf, crlf}) {
        const Outcome r = run_with({"circle", f});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("circle from 12 points, in the measuring frame"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("radius      20.0000 mm"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("no uncertainty"), std::string::npos);
        EXPECT_NE(r.err.find("1 \"illegal\" line skipped"), std::string::npos) << r.err;
    }
    // The options stand before the feature here and after it in later calls, so this also covers
    // their free placement.
    const Outcome in = run_with({"--json", "--stream", "circle", "-"}, circle_file());
    ASSERT_EQ(in.status, 0) << in.err;
    // The fields in the order scripts have always seen them.
    EXPECT_EQ(in.out.rfind("{\"feature\":\"circle\",\"points\":12,\"frame\":\"measuring\",\"centre\":[900", 0), 0u)
        << in.out;
    // Json keeps its keys sorted, so the order of the fields could be checked only on the raw text
    // above. From here on only the content counts.
    const Json ij = Json::parse(in.out);
    EXPECT_TRUE(ij["form"].contains("minimum_zone"));
    EXPECT_FALSE(ij.contains("uncertainty"));
    EXPECT_FALSE(ij.contains("judged"));

    const Outcome u = run_with({"circle", "--cfg", cfg, "--json", lf});
    ASSERT_EQ(u.status, 0) << u.err;
    const Json uj = Json::parse(u.out);
    EXPECT_EQ(uj["uncertainty"]["coverage"], 0.95);
    EXPECT_GT(uj["uncertainty"]["radius"]["standard"].get<double>(), 0);
    // The expanded value must be the coverage factor times the standard one, with both taken from
    // the same output so that no fixed number is needed.
    EXPECT_DOUBLE_EQ(uj["uncertainty"]["radius"]["expanded"].get<double>(),
                     features::kK95 * uj["uncertainty"]["radius"]["standard"].get<double>());
    const Outcome ut = run_with({"circle", "--cfg", cfg, lf});
    EXPECT_NE(ut.out.find("+- "), std::string::npos) << ut.out;

    // Lines 1-4 and 8-9: the circle's first four points and two after the
    // "illegal" line 7.
    const Outcome sel = run_with({"circle", "--points", "1-4,8-9", "--json", lf});
    ASSERT_EQ(sel.status, 0) << sel.err;
    EXPECT_NE(sel.out.find("\"points\":6"), std::string::npos) << sel.out;
    const Outcome one_illegal = run_with({"circle", "--points", "5-8", lf});
    EXPECT_EQ(one_illegal.status, 0);
    EXPECT_NE(one_illegal.out.find("from 3 points"), std::string::npos);
    EXPECT_NE(one_illegal.out.find("note: 3 points, the fewest"), std::string::npos) << one_illegal.out;

    EXPECT_EQ(run_with({"--help"}).status, 0);
    EXPECT_EQ(run_with({"--version"}).out, "kordavex-fit 9.9\n");
}

// Fits a cone from the whole file, then tries the other elements on its first ring alone, where a
// flat set of points must be refused by the kinds that need depth.
TEST(FitCli, EveryElementFromAFile) {
    Scratch s;
    const std::string f = s.file("m.txt");
    std::string t;
    char b[128];
    for (int i = 0; i < 30; ++i) {
        // i / 10 is an integer division, so z is 0, 10 or 20 and the rings have radii 20, 22.5 and
        // 25. The angle runs on past a full turn, which puts the points of each ring at the same
        // ten directions.
        const double a = 2 * M_PI * i / 10, z = 10.0 * (i / 10); // three rings
        // A cone (radius 20 + z/4) about the z axis through (500, 400).
        std::snprintf(b, sizeof b, "%.9f %.9f %.9f\n", 500 + (20 + z / 4) * std::cos(a), 400 + (20 + z / 4) * std::sin(a),
                      900 + z);
        t += b;
    }
    write_text(f, t);
    const Outcome cone = run_with({"cone", "--json", f});
    ASSERT_EQ(cone.status, 0) << cone.err;
    // The radius grows by 1 for every 4 along the axis, so the half angle is atan(1/4) = 14.036243
    // degrees. The file is written with nine decimals because rounding at the sixth, about 5e-7 on
    // a radius of 20, could already shift the angle by about 1e-6 degrees.
    EXPECT_NEAR(Json::parse(cone.out)["half_angle_deg"].get<double>(), 14.036243, 1e-6) << cone.out;
    for (const char *k : {"line", "plane", "circle", "sphere", "cylinder"}) {
        const Outcome r = run_with({k, "--points", "1-10", f});
        // Ten points of one circle: a line or a sphere still fits, a
        // cylinder does not (they lie in a plane).
        const bool flat_fail = std::string(k) == "sphere" || std::string(k) == "cylinder";
        EXPECT_EQ(r.status, flat_fail ? 1 : 0) << k << ": " << r.err;
        if (flat_fail) {
            EXPECT_NE(r.err.find("lie in a plane"), std::string::npos) << r.err;
        }
    }
}

// Pins the meaning of the two failure statuses. Status 2 is for a call that cannot be carried out:
// wrong arguments, or a file or setup that cannot be used. Status 1 is for a valid call whose
// points give no result, such as a line past the end or points on a line.
TEST(FitCli, BadInputGetsAClearMessageAndAStatus) {
    Scratch s;
    // The three files fail or fit for different reasons: good holds the 13-line circle, line holds
    // four collinear points, and few has two points around an "illegal" line, hence "2 given" for
    // the sphere.
    const std::string good = s.file("good.txt"), line = s.file("line.txt"), few = s.file("few.txt");
    write_text(good, circle_file());
    write_text(line, "0 0 0\n1 1 1\n2 2 2\n3 3 3\n");
    write_text(few, "1 2 3\nillegal\n4 5 6\n");
    // One byte is shorter than any setup record, which gives the "cut short" message. The
    // measurement file passed as a setup further down covers the opposite case, a file that is too
    // long.
    write_text(s.file("bad.cfg"), "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        // Only a part of the expected message, searched for anywhere in standard error, so the
        // wording around it may change.
        const char *message;
    } cases[] = {
        {{}, 2, "which feature"},
        {{"torus", good}, 2, "'torus' is not a feature"},
        {{"--frobnicate", "plane", good}, 2, "unknown option '--frobnicate'"},
        {{"plane", "--points"}, 2, "--points needs a value"},
        {{"plane", good, good}, 2, "one measurement file only"},
        {{"plane"}, 2, "the measurement file is missing"},
        {{"plane", "-"}, 2, "standard input (-) is read with --stream"},
        {{"plane", "--nominal", "40", good}, 2, "--nominal needs its --tolerance"},
        {{"circle", "--nominal", "4O", "--tolerance", "0.1", good}, 2, "--nominal takes a number"},
        {{"circle", "--tolerance", "0.1x", good}, 2, "is not a tolerance"},
        {{"distance", good}, 2, "distance takes two lines, --points A,B"},
        {{"distance", "--points", "1-2", good}, 2, "distance takes two lines"},
        {{"distance", "--points", "1,2,3", good}, 2, "distance takes two lines"},
        {{"distance", "--points", "1,2", "--tolerance", "0.1", good}, 2, "judge a fitted feature"},
        {{"distance", "--points", "1,7", good}, 1, "line 7 holds no point"},
        {{"plane", "--points", "3-1", good}, 2, "'3-1' runs backwards"},
        {{"plane", "--points", "0-4", good}, 2, "not a range"},
        {{"plane", "--points", "1,,2", good}, 2, "'' is not a line number"},
        {{"plane", "--points", "a", good}, 2, "not a line number"},
        {{"plane", "--points", "1-99", good}, 1, "line 99 is past the end"},
        {{"plane", s.file("missing.txt")}, 2, "No such file"},
        {{"plane", s.path().string()}, 2, "is not a regular file"},
        {{"plane", "--stream", s.file("missing.txt")}, 2, "No such file"},
        {{"plane", line}, 1, "the points lie on a line"},
        {{"sphere", few}, 1, "needs at least 4 points, 2 given"},
        {{"circle", "--cfg", s.file("bad.cfg"), good}, 2, "cut short"},
        {{"circle", "--cfg", s.file("none.cfg"), good}, 2, "No such file"},
        // A measurement file is no setup, however long it is.
        {{"plane", "--cfg", good, good}, 2, "is not a parameter file"},
    };
    for (const Case &c : cases) {
        const Outcome r = run_with(c.args, "");
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << "\n" << r.err;
        // A refused call must leave standard output empty, so that a script reading it never takes
        // part of an answer for a result.
        EXPECT_TRUE(r.out.empty()) << joined;
    }
    // A damaged line is named and skipped; the rest still fits.
    write_text(few, circle_file() + "1.0 2.0 x3\n");
    const Outcome r = run_with({"circle", few});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("line 14:"), std::string::npos) << r.err;
}

// Fixes the option syntax: full names only, one dash or two, a value after a space or an equals
// sign, and "--" to end the options.
TEST(FitCli, OptionsAreReadAsEveryKordavexProgramReadsThem) {
    Scratch s;
    const std::string f = s.file("c.txt");
    write_text(f, circle_file());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says; // on standard error, or standard output when 0
    } cases[] = {
        {{"plane", "--poi", "1-5", f}, 2, "kordavex-fit: unknown option '--poi'"}, // no guessing from a prefix
        {{"plane", "--j", f}, 2, "kordavex-fit: unknown option '--j'"},
        {{"plane", "--json=1", f}, 2, "--json takes no value"},
        {{"plane", "-x", f}, 2, "usage: kordavex-fit"},
        {{"circle", "-points", "1-5", f}, 0, "circle from 5 points"}, // one dash, as -geometry elsewhere
        {{"circle", "--points=1-6", f}, 0, "circle from 6 points"},
        {{"-h"}, 0, "usage: kordavex-fit"},
        {{"--help", "--bogus"}, 2, "unknown option '--bogus'"}, // read whole before anything is done
        {{"--", "circle", f}, 0, "circle from 12 points"},
    };
    for (const Case &c : cases) {
        const Outcome r = run_with(c.args);
        // The modulo keeps the index valid for a case with a single argument: for {"-h"}, 1 % 1 is
        // 0 and the same argument is printed twice.
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
    }
}

// Covers both ways to a setup. One named with --cfg must be good or the run stops with status 2;
// one merely found beside the measurement file is reported when bad, and the fit continues without
// uncertainty.
TEST(FitCli, TakesTheSetupBesideTheFileAndSaysWhichAndRefusesOneThatIsNone) {
    Scratch s;
    const std::string f = s.file("bore.txt"), cfg = s.file("kordavex.cfg"), other = s.file("other.cfg");
    write_text(f, circle_file());
    store_cfg(cfg);
    Outcome r = run_with({"circle", f});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("setup from " + cfg), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("+- "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no uncertainty"), std::string::npos) << r.out;

    // kordavex.cfg is still beside the measurement file here, so this shows that --cfg takes
    // precedence over it.
    store_cfg(other);
    r = run_with({"circle", "--cfg", other, f});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("setup from " + other), std::string::npos) << r.err;

    // Records that no setup writes: each program refuses them.
    ParameterRecord shifted = kdx::test::workshop_record();
    // The record keeps its valid form, but this coordinate no longer agrees with the base
    // distances stored with it. Only a check of the content, not of the length, can catch that.
    shifted.p3x += 0.01;
    kdx::test::write_setup_file(s.file("shifted.cfg"), shifted);
    // The line end adds two bytes to a record of 121, which gives the 123 bytes in the expected
    // message. A setup file holds the bare record with nothing after it.
    write_text(s.file("long.cfg"), stored_record(kdx::test::workshop_record()) + "\r\n");
    const struct {
        const char *file;
        const char *says;
    } bad[] = {{"shifted.cfg", "does not follow from the base distances"}, {"long.cfg", "is not a parameter file: 123 bytes"}};
    for (const auto &b : bad) {
        r = run_with({"circle", "--cfg", s.file(b.file), f});
        EXPECT_EQ(r.status, 2) << b.file;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        // The library's own loader has to refuse the same files, or the command line and other
        // users of load_setup would disagree on what a setup is.
        EXPECT_FALSE(points::load_setup(s.file(b.file)).ok) << b.file;
    }
    // Beside the file, a bad one is named and the fit goes on without it.
    kdx::test::write_setup_file(cfg, shifted);
    // The same shifted record that gave status 2 through --cfg gives status 0 here, because nobody
    // asked for this file by name.
    r = run_with({"circle", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("does not follow"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("no uncertainty"), std::string::npos) << r.out;
}

// Keeps the messages for a badly damaged file short: of 250 damaged lines, 10 are named and the
// other 240 appear as one count.
TEST(FitCli, DamagedLinesAreNamedUpToTenThenCounted) {
    Scratch s;
    const std::string f = s.file("noise.txt");
    std::string t = circle_file();
    // The bytes are control characters, as line noise would leave them. A hex escape takes every
    // hex digit that follows it, and "\x01garbage" works because g is not one.
    for (int i = 0; i < 250; ++i) t += "\x01garbage\x7f\n";
    write_text(f, t);
    const Outcome r = run_with({"circle", f});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t named = 0;
    // Each match leaves p at its start and the increment steps past it, so a message is counted
    // once. The circle's own "illegal" line is reported in other words and does not add to the
    // ten.
    for (std::size_t p = 0; (p = r.err.find("; skipped\n", p)) != std::string::npos; ++p) ++named;
    EXPECT_EQ(named, 10u) << r.err;
    EXPECT_NE(r.err.find("… and 240 more damaged lines skipped"), std::string::npos) << r.err;
}

// A FIFO and standard input can be read only once and may never end, so the program takes them
// only when --stream asks for it.
TEST(FitCli, StreamReadsAFifoAndStandardInputAndNothingElseDoes) {
    Scratch s;
    const std::string fifo = s.file("live");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer needs its own thread because opening a FIFO for writing blocks until a reader
    // opens the other end, and the reader is the run below on this thread.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string t = circle_file();
        EXPECT_EQ(::write(fd, t.data(), t.size()), ssize_t(t.size()));
        ::close(fd);
    });
    const Outcome r = run_with({"circle", "--stream", fifo});
    // Joined before any check that could leave the test, since destroying a thread that is still
    // joinable ends the whole process.
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("circle from 12 points"), std::string::npos) << r.out;

    // Without --stream a FIFO is refused before it is opened for reading.
    const Outcome plain = run_with({"circle", fifo});
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("is not a regular file"), std::string::npos) << plain.err;
    const Outcome in = run_with({"circle", "--stream", "-"}, circle_file("\r\n"));
    EXPECT_EQ(in.status, 0) << in.err;
}

// Covariances as the program computes them, from the points as read back.
struct Fitted {
    // Runs parallel to cov: the covariance at an index belongs to the point at the same index.
    std::vector<features::Vec3> p;
    std::vector<features::Mat3> cov;
};
// Works from the written text, not from the exact coordinates, because the program sees only the
// six decimals in the file. Using the unrounded points would give slightly different fits, and the
// close comparisons of value and u95 could fail.
Fitted read_back(const std::string &text, const points::Setup &setup) {
    Fitted f;
    std::istringstream ss(text);
    for (std::string line; std::getline(ss, line);) {
        const kdx::PointLine pl = kdx::read_point_line(line);
        if (pl.kind != kdx::LineKind::Point) continue;
        f.p.emplace_back(pl.p.v[0], pl.p.v[1], pl.p.v[2]);
        // Must follow the emplace above, since it assesses the point just added.
        f.cov.push_back(points::assess(setup, f.p.back()).covariance());
    }
    return f;
}

// Writes 36 points on a known shape of the given kind. The sizes are chosen to meet the nominals
// of the verdict test: diameter 40 for circle and cylinder, 60 for the sphere, and a full angle of
// 28.0725 degrees for the cone.
std::string shape_file(features::Kind k) {
    using features::Kind;
    std::string t;
    char b[160];
    for (int i = 0; i < 36; ++i) {
        // The division is done in integers before it becomes a double, so ring is exactly 0, 1 or
        // 2.
        const double a = 2 * M_PI * i / 12, ring = i / 12; // three rings of twelve
        // At most 0.001 mm either way. Without it the form would be almost zero, and the tight and
        // wide form tolerances could not tell anything apart.
        const double w = 1e-3 * std::sin(7.0 * i);       // a little form
        double x = 0, y = 0, z = 0;
        switch (k) {
        case Kind::Line: x = 500 + 3.0 * i, y = 400 + 1.0 * i + w, z = 900 + 0.5 * i; break;
        // z uses the x assigned earlier in the same statement, which the comma operator guarantees
        // is done first. For i = 7 this gives x = 510, y = 410 and z = 905.1 plus the small form
        // term.
        case Kind::Plane: x = 500 + 10.0 * (i % 6), y = 400 + 10.0 * (i / 6), z = 900 + 0.1 * x / 10 + w; break;
        case Kind::Circle: x = 500 + (20 + w) * std::cos(a), y = 400 + (20 + w) * std::sin(a), z = 900; break;
        case Kind::Sphere: {
            // The rings lie at -0.6, 0 and 0.6 radians of elevation, about 17 mm below and above
            // the centre plane, so the points are not flat.
            const double el = (ring - 1) * 0.6;
            x = 500 + (30 + w) * std::cos(el) * std::cos(a), y = 400 + (30 + w) * std::cos(el) * std::sin(a);
            z = 900 + (30 + w) * std::sin(el);
            break;
        }
        case Kind::Cylinder: x = 500 + (20 + w) * std::cos(a), y = 400 + (20 + w) * std::sin(a), z = 900 + 10 * ring; break;
        default: { // cone: radius 20 + z/4
            // Radii of 20, 22.5 and 25 at heights 0, 10 and 20 give a half angle of atan(1/4), so
            // the full angle is 28.0725 degrees.
            const double r = 20 + 2.5 * ring + w;
            x = 500 + r * std::cos(a), y = 400 + r * std::sin(a), z = 900 + 10 * ring;
        }
        }
        std::snprintf(b, sizeof b, "%.6f %.6f %.6f\n", x, y, z);
        t += b;
    }
    return t;
}

// Judges every combination of six kinds and six tolerances twice, once through the feature library
// and once through the program, and requires the same verdict. No verdict is written down here, so
// a change of the rules in the library needs no change in this test.
TEST(FitCli, JudgesWithTheOneVerdictForEveryKind) {
    using features::Kind;
    Scratch s;
    const std::string cfg = s.file("kordavex.cfg");
    store_cfg(cfg);
    const points::Setup setup = points::load_setup(cfg);
    ASSERT_TRUE(setup.ok) << setup.why;
    // Every tolerance is tried on every kind, including pairs that do not suit each other, such as
    // a nominal for a plane. What matters is that both sides answer alike.
    const struct {
        const char *nominal; // "" for a form zone
        const char *tolerance;
    } tols[] = {{"", "0.05"}, {"", "0.0001"}, {"", "+0.2/-0.1"}, {"40", "±0.05"}, {"28.0725", "+0.5/-0.5"},
                {"60", "0.01"}};
    for (Kind k : {Kind::Line, Kind::Plane, Kind::Circle, Kind::Sphere, Kind::Cylinder, Kind::Cone}) {
        const std::string f = s.file(std::string(features::kind_name(k)) + ".txt"), text = shape_file(k);
        write_text(f, text);
        const Fitted pts = read_back(text, setup);
        features::FitResult fit = features::fit(k, pts.p, pts.cov);
        ASSERT_TRUE(fit.ok) << features::kind_name(k) << ": " << fit.error;
        // Belongs between the fit and the judging: the setup's share is part of the uncertainty,
        // and without it the u95 expected here would differ from the program's.
        ASSERT_TRUE(features::add_setup_share(fit.feature, k, pts.p, setup.term)); // as the program does
        for (const auto &t : tols) {
            SCOPED_TRACE(std::string(features::kind_name(k)) + " " + t.nominal + " " + t.tolerance);
            std::vector<std::string> args = {features::kind_name(k), "--json", "--tolerance", t.tolerance, f};
            features::ToleranceSpec limits;
            double minus = 0, plus = 0;
            std::string why;
            ASSERT_TRUE(features::parse_tolerance(t.tolerance, minus, plus, why));
            limits.minus = minus;
            limits.plus = plus;
            // An empty nominal leaves limits.nominal unset and the option out of the call, so both
            // sides judge without a size. Otherwise the option goes in directly after the kind.
            if (*t.nominal) {
                args.insert(args.begin() + 1, {"--nominal", t.nominal});
                limits.nominal = std::stod(t.nominal);
            }
            const features::Judged want = features::judge_feature(fit.feature, false, features::tolerance_of(limits));
            const Outcome r = run_with(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const Json j = Json::parse(r.out)["judged"];
            EXPECT_EQ(j["verdict"], features::verdict_text(want));
            EXPECT_EQ(j["why"], want.judgement.why);
            // With nothing to judge, the library has an empty name where the JSON has null, so the
            // two cannot be compared directly.
            if (want.characteristic.empty()) EXPECT_TRUE(j["characteristic"].is_null());
            else EXPECT_EQ(j["characteristic"], want.characteristic);
            // The value and its uncertainty are compared only when something was judged.
            if (want.judged) {
                EXPECT_DOUBLE_EQ(j["value"].get<double>(), want.value);
                EXPECT_DOUBLE_EQ(j["u95"].get<double>(), want.u95);
            }
            // The text says the same.
            args.erase(std::find(args.begin(), args.end(), "--json"));
            const Outcome text_out = run_with(args);
            const std::size_t at = text_out.out.find("  verdict     ");
            ASSERT_NE(at, std::string::npos) << text_out.out;
            // Cuts out the verdict line alone, so that a word such as "pass" elsewhere in the
            // output cannot satisfy the check.
            const std::string line = text_out.out.substr(at, text_out.out.find('\n', at) - at);
            EXPECT_NE(line.find(features::verdict_text(want)), std::string::npos) << line;
        }
    }
}

TEST(FitCli, DistanceBetweenTwoPointsWithItsUncertainty) {
    Scratch s;
    const std::string f = s.file("two.txt"), cfg = s.file("kordavex.cfg");
    write_text(f, "500.000000 400.000000 900.000000\r\nillegal\r\n560.000000 480.000000 900.000000\r\n");
    // This run has to come before the setup is stored, since kordavex.cfg beside the file would be
    // picked up and add an uncertainty. Naming the lines as 3,1 also shows that their order does
    // not affect the value.
    Outcome r = run_with({"distance", "--points", "3,1", "--json", f});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"feature\":\"distance\",\"points\":2,\"value\":100.0}\n");

    store_cfg(cfg);
    r = run_with({"distance", "--points", "1,3", "--json", f});
    ASSERT_EQ(r.status, 0) << r.err;
    // The ordered type keeps the fields as they were written; the plain one would sort them and
    // make the check of their order meaningless.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto &[key, v] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"feature", "points", "value", "uncertainty"}));
    const points::Setup setup = points::load_setup(cfg);
    const points::Vec3 a(500, 400, 900), b(560, 480, 900);
    const double u95 = points::distance_u95(setup, a, b); // with the setup's share
    EXPECT_EQ(j["uncertainty"]["coverage"], 0.95);
    EXPECT_DOUBLE_EQ(j["uncertainty"]["k"].get<double>(), features::kK95);
    EXPECT_DOUBLE_EQ(j["uncertainty"]["value"]["expanded"].get<double>(), u95);
    // Here the expanded value is the one computed, and the standard value follows from it by
    // division with the coverage factor.
    EXPECT_DOUBLE_EQ(j["uncertainty"]["value"]["standard"].get<double>(), u95 / features::kK95);
    EXPECT_EQ(j["uncertainty"]["value"].size(), 2u);
    // Only the start of the sentence is compared, which leaves the details after it free to vary
    // with the setup.
    EXPECT_EQ(j["uncertainty"]["setup"].get<std::string>().rfind("setup uncertainty: from the setup's tolerances", 0), 0u);

    r = run_with({"distance", "--points", "1,3", f});
    EXPECT_NE(r.out.find("distance    100.0000 mm  +- "), std::string::npos) << r.out;
}

} // namespace
} // namespace kdx::fitcli
