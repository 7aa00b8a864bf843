// The part frame and the relations between features, on exact data of a
// part placed at a known pose.
#include "frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "relations.h"

namespace kdx::features {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The part: a face z = 0 (its top), a bore of radius 10 at (40, 30) in it,
// an edge along x at y = 0 and z = -5, a boss (sphere) at (90, 60, 12).
struct Part {
    Eigen::Isometry3d pose; // part -> measuring
    std::vector<Vec3> face, bore, edge, ball;
};

Part make_part() {
    Part p;
    p.pose = Eigen::Isometry3d::Identity();
    p.pose.linear() = (Eigen::AngleAxisd(0.7, Vec3(0.2, -0.5, 1).normalized()) *
                       Eigen::AngleAxisd(0.3, Vec3::UnitX()))
                          .toRotationMatrix();
    p.pose.translation() = Vec3(1200, -700, 1300);
    auto put = [&](const Vec3 &v) { return Vec3(p.pose * v); };
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) p.face.push_back(put(Vec3(10 + 25 * i, 5 + 20 * j, 0)));
    for (int i = 0; i < 12; ++i) {
        const double t = 2 * kPi * i / 12;
        p.bore.push_back(put(Vec3(40 + 10 * std::cos(t), 30 + 10 * std::sin(t), -3)));
        p.ball.push_back(put(Vec3(90, 60, 12) + 6 * Vec3(std::cos(t) * std::sin(1 + i % 3 * 0.5),
                                                         std::sin(t) * std::sin(1 + i % 3 * 0.5),
                                                         std::cos(1 + i % 3 * 0.5))));
    }
    for (int i = 0; i < 8; ++i) p.edge.push_back(put(Vec3(5 + 15 * i, 0, -5)));
    return p;
}

void expect_pose(const Frame &f, const Eigen::Isometry3d &pose, double tol) {
    // Measuring -> part must undo part -> measuring.
    const Eigen::Isometry3d id = f.from_measuring * pose;
    EXPECT_LT((id.linear() - Eigen::Matrix3d::Identity()).norm(), tol);
    EXPECT_LT(id.translation().norm(), tol);
}

TEST(Frame, ThreeTwoOneRecoversThePartPose) {
    const Part p = make_part();
    const FitResult face = fit(Kind::Plane, p.face), edge = fit(Kind::Line, p.edge), bore = fit(Kind::Circle, p.bore);
    ASSERT_TRUE(face.ok && edge.ok && bore.ok);
    // The face gives z, the edge x, and the bore's centre the origin: the
    // bore sits at (40, 30) in the part.
    const Vec3 z_part = p.pose.linear().col(2), x_part = p.pose.linear().col(0);
    const bool flip_z = face.feature.direction.dot(z_part) < 0;
    const bool flip_x = edge.feature.direction.dot(x_part) < 0;
    Alignment a = align_321(face.feature, edge.feature, bore.feature, flip_z, flip_x);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.frame.name, "part");
    // Origin at the bore's centre projected on the face: (40, 30, 0).
    Eigen::Isometry3d shifted = p.pose * Eigen::Translation3d(40, 30, 0);
    expect_pose(a.frame, shifted, 1e-9);

    // The line through two centres (bore -> ball, along part x + y) instead of the edge.
    const FitResult ball = fit(Kind::Sphere, p.ball);
    ASSERT_TRUE(ball.ok);
    Alignment b = align_321(face.feature, bore.feature, ball.feature, bore.feature, flip_z, false);
    ASSERT_TRUE(b.ok);
    const Vec3 bore_in_b = b.frame.point(bore.feature.point), ball_in_b = b.frame.point(ball.feature.point);
    EXPECT_NEAR(bore_in_b.norm(), 3.0, 1e-9); // 3 below the face, on the origin's normal
    EXPECT_NEAR(ball_in_b.y(), 0, 1e-9);
    EXPECT_NEAR(ball_in_b.x(), std::hypot(50, 30), 1e-9);
    EXPECT_NEAR(ball_in_b.z(), 12, 1e-9);

    // Features turn with the frame; the inverse goes back.
    const Feature bore_part = a.frame.feature(bore.feature);
    EXPECT_LT((bore_part.point - Vec3(0, 0, -3)).norm(), 1e-9);
    EXPECT_LT((a.frame.inverse().point(bore_part.point) - bore.feature.point).norm(), 1e-9);

    EXPECT_FALSE(align_321(edge.feature, edge.feature, bore.feature).ok); // not a plane
    Feature up = edge.feature;
    up.direction = face.feature.direction;
    EXPECT_FALSE(align_321(face.feature, up, bore.feature).ok); // x along z
}

TEST(Frame, BestFitRecoversThePoseAndReportsResiduals) {
    const Part p = make_part();
    std::vector<Vec3> nominal = {{0, 0, 0}, {120, 0, 0}, {120, 80, 0}, {0, 80, 0}, {60, 40, 25}};
    std::vector<Vec3> measured;
    for (const Vec3 &n : nominal) measured.push_back(p.pose * n);
    const Alignment a = align_best_fit(measured, nominal);
    ASSERT_TRUE(a.ok) << a.error;
    expect_pose(a.frame, p.pose, 1e-9);
    ASSERT_EQ(a.residuals.size(), nominal.size());
    for (double r : a.residuals) EXPECT_LT(r, 1e-9);

    // One point off by 0.3 mm shows in its residual more than in the others.
    measured[4] += 0.3 * p.pose.linear().col(2);
    const Alignment b = align_best_fit(measured, nominal);
    ASSERT_TRUE(b.ok);
    for (int i = 0; i < 4; ++i) EXPECT_LT(b.residuals[i], b.residuals[4]);

    EXPECT_FALSE(align_best_fit({measured[0], measured[1]}, {nominal[0], nominal[1]}).ok);
    EXPECT_FALSE(align_best_fit({measured[0], measured[1], measured[2]}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}).ok);
}

TEST(Relations, DistancesAnglesAndConstructionsOnKnownGeometry) {
    const Feature plane = [] {
        Feature f;
        f.kind = Kind::Plane;
        f.point = {0, 0, 10};
        f.direction = {0, 0, 1};
        return f;
    }();
    auto line = [](Vec3 p, Vec3 d) {
        Feature f;
        f.kind = Kind::Line;
        f.point = p;
        f.direction = d.normalized();
        return f;
    };
    const Feature lx = line({0, 0, 0}, {1, 0, 0});
    const Feature skew = line({0, 5, 3}, {0, 1, 1});
    const Feature pt = make_point({3, 4, 25});

    EXPECT_NEAR(point_plane_distance(pt, plane).value, 15, 1e-12);
    EXPECT_NEAR(point_line_distance(pt, lx).value, std::hypot(4, 25), 1e-12);
    EXPECT_NEAR(line_line_distance(lx, skew).value, std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(line_line_distance(lx, line({0, 2, 7}, {1, 0, 0})).value, std::hypot(2, 7), 1e-12); // parallel
    EXPECT_NEAR(line_line_angle(lx, skew).value, 90, 1e-12);
    EXPECT_NEAR(line_line_angle(skew, line({0, 0, 0}, {0, 1, 0})).value, 45, 1e-12);
    EXPECT_NEAR(line_plane_angle(skew, plane).value, 45, 1e-12);
    Feature tilted = plane;
    tilted.direction = Vec3(0, std::sin(0.3), std::cos(0.3));
    EXPECT_NEAR(plane_plane_angle(plane, tilted).value, 0.3 * 180 / kPi, 1e-12);
    EXPECT_NEAR(centre_distance(pt, make_point({0, 0, 25})).value, 5, 1e-12);

    const Construction x = intersect_line_plane(skew, plane);
    ASSERT_TRUE(x.ok);
    EXPECT_LT((x.feature.point - Vec3(0, 12, 10)).norm(), 1e-12);
    const Construction l = intersect_planes(plane, tilted);
    ASSERT_TRUE(l.ok);
    EXPECT_NEAR(std::fabs(l.feature.direction.x()), 1, 1e-12);
    EXPECT_NEAR(l.feature.point.z(), 10, 1e-12);
    const Construction m = midpoint(pt, make_point({1, 0, 5}));
    EXPECT_LT((m.feature.point - Vec3(2, 2, 15)).norm(), 1e-12);

    EXPECT_FALSE(intersect_line_plane(lx, plane).ok); // parallel
    EXPECT_FALSE(intersect_planes(plane, plane).ok);
    EXPECT_FALSE(point_plane_distance(pt, lx).ok);
}

TEST(Relations, SkewLineDistance) {
    auto line = [](Vec3 p, Vec3 d) {
        Feature f;
        f.kind = Kind::Line;
        f.point = p;
        f.direction = d.normalized();
        return f;
    };
    // Along x at z = 0, and along y at z = 7, shifted anywhere along themselves.
    const Value d = line_line_distance(line({-5, 0, 0}, {1, 0, 0}), line({3, 40, 7}, {0, -1, 0}));
    EXPECT_NEAR(d.value, 7, 1e-12);
    EXPECT_EQ(d.what, kShortestBetweenAxes);
}

TEST(Relations, UncertaintyOfAPointPlaneDistance) {
    Feature plane;
    plane.kind = Kind::Plane;
    plane.point = {0, 0, 0};
    plane.direction = {0, 0, 1};
    plane.u.known = true;
    plane.u.cov(2, 2) = 0.01 * 0.01; // the plane's height
    const Mat3 c = Eigen::Vector3d(1e-4, 1e-4, 0.02 * 0.02).asDiagonal();
    const Value d = point_plane_distance(make_point({5, 5, 30}, c), plane);
    ASSERT_TRUE(d.known);
    EXPECT_NEAR(d.u, std::hypot(0.01, 0.02), 1e-9);
    EXPECT_FALSE(point_plane_distance(make_point({5, 5, 30}), plane).known);
}

} // namespace
} // namespace kdx::features
