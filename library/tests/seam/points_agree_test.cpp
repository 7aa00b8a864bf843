// The view, the calibration and the library compute the same points, to the
// bit, from the same counts and the same kordavex.cfg; and they accept the
// same files as a completed setup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "calibration.h"
#include "kdxtest/library_under_test.h"
#include "kdxtest/setup_file.h"
#include "setup.h"

namespace kdx {
namespace {

CountTriple counts_at(const ParameterRecord &r, double x, double y, double z) {
    CountTriple c{};
    double off = 0;
    EXPECT_TRUE(cal::counts_from_point(r, Vector3{{x, y, z}}, c, off));
    return c;
}

TEST(PointsAgree, ViewCalibrationAndLibraryGiveTheSamePointOrTheSameFailure) {
    const ParameterRecord workshop = test::workshop_record();
    ParameterRecord huge_scale = workshop; // a valid setup whose squares overflow
    huge_scale.scale[0] = 1e300;
    constexpr int32_t kAny = -1;
    struct Case {
        const char *name;
        ParameterRecord r;
        CountTriple counts;
        int32_t code; // the library's: 0, 9, 10, or kAny (rounding decides)
    } cases[] = {
        {"over the triangle", workshop, counts_at(workshop, 1000, 577.3, 800), 0},
        {"outside the triangle", workshop, counts_at(workshop, 400, -100, 700), 0},
        {"high up", workshop, counts_at(workshop, 1300, 877.3, 1600), 0},
        {"5 mm above the base plane", workshop, counts_at(workshop, 900, 500, 5), 0},
        {"0.1 mm above the base plane", workshop, counts_at(workshop, 900, 500, 0.1), kAny},
        {"on the base plane", workshop, counts_at(workshop, 700, 300, 0), kAny},
        {"spheres apart: no point (9)", workshop, CountTriple{{0, 0, 0}}, MeasurementFailure::kNegativeRoot},
        {"cord 1 far too long (9)", workshop, CountTriple{{400000, 0, 0}}, MeasurementFailure::kNegativeRoot},
        {"overflow (10)", huge_scale, CountTriple{{1000, 1000, 1000}}, MeasurementFailure::kFloatingPointFault},
    };
    int near_plane_points = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        test::write_setup_file(kParameterFileName, c.r);

        test::LibraryUnderTest lib;
        ParameterBlock block{};
        ASSERT_EQ(lib.read_parameter(block), 0);
        Vector3 from_lib{};
        const int32_t code = lib.measure(c.counts, from_lib);
        if (c.code != kAny) {
            EXPECT_EQ(code, c.code);
        }

        const points::Setup setup = points::load_setup(kParameterFileName);
        ASSERT_TRUE(setup.ok) << setup.why;
        points::Vec3 from_points = points::Vec3::Zero();
        EXPECT_EQ(points::point_of(setup, c.counts, from_points), code);

        ParameterRecord in_force;
        std::string error;
        ASSERT_TRUE(cal::read_record(kParameterFileName, in_force, error)) << error;
        Vector3 from_cal{};
        EXPECT_EQ(cal::point_from_record(in_force, c.counts, from_cal), code == 0);

        if (code != 0) continue;
        near_plane_points += from_lib.v[2] < 1.0;
        const double points_xyz[3] = {from_points.x(), from_points.y(), from_points.z()};
        EXPECT_EQ(std::memcmp(points_xyz, from_lib.v, sizeof points_xyz), 0)
            << from_points.x() << " " << from_points.y() << " " << from_points.z();
        EXPECT_EQ(std::memcmp(from_cal.v, from_lib.v, sizeof from_lib.v), 0);
    }
    EXPECT_GT(near_plane_points, 0) << "the table reaches the base plane";
}

TEST(PointsAgree, ViewAndCalibrationAcceptTheSameSetups) {
    const ParameterRecord good = test::workshop_record();
    struct Case {
        const char *name;
        void (*spoil)(ParameterRecord &);
        bool ok;
    } cases[] = {
        {"completed setup", [](ParameterRecord &) {}, true},
        {"negative top cord", [](ParameterRecord &r) { r.t[0] = -5; }, true},
        {"negative scale", [](ParameterRecord &r) { r.scale[2] = -r.scale[2]; }, false},
        {"zero scale", [](ParameterRecord &r) { r.scale[0] = 0; }, false},
        {"infinite scale", [](ParameterRecord &r) { r.scale[1] = INFINITY; }, false},
        {"NaN top cord", [](ParameterRecord &r) { r.t[1] = NAN; }, false},
        {"no base distances", [](ParameterRecord &r) { r.d12 = r.d23 = r.d31 = 0; }, false},
        {"negative d23", [](ParameterRecord &r) { r.d23 = -r.d23; }, false},
        {"flat triangle", [](ParameterRecord &r) { r.p3y = 0; }, false},
        {"NaN p3x", [](ParameterRecord &r) { r.p3x = NAN; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::Scratch dir;
        ParameterRecord r = good;
        c.spoil(r);
        const std::string path = dir.file("kordavex.cfg");
        test::write_setup_file(path, r);
        EXPECT_EQ(setup_problem(r).empty(), c.ok) << setup_problem(r);
        const points::Setup setup = points::load_setup(path);
        EXPECT_EQ(setup.ok, c.ok) << setup.why;
        ParameterRecord read;
        std::string error;
        EXPECT_EQ(cal::read_record(path, read, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error, setup.why) << "the same words for the same fault";
        }
    }
}

} // namespace
} // namespace kdx
