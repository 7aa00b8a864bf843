// kordavex-inspect in process: its outputs, exit statuses and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <sstream>

#include "inspect_cli.h"
#include "kdxtest/setup_file.h"
#include "setupcov.h"
#include "part_fixture.h"

namespace kdx::inspect::test {
namespace {

using kdx::test::write_setup_file;
using nlohmann::json;

// Runs the command line tool through cli::run with string streams and checks its status, its JSON,
// CSV and PLY output and its messages. The tests share one set of input files, which CliFiles
// writes on first use: points sampled on the test part with known deviations, moved by a known
// rotation and translation. The tool has to find that pose again and return those deviations.
// Tests that need a pose file save the JSON of an earlier run and pass it to a second one.
struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(const std::vector<std::string> &args) {
    std::ostringstream out, err;
    Outcome r;
    r.status = cli::run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// `dir` is declared first because the paths after it are made from it while the members are
// initialised in order. `r` and `t` take measured points into the model's frame.
struct CliFiles {
    Scratch dir;
    std::string points = dir.file("points.txt"), pairs = dir.file("pairs.txt");
    std::vector<Sample> samples;
    std::string fit_lines; // the lines off the bump and the bore
    std::string cfg = dir.file("workshop.cfg"); // not found by itself: named with --cfg
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    CliFiles() {
        write_setup_file(cfg);
        // A calibrated setup beside it: its parameters known to a tenth of
        // what the setup's tolerances give.
        const ParameterRecord rec = kdx::test::workshop_record();
        points::CalFile c;
        c.date = "2026-12-16T19:00:00Z";
        c.measurements = "bar.txt";
        c.bar = rec.bar_length;
        c.params = points::setup_params(rec);
        // A covariance divided by 100 is a standard deviation divided by 10, the tenth spoken of
        // above.
        const points::SetupMatrix fit = points::prior_information(points::setup_priors(rec), c.params).inverse() / 100;
        for (int k = 0; k < 9; ++k)
            for (int l = 0; l < 9; ++l) c.covariance(k, l) = fit(k, l) * points::fit_unit(c.params, k) * points::fit_unit(c.params, l);
        c.record_sha256 = points::sha256_hex(stored_record(rec));
        std::string error;
        // ASSERT macros return from the function and do not compile in a constructor, so the
        // failure is recorded and the set-up goes on.
        if (!points::write_calfile(cfg, c, error)) ADD_FAILURE() << error;
        r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
        // Measured above the bases, a metre and more from the model's frame.
        t = -r * Eigen::Vector3d(1000, 600, 700);
        samples = sample_test_part(200);
        std::string text, pairs_text;
        int top = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The inverse of the pose: applying r and then t to x gives the sample back. The tool
            // is expected to report exactly this r and t.
            const Eigen::Vector3d x = r.transpose() * (samples[i].measured() - t);
            // Six decimals round each coordinate to within 5e-7 mm, which the 2e-6 allowed on the
            // deviations has to cover. The CRLF endings put that line form through the reader too.
            char b[120];
            std::snprintf(b, sizeof b, "%.6f %.6f %.6f\r\n", x.x(), x.y(), x.z());
            // Line 3 is a gap the library could not compute.
            if (i == 2) text += "illegal\r\n";
            text += b;
            const int line = static_cast<int>(i) + 1 + (i >= 2);
            // Points on the bump and the bore stay out of the fit.
            if (samples[i].where != "bump" && samples[i].where != "bore")
                fit_lines += (fit_lines.empty() ? "" : ",") + std::to_string(line);
            if ((samples[i].where == "top" && top++ == 0) || samples[i].where == "left" || samples[i].where == "front") {
                // One pair per face is enough: once a face's label stands in the text, its further
                // points are skipped. Top, left and front together hold the part in three
                // directions.
                if (pairs_text.find(samples[i].where == "top" ? "#top" : samples[i].where) != std::string::npos) continue;
                // Off by about 1.9 mm on purpose, so that the pairs give only a rough start and
                // the fit has to do the rest.
                const Eigen::Vector3d near = samples[i].nominal + Eigen::Vector3d(1.5, -1, 0.5);
                std::snprintf(b, sizeof b, "%d %.3f %.3f %.3f\n# %s\n", line, near.x(), near.y(), near.z(),
                              samples[i].where == "top" ? "#top" : samples[i].where.c_str());
                pairs_text += b;
            }
        }
        write_text(points, text);
        write_text(pairs, pairs_text);
    }
};

// Built once, in whichever test asks first, and shared from then on. Tests may add files to `dir`
// but must not reuse the names of its inputs.
const CliFiles &files() {
    static const auto f = std::make_unique<CliFiles>();
    return *f;
}

TEST(Cli, JsonGivesThePoseAndEveryPointsDeviation) {
    const CliFiles &f = files();
    const Outcome r = run({part_files().step, f.points, "--pairs", f.pairs, "--points", f.fit_lines, "--tolerance", "0.1",
                       "--json"});
    // Stops here on failure, since parsing an output without JSON would throw and hide the message
    // in err.
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["units"], "mm");
    EXPECT_EQ(j["tip_radius"], 0.0);
    const json &a = j["alignment"];
    // No --align was given; the pairs alone lead to a best fit.
    EXPECT_EQ(a["method"], "best-fit");
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a["translation"][i].get<double>(), f.t[i], 1e-5);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a["rotation"][i][k].get<double>(), f.r(i, k), 1e-7);
    }
    ASSERT_EQ(j["points"].size(), f.samples.size());
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
        const json &p = j["points"][i];
        EXPECT_EQ(p["number"], static_cast<int>(i) + 1 + (i >= 2));
        EXPECT_NEAR(p["deviation"].get<double>(), f.samples[i].deviation, 2e-6);
        EXPECT_TRUE(p["u95"].is_null());
        // Without the points' uncertainty no verdict can be a pass.
        EXPECT_EQ(p["verdict"], "cannot decide");
        EXPECT_TRUE(p["face_type"] == "plane" || p["face_type"] == "cylinder");
    }
    EXPECT_EQ(j["summary"]["cannot_decide"], f.samples.size());
    EXPECT_TRUE(j["alignment"]["u95"].is_null());
}

TEST(Cli, WithTheSetupEveryDeviationHasItsU95AndVerdict) {
    const CliFiles &f = files();
    const Outcome r = run({part_files().step, f.points, "--pairs", f.pairs, "--points", f.fit_lines, "--tolerance", "0.1",
                           "--json", "--cfg", f.cfg});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_FALSE(j["alignment"]["u95"].is_null());
    // The calibration beside the setup, and the output says so.
    EXPECT_EQ(j["setup_uncertainty"], "setup uncertainty: from " + f.cfg + ".cal.json (calibrated 2026-12-16T19:00:00Z)");
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
        const json &p = j["points"][i];
        ASSERT_TRUE(p["u95"].is_number());
        EXPECT_GT(p["u95"].get<double>(), 0);
        // Half the tolerance of 0.1, which leaves room for points near their nominal place to
        // pass.
        EXPECT_LT(p["u95"].get<double>(), 0.05);
        // Points rounded to 1e-6 mm in the file: the deviations stay exact to that.
        EXPECT_NEAR(p["deviation"].get<double>(), f.samples[i].deviation, 2e-6);
        // Only the bump is out of tolerance. The bore's points are judged too, although they took
        // no part in the fit.
        EXPECT_EQ(p["verdict"], f.samples[i].where == "bump" ? "fail" : "pass");
    }
    // A named setup that is not one is a wrong command line.
    const Outcome bad = run({part_files().step, f.points, "--cfg", f.dir.file("none.cfg")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("none.cfg"), std::string::npos) << bad.err;
}

// The setup's error moves every point together.  A best fit follows the
// points and takes up what is rigid in that move, so its deviations keep
// only the setup's distortion over the part; with the pose given, the whole
// move shows, and so it does in the alignment's own uncertainty.
TEST(Cli, TheSetupsShareFollowsTheAlignment) {
    const CliFiles &f = files();
    const std::string pose = f.dir.file("fitted-pose.json");
    const Outcome fit = run({part_files().step, f.points, "--pairs", f.pairs, "--points", f.fit_lines, "--json", "--cfg", f.cfg});
    ASSERT_EQ(fit.status, 0) << fit.err;
    // The whole JSON output serves as the pose file; --align reads the alignment out of it.
    write_text(pose, fit.out);
    const Outcome given = run({part_files().step, f.points, "--align", pose, "--json", "--cfg", f.cfg});
    ASSERT_EQ(given.status, 0) << given.err;
    const json a = json::parse(fit.out), b = json::parse(given.out);
    // Both runs must draw on the same setup uncertainty, or the ratios below would compare more
    // than the two alignments.
    EXPECT_EQ(a["setup_uncertainty"], b["setup_uncertainty"]);
    std::vector<double> ratio;
    for (std::size_t i = 0; i < f.samples.size(); ++i)
        ratio.push_back(b["points"][i]["u95"].get<double>() / a["points"][i]["u95"].get<double>());
    std::sort(ratio.begin(), ratio.end());
    std::printf("U95 with the pose given over U95 after the best fit: median %.2f, least %.2f\n", ratio[ratio.size() / 2],
                ratio.front());
    // The median, not the least, is held to the limit: a point where the setup's error is mostly
    // distortion may gain little from the fit.
    EXPECT_GT(ratio[ratio.size() / 2], 1.5);
}

TEST(Cli, ExportsAndAKeptPoseGiveTheSameDeviations) {
    const CliFiles &f = files();
    const std::string csv = f.dir.file("dev.csv"), ply = f.dir.file("dev.ply"), pose = f.dir.file("pose.json");
    const Outcome first = run({part_files().step, f.points, "--align", "auto", "--points", f.fit_lines, "--json", "--csv",
                           csv, "--ply", ply, "--tip-radius", "0"});
    ASSERT_EQ(first.status, 0) << first.err;
    write_text(pose, first.out);
    // The second run takes the STL model with the pose found on the STEP model, so its deviations
    // may differ by as much as the STL's facets stray from the exact faces.
    const Outcome again = run({part_files().stl, f.points, "--align", pose, "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    const json a = json::parse(first.out), b = json::parse(again.out);
    EXPECT_EQ(a["alignment"]["method"], "auto");
    EXPECT_FALSE(a["alignment"]["runner_up_rms"].is_null());
    EXPECT_EQ(b["alignment"]["method"], "given");
    for (std::size_t i = 0; i < f.samples.size(); ++i)
        EXPECT_NEAR(b["points"][i]["deviation"].get<double>(), a["points"][i]["deviation"].get<double>(), kStlDeflection);
    const std::string c = read_text(csv);
    // Finding the header at position 0 means that the file starts with it.
    EXPECT_EQ(c.rfind("number,x,y,z,deviation,u95,face,face_type,verdict\n", 0), 0u);
    // One line for the header and one per point, each ended by a newline; the gap in the points
    // file has no row.
    EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), static_cast<long>(f.samples.size()) + 1);
    const std::string p = read_text(ply);
    EXPECT_NE(p.find("element vertex " + std::to_string(f.samples.size()) + "\n"), std::string::npos);
    EXPECT_NE(p.find("property uchar red"), std::string::npos);
}

TEST(Cli, WrongCommandLinesAndInputsWithoutResult) {
    const CliFiles &f = files();
    const std::string step = part_files().step;
    const std::string empty = f.dir.file("empty.stl");
    write_text(empty, "");
    std::vector<std::string> flat_lines;
    std::string top;
    // The file's line numbers of the points on top. They lie on one face, which leaves the part
    // free to slide along it and turn on it, so the last case below must be refused.
    for (std::size_t i = 0; i < f.samples.size(); ++i)
        if (f.samples[i].where == "top") top += (top.empty() ? "" : ",") + std::to_string(i + 1 + (i >= 2));
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{step}, 2, "the model and the measurement file are needed"},
        {{step, f.points, "--frobnicate"}, 2, "frobnicate"},
        {{step, f.points, "--tip-radius", "-1"}, 2, "--tip-radius"},
        {{step, f.points, "--tolerance", "0"}, 2, "--tolerance"},
        {{step, f.points, "--points", "5-2"}, 2, "runs backwards"},
        {{step, f.points, "--points", "3"}, 2, "line 3 of"},
        {{step, f.points, "--align", "none", "--pairs", f.pairs}, 2, "--pairs is the start of --align best-fit"},
        {{step, f.points, "--align", f.dir.file("nothing.json")}, 2, "nothing.json"},
        {{empty, f.points}, 1, "the file is empty"},
        {{step, f.dir.file("missing.txt")}, 1, "missing.txt"},
        {{step, f.points, "--align", "none"}, 1, "m from the points"},
        {{step, f.points, "--pairs", f.pairs, "--points", top}, 1, "do not fix the pose"},
    };
    for (const auto &c : cases) {
        // Names the failing case by its last argument, since the loop gives each one the same
        // source line.
        SCOPED_TRACE(c.args.back());
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal leaves standard output empty, so that a program reading JSON from it never
        // gets half a result.
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
} // namespace kdx::inspect::test
