// 3-2-1 on the model's faces: the test part at a known pose, features
// fitted to points on its top, bore and boss, their nominals found with a
// pose a little off; and the point pairs read from a file.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>

#include "align.h"
#include "fit.h"
#include "part_fixture.h"

namespace kdx::inspect::test {
namespace {

namespace fx = kdx::features;

constexpr double kPi = 3.14159265358979323846;

// The part in the measuring frame: model = R x + t.
Pose truth() {
    Pose p;
    p.rotation = (Eigen::AngleAxisd(2.3, Vec3::UnitZ()) * Eigen::AngleAxisd(0.15, Vec3::UnitX())).toRotationMatrix();
    p.translation = {-760, 240, -530};
    return p;
}

// The pose the faces are found with: 0.15° and a few tenths of a mm off.
Pose rough() {
    const Mat3 turn = Eigen::AngleAxisd(0.15 * kPi / 180, Vec3(1, 2, 3).normalized()).toRotationMatrix();
    Pose p = truth();
    p.rotation = turn * p.rotation;
    p.translation = turn * p.translation + Vec3(0.2, -0.15, 0.1);
    return p;
}

// Points round a vertical wall at height z: the bore's (material outside)
// or the boss's.
std::vector<Sample> ring(double x, double y, double r, double z, bool bore) {
    std::vector<Sample> out;
    for (int i = 0; i < 16; ++i) {
        const double a = 2 * kPi * (i + 0.3) / 16;
        const Vec3 radial(std::cos(a), std::sin(a), 0);
        out.push_back({Vec3(x, y, z) + r * radial, bore ? Vec3(-radial) : radial, 0, "ring"});
    }
    return out;
}

FaceFeature feature(const std::string &name, fx::Kind kind, const std::vector<Sample> &s, const Pose &pose = truth()) {
    FaceFeature f{name, {}, in_measuring_frame(s, pose)};
    const fx::FitResult r = fx::fit(kind, f.points);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    f.fitted = r.feature;
    return f;
}

double largest_offset(const Pose &a, const Pose &b) {
    double most = 0;
    for (const Sample &s : sample_test_part(100)) {
        const Vec3 x = truth().rotation.transpose() * (s.nominal - truth().translation);
        most = std::max(most, (a.apply(x) - b.apply(x)).norm());
    }
    return most;
}

struct Features {
    FaceFeature top = feature("top", fx::Kind::Plane, samples_on({"top", "bump"}));
    FaceFeature left = feature("left", fx::Kind::Plane, samples_on({"left"}));
    FaceFeature top_front = feature("top and front", fx::Kind::Plane, samples_on({"top", "front"}));
    FaceFeature bore = feature("bore", fx::Kind::Cylinder, samples_on({"bore"}));
    FaceFeature bore_line = feature("bore line", fx::Kind::Line, samples_on({"bore"}));
    FaceFeature bore_low = feature("bore at 20", fx::Kind::Circle, ring(kBoreX, kBoreY, kBoreR, 20, true));
    FaceFeature bore_high = feature("bore at 32", fx::Kind::Circle, ring(kBoreX, kBoreY, kBoreR, 32, true));
    FaceFeature boss = feature("boss at 48", fx::Kind::Circle, ring(kBossX, kBossY, kBossR, 48, false));
};

TEST(FaceFrame, TopAndTwoCentresGiveThePoseWhateverPoseFoundTheFaces) {
    const Model model = must_load(part_files().step);
    const Features f;
    // The top, the bore's centre towards the boss's, the bore's centre as
    // the origin: the usual 3-2-1 of a plate with two holes.
    const Alignment a = align_321_on_model(model, rough(), std::nullopt, {f.top, f.bore_low, f.boss, f.bore_high});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.method, "3-2-1 faces");
    EXPECT_LT(largest_offset(a.pose, truth()), 1e-6);
    EXPECT_GT(largest_offset(rough(), truth()), 0.1);
    // Exact points carry no covariances: no uncertainty, and why.
    EXPECT_FALSE(a.cov);
    ASSERT_EQ(a.notes.size(), 1u);
    EXPECT_NE(a.notes[0].find("not stated"), std::string::npos) << a.notes[0];
    EXPECT_EQ(a.points, f.top.points.size() + 48);

    // From there the best fit of every point stays where it is.
    std::vector<Vec3> all = in_measuring_frame(sample_test_part(400, 0, 0), truth());
    const Alignment b = best_fit(model, all, {}, a.pose);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_LT(largest_offset(b.pose, truth()), 1e-6);
}

// An axis as the secondary and a sphere as the origin (the test part has
// neither across its top): nominal elements in the model's frame, the
// measured ones where the pose puts them, a plane's normal fitted the
// other way round.
TEST(FaceFrame, AnAxisAndASphereGiveThePoseAndTheFittedSenseDoesNotMatter) {
    const Pose t = truth(), at = rough();
    auto element = [](fx::Kind k, Vec3 p, Vec3 d) {
        fx::Feature f;
        f.kind = k;
        f.point = p;
        f.direction = d.normalized();
        f.radius = 5;
        f.n = 10;
        return f;
    };
    auto from_model = [](const Pose &pose, fx::Feature f) {
        f.point = pose.rotation.transpose() * (f.point - pose.translation);
        f.direction = pose.rotation.transpose() * f.direction;
        return f;
    };
    const fx::Feature plane = element(fx::Kind::Plane, {0, 0, 12}, {0, 0, 1});
    const fx::Feature axis = element(fx::Kind::Cylinder, {0, 30, 20}, {1, 0.2, 0.1});
    const fx::Feature ball = element(fx::Kind::Sphere, {40, -10, 25}, Vec3::Zero());
    FaceFrame ff;
    ff.primary = {"plane", from_model(t, plane), from_model(at, plane), {}};
    ff.primary.measured.direction *= -1;
    ff.secondary = {"axis", from_model(t, axis), from_model(at, axis), {}};
    ff.origin = {"ball", from_model(t, ball), from_model(at, ball), {}};
    const Alignment a = align_321_on_faces(ff, at);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_LT(largest_offset(a.pose, t), 1e-9);

    // A nominal of another kind than the feature is refused.
    ff.origin.nominal->kind = fx::Kind::Circle;
    const Alignment b = align_321_on_faces(ff, at);
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.error.find("its nominal from the model is a circle"), std::string::npos) << b.error;
}

TEST(FaceFrame, FeaturesThatCannotSetUpTheFrameAreRefusedWithTheirReason) {
    const Model model = must_load(part_files().step);
    const Features f;
    struct Case {
        const char *what;
        FaceFeatures in;
        const char *message;
    };
    const Case cases[] = {
        {"a cylinder as the primary", {f.bore, f.bore_low, f.boss, f.bore_low}, "the primary 'bore' is a cylinder: it must be a plane"},
        {"a plane as the origin", {f.left, f.bore, std::nullopt, f.top}, "the origin 'top' is a plane: it must be a point"},
        {"a circle as the axis", {f.left, f.boss, std::nullopt, f.bore_low}, "the secondary 'boss at 48' is a circle"},
        {"points on two faces", {f.top_front, f.bore_low, f.boss, f.bore_low}, "'top and front' has no nominal from the model: the points lie on more than one face"},
        {"a line, which no face gives", {f.left, f.bore_line, std::nullopt, f.boss}, "'bore line' has no nominal from the model"},
        {"an axis along the plane's normal", {f.top, f.bore, std::nullopt, f.bore_low}, "leaves the turn about that normal unfixed"},
        {"two centres along the plane's normal", {f.top, f.bore_low, f.bore_high, f.boss}, "on a line along the primary 'top' plane's normal"},
        {"a circle's centre on an axis along the plane", {f.left, f.bore, std::nullopt, f.boss}, "fixes its centre only across that axis"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Alignment a = align_321_on_model(model, rough(), std::nullopt, c.in);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.error.find(c.message), std::string::npos) << a.error;
    }
}

// The features' points and directions drawn again and again from their
// stated covariances: the pose's stated covariance must match the spread
// it shows at the part's corners.
TEST(FaceFrame, ThePosesStatedUncertaintyIsTheFeaturesCarriedThroughTheFrame) {
    const Model model = must_load(part_files().step);
    const Features exact;
    std::mt19937 rng(11);
    std::normal_distribution<double> g;
    // The nominals once, and each feature's covariance from a fit to its
    // points with noise of 0.004 mm.
    const double sigma = 0.004;
    const std::vector<Mat3> covs(200, sigma * sigma * Mat3::Identity());
    auto datum = [&](const FaceFeature &x) {
        const FaceNominal n = face_nominal(model, rough(), std::nullopt, x.fitted, x.points);
        EXPECT_TRUE(n.ok) << n.why;
        std::vector<Vec3> pts = x.points;
        for (Vec3 &p : pts) p += sigma * Vec3(g(rng), g(rng), g(rng));
        const fx::FitResult r = fx::fit(x.fitted.kind, pts, std::span(covs.data(), pts.size()));
        EXPECT_TRUE(r.ok && r.feature.u.known) << r.error;
        FaceDatum d{x.name, x.fitted, n.shape, {}};
        d.measured.u = r.feature.u;
        return d;
    };
    const FaceFrame ff{datum(exact.top), datum(exact.bore_low), datum(exact.boss), datum(exact.bore_high)};
    auto draw = [&](const FaceDatum &d) {
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> es(d.measured.u.cov.topLeftCorner<6, 6>());
        Eigen::Matrix<double, 6, 1> z;
        for (int k = 0; k < 6; ++k) z(k) = std::sqrt(std::max(es.eigenvalues()(k), 0.0)) * g(rng);
        const Eigen::Matrix<double, 6, 1> e = es.eigenvectors() * z;
        FaceDatum out = d;
        out.measured.point += e.head<3>();
        out.measured.direction += e.tail<3>();
        return out;
    };
    const Alignment stated = align_321_on_faces(ff, rough());
    ASSERT_TRUE(stated.ok) << stated.error;
    ASSERT_TRUE(stated.cov);
    EXPECT_TRUE(stated.notes.empty());
    const Vec3 corners[] = {{0, 0, 0}, {100, 60, 40}, {100, 0, 40}, {0, 60, 0}};
    double spread = 0, claimed = 0;
    constexpr int kTrials = 400;
    for (int trial = 0; trial < kTrials; ++trial) {
        const FaceFrame drawn{draw(ff.primary), draw(ff.secondary), draw(*ff.secondary_to), draw(ff.origin)};
        const Alignment a = align_321_on_faces(drawn, rough());
        ASSERT_TRUE(a.ok) << a.error;
        for (const Vec3 &y : corners) {
            const Vec3 x = truth().rotation.transpose() * (y - truth().translation);
            for (int k = 0; k < 3; ++k) {
                const Vec3 u = Vec3::Unit(k);
                Eigen::Matrix<double, 6, 1> j;
                j << y.cross(u), u;
                spread += std::pow(u.dot(a.pose.apply(x) - stated.pose.apply(x)), 2);
                claimed += j.dot(*stated.cov * j);
            }
        }
    }
    RecordProperty("spread_over_stated", std::to_string(std::sqrt(spread / claimed)));
    EXPECT_NEAR(std::sqrt(spread / claimed), 1.0, 0.08);
    // Of the order of the noise: neither lost nor blown up.
    EXPECT_GT(claimed / (kTrials * 12), sigma * sigma / 100);
    EXPECT_LT(claimed / (kTrials * 12), sigma * sigma * 100);
}

TEST(FaceFrame, PairsAreReadByPointNumberAndBadLinesNamed) {
    Scratch dir;
    const std::string file = dir.file("pairs.txt");
    // Points numbered 10, 20, ... 50.
    auto index_of = [](long n) -> std::optional<std::size_t> {
        if (n % 10 != 0 || n < 10 || n > 50) return std::nullopt;
        return static_cast<std::size_t>(n / 10 - 1);
    };
    write_text(file, "# point and where on the model\n10 1 2 3\r\n\n  30\t-4.5 0 1e2\n");
    std::vector<PointPair> pairs;
    std::string error;
    ASSERT_TRUE(read_pairs(file, index_of, pairs, error)) << error;
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].point, 0u);
    EXPECT_EQ(pairs[1].point, 2u);
    EXPECT_EQ(pairs[1].on_model, Vec3(-4.5, 0, 100));

    const struct {
        const char *text, *message;
    } bad[] = {{"10 1 2\n", "line 1: not \"N x y z\""},
               {"10 1 2 3\n10 1 2 3 4\n", "line 2: not"},
               {"1.5 1 2 3\n", "line 1: not"},
               {"1e300 1 2 3\n", "line 1: not"},
               {"10 1 nan 3\n", "line 1: not"},
               {"15 1 2 3\n", "line 15 of the measurement file holds no point"}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.text);
        write_text(file, b.text);
        pairs.clear();
        EXPECT_FALSE(read_pairs(file, index_of, pairs, error));
        EXPECT_EQ(error.rfind(file + ", line ", 0), 0u) << error;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
}

} // namespace
} // namespace kdx::inspect::test
