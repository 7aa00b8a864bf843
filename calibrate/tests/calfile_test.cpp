// The calibration file beside the record: written with the record, read
// back only while it belongs to it, and the derivative that carries its
// covariance to a point.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

#include "calfile.h"
#include "cli.h"
#include "kdxtest/scratch.h"
#include "kdxtest/rig_sim.h"
#include "verify.h"

namespace kdx {
namespace {

int run(const std::vector<std::string> &args, std::string &out, std::string &err) {
    std::ostringstream o, e;
    const int rc = cal::run_cli(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
}

TEST(CalibrationFile, WrittenWithTheRecordAndUsedOnlyWhileItBelongsToIt) {
    test::ScratchDir dir;
    test::SimRig sim(rig::SetupPreset::Workshop, 4);
    const ParameterRecord r = sim.setup();
    const auto poses = sim.poses(sim.planned(cal::kPlannedPoses));
    const std::string mtext = test::measurement_text(r, poses);
    test::write_text("kordavex.cfg", stored_record(r));
    test::write_text("bar.txt", mtext);
    ASSERT_EQ(::chmod("kordavex.cfg", 0640), 0);
    std::string out, err;

    // Without --write nothing beside the record either.
    ASSERT_EQ(run({"bar.txt"}, out, err), 0) << err;
    EXPECT_FALSE(std::filesystem::exists("kordavex.cfg.cal.json"));
    ASSERT_EQ(run({"--bar-u", "0.02", "--write", "bar.txt"}, out, err), 0) << err;
    EXPECT_NE(out.find("Wrote kordavex.cfg.cal.json"), std::string::npos) << out;

    struct stat sb {};
    ASSERT_EQ(::stat("kordavex.cfg.cal.json", &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    const std::string record = test::read_text("kordavex.cfg");
    const nlohmann::json j = nlohmann::json::parse(test::read_text("kordavex.cfg.cal.json"));
    EXPECT_EQ(j["record_sha256"], cal::sha256_hex(record));
    EXPECT_EQ(j["measurements"]["file"], "bar.txt");
    EXPECT_EQ(j["measurements"]["sha256"], cal::sha256_hex(mtext));
    EXPECT_EQ(j["bar"]["length"], r.bar_length);
    EXPECT_EQ(j["bar"]["u95"], 0.02);
    EXPECT_EQ(j["date"].get<std::string>().size(), 20u);

    // What it holds is the command's own fit, in the parameters' units.
    const cal::Priors pr = cal::setup_priors(r);
    const cal::Fit f = cal::calibrate(cal::params_of(r), poses, r.bar_length, &pr, 0.02);
    cal::CalFile c;
    std::string why;
    ASSERT_TRUE(cal::decode_calfile(test::read_text("kordavex.cfg.cal.json"), c, why)) << why;
    for (int k = 0; k < cal::kParams; ++k) {
        EXPECT_EQ(c.params[k], f.after[k]) << k;
        EXPECT_NEAR(std::sqrt(c.covariance(k, k)), f.sigma[k], 1e-9 * f.sigma[k]) << k;
    }
    EXPECT_EQ(c.variance_factor, f.variance_factor);
    EXPECT_GT(c.predicted_worst, c.rounding_floor);

    ParameterRecord now;
    ASSERT_TRUE(cal::read_record("kordavex.cfg", now, why)) << why;
    const cal::SetupCovariance used = cal::setup_covariance("kordavex.cfg", now);
    EXPECT_TRUE(used.from_file) << used.source;
    EXPECT_NEAR(std::sqrt(used.covariance(3, 3)), f.sigma[3], 1e-9);
    // The length test states its U95 with it.
    std::vector<rig::BarPose> lengths;
    for (const cal::PlannedPose &q : cal::verify_plan(cal::params_of(now), r.bar_length))
        lengths.push_back({{q.a.x(), q.a.y(), q.a.z()}, {q.b.x(), q.b.y(), q.b.z()}});
    test::write_text("lengths.txt", test::measurement_text(now, sim.poses(lengths)));
    ASSERT_EQ(run({"--verify", "lengths.txt", "--bar", "696.73"}, out, err), 0) << err;
    EXPECT_NE(out.find("with their covariance from kordavex.cfg.cal.json (calibrated 20"), std::string::npos) << out;

    // A new setup saved over it: the file no longer applies, and says why.
    ParameterRecord other = now;
    other.t[0] += 0.1;
    test::write_text("kordavex.cfg", stored_record(other));
    const cal::SetupCovariance stale = cal::setup_covariance("kordavex.cfg", other);
    EXPECT_FALSE(stale.from_file);
    EXPECT_NE(stale.source.find("kordavex.cfg.cal.json no longer applies: the parameter file changed"),
              std::string::npos) << stale.source;
    EXPECT_NE(stale.source.find("its own tolerances"), std::string::npos) << stale.source;
}

TEST(CalibrationFile, ABadFileIsRefusedWithWhy) {
    cal::CalFile c;
    c.date = "2026-12-16T19:00:00Z";
    c.bar = 696.73;
    for (int k = 0; k < cal::kParams; ++k) {
        c.params[k] = k < 3 ? 0.025 : 1000.0;
        c.covariance(k, k) = 0.01;
    }
    c.record_sha256 = cal::sha256_hex("record");
    const std::string good = cal::encode_calfile(c);
    cal::CalFile back;
    std::string why;
    ASSERT_TRUE(cal::decode_calfile(good, back, why)) << why;
    EXPECT_EQ(back.params, c.params);
    EXPECT_EQ(back.covariance, c.covariance);
    EXPECT_EQ(back.bar_u95, 0.0);

    nlohmann::json j = nlohmann::json::parse(good);
    auto with = [&](const std::function<void(nlohmann::json &)> &change) {
        nlohmann::json k = j;
        change(k);
        return k.dump();
    };
    const struct {
        std::string text;
        const char *why;
    } bad[] = {
        {"", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {with([](auto &k) { k["format"] = "something else"; }), "not a calibration file"},
        {with([](auto &k) { k.erase("record_sha256"); }), "missing or of the wrong kind"},
        {with([](auto &k) { k["parameters"]["values"].erase(8); }), "nine parameters"},
        {with([](auto &k) { k["covariance"][2].erase(0); }), "not 9 x 9"},
        {with([](auto &k) { k["covariance"][1][2] = 0.5; }), "not symmetric"},
        {with([](auto &k) { k["covariance"][4][4] = -1.0; }), "not one"},
        {with([](auto &k) { k["bar"]["length"] = "long"; }), "missing or of the wrong kind"},
    };
    for (const auto &b : bad) {
        EXPECT_FALSE(cal::decode_calfile(b.text, back, why)) << b.text;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
    // The record's checksum and parameters must both be its own.
    ParameterRecord r{};
    EXPECT_FALSE(cal::calfile_applies(c, "another record", r, why));
    EXPECT_NE(why.find("changed since the calibration"), std::string::npos);
    EXPECT_FALSE(cal::calfile_applies(c, "record", r, why));
    EXPECT_NE(why.find("not those of the parameter file"), std::string::npos);
}

TEST(CalibrationFile, ThePointJacobianIsTheTrilaterationsOwnDerivative) {
    test::SimRig sim(rig::SetupPreset::Workshop, 6);
    const ParameterRecord r = sim.setup();
    const cal::Params p = cal::params_of(r);
    for (const rig::Vec3 at : {rig::Vec3{1000, 600, 500}, rig::Vec3{300, 100, 250}, rig::Vec3{1700, 1300, 1100}}) {
        const CountTriple counts = sim.counts_at(at);
        Vector3 x{};
        ASSERT_TRUE(cal::point_from_counts(p, counts, x));
        Eigen::Matrix<double, 3, cal::kParams> j;
        ASSERT_TRUE(cal::point_parameter_jacobian(p, {x.v[0], x.v[1], x.v[2]}, j));
        for (int k = 0; k < cal::kParams; ++k) {
            // Central differences of the library's own trilateration at the same counts.
            const double h = k < 3 ? p[k] * 1e-6 : 1e-3;
            cal::Params up = p, down = p;
            up[k] += h;
            down[k] -= h;
            Vector3 a{}, b{};
            ASSERT_TRUE(cal::point_from_counts(up, counts, a) && cal::point_from_counts(down, counts, b));
            for (int c = 0; c < 3; ++c) {
                const double fd = (a.v[c] - b.v[c]) / (2 * h);
                EXPECT_NEAR(j(c, k), fd, 1e-5 * std::max(1.0, std::fabs(fd))) << cal::kParamNames[k] << " axis " << c;
            }
        }
    }
}

} // namespace
} // namespace kdx
