// The setup's own uncertainty in kordavex-fit's results: one correlated
// term, so that it hardly touches a bore's diameter and widens a distance
// across the volume; and only from a calibration file that belongs to the
// record beside it.
#include "fit_cli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fit.h"
#include "kdxseam/numfmt.h"
#include "kdxseam/record.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_draw.h"
#include "kdxtest/setup_file.h"
#include "quality.h"
#include "relations.h"
#include "setupshare.h"
#include "setup.h"
#include "setupcov.h"

namespace kdx::fitcli {
namespace {

using kdx::test::Scratch;
using kdx::test::write_text;
using Json = nlohmann::json;

struct Outcome {
    int status;
    Json j;
    std::string err;
};

Outcome fit_json(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "--json");
    std::istringstream in;
    std::ostringstream out, err;
    const int s = run(args, in, out, err, "9.9");
    return {s, s == 0 ? Json::parse(out.str()) : Json(), err.str()};
}

std::string line(double x, double y, double z) {
    std::string s;
    for (double v : {x, y, z}) s += (s.empty() ? "" : " ") + kdx::format_fixed6(v);
    return s + "\n";
}

// A bore of 20 mm, 36 points in three rings, in the middle of the volume;
// then two points 1.4 m apart across it (lines 37 and 38).
std::string part_file() {
    std::string t;
    for (int i = 0; i < 36; ++i) {
        const double a = 2 * M_PI * i / 12;
        t += line(1000 + 10 * std::cos(a), 577 + 10 * std::sin(a), 600 + 5.0 * (i / 12));
    }
    return t + line(400, 250, 300) + line(1600, 900, 900);
}

// A calibration file for the record at `cfg`, its covariance a tenth of the
// tolerances' in standard deviation, as a good bar calibration leaves it;
// `of` the record it claims to belong to.
void write_calibration(const std::string &cfg, const ParameterRecord &r, const ParameterRecord &of) {
    points::CalFile c;
    c.date = "2026-12-16T19:00:00Z";
    c.measurements = "bar.txt";
    c.measurements_sha256 = points::sha256_hex("poses");
    c.bar = r.bar_length;
    c.params = points::setup_params(r);
    const points::SetupMatrix fit = points::prior_information(points::setup_priors(r), c.params).inverse() / 100;
    for (int k = 0; k < 9; ++k)
        for (int l = 0; l < 9; ++l) c.covariance(k, l) = fit(k, l) * points::fit_unit(c.params, k) * points::fit_unit(c.params, l);
    c.record_sha256 = points::sha256_hex(stored_record(of));
    std::string error;
    ASSERT_TRUE(points::write_calfile(cfg, c, error)) << error;
}

// The bore's radius and the distance with the setup's share, against the
// same without it (the points' own count rounding alone).
TEST(SetupShare, WidensADistanceAcrossTheVolumeAndBarelyABore) {
    Scratch s;
    const std::string file = s.file("part.txt"), cfg = s.file("kordavex.cfg");
    write_text(file, part_file());
    const ParameterRecord r = kdx::test::workshop_record();
    kdx::test::write_setup_file(cfg, r);
    write_calibration(cfg, r, r);

    const Outcome bore = fit_json({"cylinder", "--points", "1-36", file});
    ASSERT_EQ(bore.status, 0) << bore.err;
    EXPECT_EQ(bore.j["uncertainty"]["setup"], "setup uncertainty: from " + cfg + ".cal.json (calibrated 2026-12-16T19:00:00Z)");
    const Outcome dist = fit_json({"distance", "--points", "37,38", file});
    ASSERT_EQ(dist.status, 0) << dist.err;
    EXPECT_EQ(dist.j["uncertainty"]["setup"], bore.j["uncertainty"]["setup"]);

    // Without the share: the fit weighed by the points' own covariances.
    const points::Setup setup = points::load_setup(cfg);
    std::vector<features::Vec3> pts;
    std::vector<features::Mat3> covs;
    std::istringstream in(part_file());
    for (std::string l; std::getline(in, l);) {
        double x, y, z;
        std::istringstream(l) >> x >> y >> z;
        pts.emplace_back(x, y, z);
        covs.push_back(points::assess(setup, pts.back()).covariance());
    }
    const features::FitResult own = features::fit(features::Kind::Cylinder, std::span(pts).first(36), std::span(covs).first(36));
    ASSERT_TRUE(own.ok);
    const double radius_with = bore.j["uncertainty"]["radius"]["expanded"].get<double>();
    const double radius_without = features::kK95 * own.feature.u.radius;
    const double dist_with = dist.j["uncertainty"]["value"]["expanded"].get<double>();
    const double dist_without =
        points::distance_u95(points::assess(setup, pts[36]), points::assess(setup, pts[37]), pts[36], pts[37]);
    std::printf("U95 with the setup's share (without): bore radius %.4f (%.4f) mm, distance across %.4f (%.4f) mm\n",
                radius_with, radius_without, dist_with, dist_without);
    // The bore's points move almost as one: its diameter hardly changes.
    EXPECT_GE(radius_with, radius_without);
    EXPECT_LT(radius_with, 1.25 * radius_without) << radius_with << " " << radius_without;
    // Across the volume the share is most of the distance's uncertainty.
    EXPECT_GT(dist_with, 3 * dist_without) << dist_with << " " << dist_without;
    // The bore's position moves with the setup as a point there does.
    const double pos_with = bore.j["uncertainty"]["position"]["expanded"].get<double>();
    EXPECT_GT(pos_with, 3 * features::kK95 * own.feature.u.position);
}

// A calibration file of another record (the setup saved since) is not used:
// the output says why and states the tolerances' uncertainty, the same as
// with no file at all.
TEST(SetupShare, AStaleCalibrationIsNotUsedAndTheOutputSaysSo) {
    Scratch s;
    const std::string file = s.file("part.txt"), cfg = s.file("kordavex.cfg");
    write_text(file, part_file());
    const ParameterRecord r = kdx::test::workshop_record();
    kdx::test::write_setup_file(cfg, r);
    const Outcome none = fit_json({"distance", "--points", "37,38", file});
    ASSERT_EQ(none.status, 0) << none.err;

    ParameterRecord before = r;
    before.t[1] -= 0.2;
    write_calibration(cfg, r, before);
    const Outcome stale = fit_json({"distance", "--points", "37,38", file});
    ASSERT_EQ(stale.status, 0) << stale.err;
    const std::string said = stale.j["uncertainty"]["setup"];
    EXPECT_EQ(said.rfind("setup uncertainty: from the setup's tolerances (no calibration applies: " + cfg +
                             ".cal.json no longer applies: the parameter file changed",
                         0),
              0u)
        << said;
    EXPECT_NE(stale.err.find(said), std::string::npos) << stale.err;
    EXPECT_EQ(stale.j["uncertainty"]["value"], none.j["uncertainty"]["value"]);

    write_calibration(cfg, r, r);
    const Outcome fresh = fit_json({"distance", "--points", "37,38", file});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_LT(fresh.j["uncertainty"]["value"]["expanded"].get<double>(),
              0.5 * none.j["uncertainty"]["value"]["expanded"].get<double>());
}

// Two features measured with one setup hold its share in common: a
// relation between them, or a construction, takes it once, correlated.
// Setups drawn from the tolerances' covariance; the plate's face, a hole in
// it and a ball across the volume measured with each through the library's
// chain and read with the setup in force: each relation's error lies within
// its U95 in 90-99% of setups.  Taken as independent, the two shares add:
// the interval is many times too wide and holds the error nearly always.
TEST(SetupShare, RelationsTakeTheShareTheirFeaturesHoldInCommonOnce) {
    using features::Feature;
    using features::Kind;
    using features::Vec3;
    const ParameterRecord r = kdx::test::workshop_record();
    points::Setup setup = points::setup_of(r);
    const points::SetupMatrix cov = kdx::test::tolerance_covariance(r);
    ASSERT_TRUE(setup.term.set(points::setup_params(r), cov, false, "test"));
    std::vector<Vec3> face, hole, ball;
    for (int i = 0; i < 16; ++i) face.emplace_back(920 + 60 * (i % 4), 480 + 53 * (i / 4), 400);
    for (int i = 0; i < 12; ++i) hole.emplace_back(980 + 8 * std::cos(M_PI * i / 6), 560 + 8 * std::sin(M_PI * i / 6), 400);
    const Vec3 ball_centre(1500, 900, 800);
    for (int i = 0; i < 20; ++i) {
        const double t = 0.3 + 1.0 * (i / 5) / 3.0, f = 2 * M_PI * (i % 5) / 5 + 0.4 * (i / 5);
        ball.push_back(ball_centre + 25 * Vec3(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f), std::cos(t)));
    }
    struct Relation {
        const char *what;
        double truth;
        std::function<features::Value(const Feature &face, const Feature &hole, const Feature &ball)> of;
        int inside = 0, inside_apart = 0, n = 0;
    };
    Relation rel[] = {
        {"the hole's centre from the face", 0.0,
         [](const Feature &f, const Feature &h, const Feature &) { return features::point_plane_distance(h, f); }},
        {"the ball's centre from the face", 400.0,
         [](const Feature &f, const Feature &, const Feature &b) { return features::point_plane_distance(b, f); }},
        {"the hole's centre to the ball's", (ball_centre - Vec3(980, 560, 400)).norm(),
         [](const Feature &, const Feature &h, const Feature &b) { return features::centre_distance(h, b); }},
        {"the midpoint of hole and ball from the face", 200.0,
         [](const Feature &f, const Feature &h, const Feature &b) {
             const features::Construction m = features::midpoint(h, b);
             return m.ok ? features::point_plane_distance(m.feature, f) : features::Value{};
         }},
    };
    const Eigen::LLT<points::SetupMatrix> llt(cov);
    std::mt19937_64 rng(29);
    std::normal_distribution<double> z;
    const auto measure = [&](const ParameterRecord &real, const std::vector<Vec3> &truth, Kind kind, Feature &out) {
        std::vector<Vec3> pts;
        std::vector<features::Mat3> covs;
        for (const Vec3 &t : truth) {
            Vec3 m;
            if (!kdx::test::measured_with(real, r, t, m)) return false;
            pts.push_back(m);
            covs.push_back(points::assess(setup, m).covariance());
        }
        const features::FitResult fit = features::fit(kind, pts, covs);
        if (!fit.ok) return false;
        out = fit.feature;
        return features::add_setup_share(out, kind, pts, setup.term);
    };
    for (int draw = 0; draw < 300; ++draw) {
        Eigen::Matrix<double, 9, 1> u;
        for (int k = 0; k < 9; ++k) u[k] = z(rng);
        ParameterRecord real;
        ASSERT_TRUE(kdx::test::moved_record(r, llt.matrixL() * u, real));
        Feature f, h, b;
        ASSERT_TRUE(measure(real, face, Kind::Plane, f) && measure(real, hole, Kind::Circle, h) &&
                    measure(real, ball, Kind::Sphere, b));
        ASSERT_GT(f.u.setup.cols(), 0);
        Feature fa = f, ha = h, ba = b; // the same, their shares taken as independent
        for (Feature *x : {&fa, &ha, &ba}) x->u.setup.resize(features::kParams, 0);
        for (Relation &x : rel) {
            const features::Value v = x.of(f, h, b), apart = x.of(fa, ha, ba);
            ASSERT_TRUE(v.ok && v.known && apart.ok && apart.known) << x.what;
            const double err = std::fabs(std::fabs(v.value) - x.truth);
            x.inside += err <= v.expanded();
            x.inside_apart += err <= apart.expanded();
            ++x.n;
        }
    }
    for (const Relation &x : rel) {
        SCOPED_TRACE(x.what);
        const double share = double(x.inside) / x.n, apart = double(x.inside_apart) / x.n;
        std::printf("%s: |error| <= U95 in %.1f%% of setups; %.1f%% with the shares taken as independent\n", x.what,
                    100 * share, 100 * apart);
        EXPECT_GE(share, 0.90);
        EXPECT_LE(share, 0.99);
    }
    // Near each other the shares cancel: apart, they would hold every error.
    EXPECT_GT(double(rel[0].inside_apart) / rel[0].n, 0.995);
}

} // namespace
} // namespace kdx::fitcli
