// Nominals from the model's faces: the test part at a known pose, features
// fitted to points on its bore, top, boss and across faces.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "facenominal.h"
#include "fit.h"
#include "part_fixture.h"

namespace kdx::inspect::test {
namespace {

namespace fx = kdx::features;

constexpr double kPi = 3.14159265358979323846;

Pose known_pose() {
    Pose p;
    p.rotation = (Eigen::AngleAxisd(-0.7, Vec3::UnitZ()) * Eigen::AngleAxisd(0.25, Vec3::UnitX())).toRotationMatrix();
    p.translation = {-880, 140, -610};
    return p;
}

// A ring of points round the bore's wall at height z, its plane tilted
// about y by `tilt` degrees.
std::vector<Sample> bore_ring(double z, double tilt_deg) {
    std::vector<Sample> out;
    const double k = std::tan(tilt_deg * kPi / 180);
    for (int i = 0; i < 16; ++i) {
        const double a = 2 * kPi * i / 16;
        const Vec3 radial(std::cos(a), std::sin(a), 0);
        Sample s;
        s.nominal = Vec3(kBoreX, kBoreY, 0) + kBoreR * radial;
        s.nominal.z() = z + k * kBoreR * radial.x();
        s.normal = -radial;
        s.where = "ring";
        out.push_back(s);
    }
    return out;
}

FaceNominal nominal_of(const Model &model, fx::Kind kind, const std::vector<Vec3> &pts, double tip = 0,
                       const std::optional<PoseCov> &cov = std::nullopt) {
    const fx::FitResult r = fx::fit(kind, pts);
    EXPECT_TRUE(r.ok) << r.error;
    FaceNominalOptions o;
    o.tip_radius = tip;
    return face_nominal(model, known_pose(), cov, r.feature, pts, o);
}

// The distance of a point from a line through `at` along `dir`.
double off_line(const Vec3 &p, const Vec3 &at, const Vec3 &dir) { return (p - at).cross(dir.normalized()).norm(); }

TEST(FaceNominal, ABoresCylinderAndItsSectionTakeTheBoresDiameterAndAxis) {
    const PartFiles &pf = part_files();
    ASSERT_EQ(pf.error, "");
    const Pose pose = known_pose();
    const Vec3 axis = pose.rotation.transpose() * Vec3::UnitZ();
    auto to_measuring = [&](const Vec3 &p) { return Vec3(pose.rotation.transpose() * (p - pose.translation)); };
    const Vec3 on_axis = to_measuring({kBoreX, kBoreY, 0});
    // STEP in mm and in inches and IGES: the same bore.
    for (const std::string &path : {pf.step, pf.step_inch, pf.iges}) {
        SCOPED_TRACE(path);
        const Model model = must_load(path);
        const FaceNominal n = nominal_of(model, fx::Kind::Cylinder, in_measuring_frame(samples_on({"bore"}), pose));
        ASSERT_TRUE(n.ok) << n.why;
        EXPECT_EQ(n.face_type, FaceType::Cylinder);
        EXPECT_EQ(n.share, 1.0);
        EXPECT_EQ(n.shape.kind, fx::Kind::Cylinder);
        EXPECT_NEAR(n.shape.radius, kBoreR, 1e-6);
        EXPECT_NEAR(std::fabs(n.shape.direction.dot(axis)), 1, 1e-12);
        EXPECT_LT(off_line(n.shape.point, on_axis, axis), 1e-6);
    }

    const Model model = must_load(pf.step);
    // A circle across the bore: its centre where the axis meets its plane.
    const FaceNominal c = nominal_of(model, fx::Kind::Circle, in_measuring_frame(bore_ring(17, 0), pose));
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_NEAR(c.shape.radius, kBoreR, 1e-6);
    EXPECT_LT((c.shape.point - to_measuring({kBoreX, kBoreY, 17})).norm(), 1e-6);
    EXPECT_NEAR(std::fabs(c.shape.direction.dot(axis)), 1, 1e-12);

    // The tip's centre runs its radius inside the bore and outside the boss.
    const FaceNominal bore = nominal_of(model, fx::Kind::Cylinder, in_measuring_frame(samples_on({"bore"}), pose, 1.5), 1.5);
    const FaceNominal boss = nominal_of(model, fx::Kind::Cylinder, in_measuring_frame(samples_on({"boss"}), pose, 1.5), 1.5);
    ASSERT_TRUE(bore.ok && boss.ok) << bore.why << boss.why;
    EXPECT_NEAR(bore.shape.radius, kBoreR - 1.5, 1e-6);
    EXPECT_NEAR(bore.face_radius, kBoreR, 1e-12);
    EXPECT_NEAR(boss.shape.radius, kBossR + 1.5, 1e-6);
}

TEST(FaceNominal, ThePlaneOnTheTopTakesItsPositionAndOutwardNormal) {
    const Model model = must_load(part_files().step);
    const Pose pose = known_pose();
    const std::vector<Vec3> top = in_measuring_frame(samples_on({"top"}), pose);
    const FaceNominal n = nominal_of(model, fx::Kind::Plane, top);
    ASSERT_TRUE(n.ok) << n.why;
    // On z = 40, out of the material, where the points are.
    EXPECT_NEAR(pose.apply(n.shape.point).z(), 40, 1e-6);
    EXPECT_LT((pose.rotation * n.shape.direction - Vec3::UnitZ()).norm(), 1e-12);
    const fx::FitResult fitted = fx::fit(fx::Kind::Plane, top);
    EXPECT_LT(((n.shape.point - fitted.feature.point).cross(n.shape.direction)).norm(), 1e-6);
    EXPECT_EQ(n.position_u, 0); // no pose covariance

    // The alignment's uncertainty shows in the position: 0.01 mm along z.
    PoseCov cov = PoseCov::Zero();
    cov(5, 5) = 1e-4;
    EXPECT_NEAR(nominal_of(model, fx::Kind::Plane, top, 0, cov).position_u, 0.01, 1e-9);
}

TEST(FaceNominal, NoNominalWhereThePointsOrTheModelCannotGiveOne) {
    const PartFiles &pf = part_files();
    const Model step = must_load(pf.step), stl = must_load(pf.stl), nurbs = must_load(pf.nurbs);
    const Pose pose = known_pose();
    const struct {
        const char *what;
        const Model *model;
        fx::Kind kind;
        std::vector<Sample> on;
        const char *why;
    } cases[] = {
        {"top and front as one plane", &step, fx::Kind::Plane, samples_on({"top", "front"}), "more than one face"},
        {"top and boss top", &step, fx::Kind::Plane, samples_on({"top", "boss top"}), "a nominal needs 90% on one face"},
        {"a mesh", &stl, fx::Kind::Cylinder, samples_on({"bore"}), "the model is a mesh (STL)"},
        {"a free-form face", &nurbs, fx::Kind::Cylinder, samples_on({"bore"}), "a free-form surface, which has no nominal"},
        {"a plane on the bore", &step, fx::Kind::Plane, samples_on({"bore"}), "a plane takes its nominal from a plane face"},
        {"a line", &step, fx::Kind::Line, samples_on({"front"}), "a line takes no nominal"},
        {"a tilted section", &step, fx::Kind::Circle, bore_ring(20, 5), "5.0° from square to its axis"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Vec3> pts = in_measuring_frame(c.on, pose);
        const fx::FitResult r = fx::fit(c.kind, pts);
        ASSERT_TRUE(r.ok) << r.error;
        const FaceNominal n = face_nominal(*c.model, pose, std::nullopt, r.feature, pts);
        EXPECT_FALSE(n.ok);
        EXPECT_NE(n.why.find(c.why), std::string::npos) << n.why;
    }

    // Points off the model, as with a wrong alignment, lie on no face.
    Pose wrong = pose;
    wrong.translation.z() += 5;
    const std::vector<Vec3> top = in_measuring_frame(samples_on({"top"}), pose);
    const FaceNominal off = face_nominal(step, wrong, std::nullopt, fx::fit(fx::Kind::Plane, top).feature, top);
    EXPECT_FALSE(off.ok);
    EXPECT_NE(off.why.find("more than 1 mm off the model"), std::string::npos) << off.why;
}

} // namespace
} // namespace kdx::inspect::test
