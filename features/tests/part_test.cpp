// A part measured end to end: the rig touches a part with a bore, a face
// and a boss placed at a known pose in the measuring volume; its counts go
// through the library's setup arithmetic and trilateration into a
// measurement file written line by line as the library writes it; the
// points view's own reader reads the file back with each point's
// covariance; the fits, the part frame and the relations in it must give
// the part's drawing values within their stated 95% uncertainties.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit.h"
#include "follower.h"
#include "frame.h"
#include "kdxseam/files.h"
#include "kdxseam/mline.h"
#include "kdxseam/trilateration.h"
#include "kdxtest/scratch.h"
#include "pointset.h"
#include "relations.h"
#include "setup.h"
#include "kdxtest/rig_sim.h"

namespace kdx::features {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The drawing, in the part's own frame: the face is z = 0 with a shallow
// saddle in it (a known flatness), the bore (diameter 40) goes down from
// the origin, the boss (diameter 30) stands up 120 mm along x.
constexpr double kBoreDiameter = 40, kBossDiameter = 30, kBoreToBoss = 120;
constexpr double kSaddle = 4e-6; // mm^-1: z = kSaddle * x * y across the face

struct Touches {
    std::vector<Vec3> face, bore, boss; // part frame
};

Touches touches() {
    Touches t;
    // The face around and between the two, at scattered places.
    for (int i = 0; i < 24; ++i) {
        const double x = -50 + 210 * std::fmod(0.618034 * i + 0.1, 1.0), y = -45 + 90 * std::fmod(0.754878 * i + 0.3, 1.0);
        if (std::hypot(x, y) < 24 || std::hypot(x - kBoreToBoss, y) < 19) continue;
        t.face.push_back({x, y, kSaddle * x * y});
    }
    for (int level = 0; level < 3; ++level)
        for (int i = 0; i < 10; ++i) {
            const double a = 2 * kPi * i / 10 + 0.2 * level;
            t.bore.push_back({kBoreDiameter / 2 * std::cos(a), kBoreDiameter / 2 * std::sin(a), -4.0 - 6 * level});
            t.boss.push_back({kBoreToBoss + kBossDiameter / 2 * std::cos(a), kBossDiameter / 2 * std::sin(a), 4.0 + 6 * level});
        }
    return t;
}

Eigen::Isometry3d pose() {
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = (Eigen::AngleAxisd(0.6, Vec3::UnitZ()) * Eigen::AngleAxisd(0.15, Vec3(1, 1, 0).normalized()))
                     .toRotationMatrix();
    p.translation() = Vec3(930, 560, 780);
    return p;
}

struct Read {
    std::vector<Vec3> p;
    std::vector<Mat3f> rounding;
    PointErrors errors() const { return PointErrors::rounding(rounding); }
};

TEST(Part, MeasuredThroughTheRigMatchesTheDrawing) {
    kdx::test::Scratch dir;
    const std::string path = dir.file("part.txt");

    // The operator's setup on the rig, saved beside the measurement file.
    kdx::test::SimRig sim;
    const ParameterRecord rec = sim.setup();
    std::string error;
    ASSERT_TRUE(replace_file(dir.file("kordavex.cfg"), stored_record(rec), false, error)) << error;

    // The touches, measured: counts, the library's point, its line.
    const Touches part = touches();
    const Eigen::Isometry3d P = pose();
    const Geometry geometry = geometry_of(rec);
    std::string text;
    auto touch = [&](const std::vector<Vec3> &pts) {
        for (const Vec3 &q : pts) {
            const Vec3 m = P * q;
            Vector3 p{};
            ASSERT_EQ(trilaterate(geometry, sim.counts_at({m.x(), m.y(), m.z()}), &p), 0);
            char line[kPointLineSize];
            text.append(line, format_point_line(p, line));
        }
    };
    touch(part.face);
    touch(part.bore);
    touch(part.boss);
    kdx::test::write_text(path, text);

    // Read as the view reads it.
    points::PointSet set;
    set.set_setup(points::find_setup(path, ""));
    ASSERT_TRUE(set.setup().ok) << set.setup().why;
    points::FileFollower follower(path);
    points::feed(follower, set);
    ASSERT_EQ(set.bad_count(), 0u);
    ASSERT_EQ(set.point_count(), part.face.size() + part.bore.size() + part.boss.size());
    std::size_t next = 0;
    auto take = [&](std::size_t n) {
        Read r;
        for (std::size_t i = 0; i < n; ++i, ++next) {
            const points::Entry &e = set.entries()[next];
            EXPECT_TRUE(e.q.known);
            r.p.push_back({e.p.x(), e.p.y(), e.p.z()});
            r.rounding.push_back(e.q.rounding());
        }
        return r;
    };
    const Read face_pts = take(part.face.size()), bore_pts = take(part.bore.size()), boss_pts = take(part.boss.size());

    const FitResult face = fit(Kind::Plane, face_pts.p, face_pts.errors());
    const FitResult bore = fit(Kind::Cylinder, bore_pts.p, bore_pts.errors());
    const FitResult boss = fit(Kind::Cylinder, boss_pts.p, boss_pts.errors());
    ASSERT_TRUE(face.ok && bore.ok && boss.ok) << face.error << bore.error << boss.error;
    ASSERT_TRUE(face.feature.u.known && bore.feature.u.known && boss.feature.u.known);

    // 3-2-1: the face's normal out of the material is z, the line from the
    // bore's centre to the boss's (both where their axes meet the face) is
    // x, the bore's centre the origin.
    const Construction bore_c = intersect_line_plane(bore.feature, face.feature);
    const Construction boss_c = intersect_line_plane(boss.feature, face.feature);
    ASSERT_TRUE(bore_c.ok && boss_c.ok);
    const bool flip_z = face.feature.direction.dot(P.linear().col(2)) < 0;
    const Alignment a = align_321(face.feature, bore_c.feature, boss_c.feature, bore_c.feature, flip_z, false);
    ASSERT_TRUE(a.ok) << a.error;
    const Frame &part_frame = a.frame;

    // The frame found is the part's pose, to within 0.02 mm over the part.
    for (const Vec3 &q : {Vec3(0, 0, 0), Vec3(kBoreToBoss, 0, 0), Vec3(-50, 45, 0), Vec3(160, -45, 20)})
        EXPECT_LT((part_frame.point(P * q) - q).norm(), 0.02) << q.transpose();

    // Everything in the part frame.
    const Feature face_p = part_frame.feature(face.feature), bore_p = part_frame.feature(bore.feature),
                  boss_p = part_frame.feature(boss.feature);
    const Feature bore_cp = part_frame.feature(bore_c.feature), boss_cp = part_frame.feature(boss_c.feature);
    EXPECT_LT(bore_cp.point.norm(), 1e-9);
    EXPECT_NEAR(boss_cp.point.y(), 0, 1e-9);

    // The face's true flatness at the touched places: the minimum zone of
    // the drawing's own points.
    const FitResult face_true = fit(Kind::Plane, part.face);
    ASSERT_TRUE(face_true.ok && face_true.feature.form.minimum_zone);
    const double true_flatness = *face_true.feature.form.minimum_zone;
    ASSERT_GT(true_flatness, 0.01);
    ASSERT_TRUE(face_p.form.minimum_zone);

    const Value distance = centre_distance(bore_cp, boss_cp);
    ASSERT_TRUE(distance.ok && distance.known);
    struct Check {
        const char *name;
        double measured, u, truth;
    };
    const Check checks[] = {
        {"bore diameter", 2 * bore_p.radius, 2 * bore_p.u.radius, kBoreDiameter},
        {"boss diameter", 2 * boss_p.radius, 2 * boss_p.u.radius, kBossDiameter},
        {"bore to boss", distance.value, distance.u, kBoreToBoss},
        {"face flatness", *face_p.form.minimum_zone, face_p.u.form, true_flatness},
    };
    for (const Check &c : checks) {
        SCOPED_TRACE(c.name);
        const double U = kK95 * c.u;
        // Small enough to mean something: well under the 0.1 mm a drawing
        // of such a part would allow, and not zero.
        EXPECT_GT(U, 1e-4);
        EXPECT_LT(U, 0.05);
        EXPECT_LE(std::abs(c.measured - c.truth), U) << "measured " << c.measured << " +- " << U << ", true " << c.truth;
    }
}

} // namespace
} // namespace kdx::features
