// The propagated uncertainty against Monte Carlo.  Each point's covariance
// comes from the points view's model of the cords' count quantisation for a
// setup; the simulation draws each point's error from a normal distribution
// with that covariance, fits again, and compares the spread of the results
// with the stated standard uncertainties.
#include "fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"
#include "quality.h"
#include "relations.h"

namespace kdx::features {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Bases at (0, 0), (2000, 0) and (1000, 1700); 0.02 mm per count.
points::Setup rig_setup() {
    kdx::ParameterRecord r{};
    kdx::BaseTriangle b{};
    // The third base lies halfway along x, so it is equally far from the other two: sqrt(1000² +
    // 1700²), about 1972.3 mm.
    const double side = std::hypot(1000.0, 1700.0);
    EXPECT_EQ(kdx::base_from_distances(2000, side, side, b), 0);
    kdx::store_base(b, r);
    for (double &sc : r.scale) sc = 0.02;
    return points::setup_of(r);
}

// The covariance depends on where the point lies relative to the bases, so it is worked out point
// by point and not shared across a feature.
Mat3 cov_at(const points::Setup &s, const Vec3 &p) { return points::assess(s, p).covariance(); }

// What is compared: named scalar functions of a fit and their predicted
// standard deviation from the stated covariance.
struct Probe {
    std::string name;
    // The functions built in the test capture its locals by reference, so a probe must not outlive
    // the loop pass that made it.
    std::function<double(const Feature &)> value;
    double predicted;
};

struct Element {
    std::string name;
    Kind kind;
    std::vector<Vec3> pts;
};

std::vector<Element> elements() {
    const Vec3 o(900, 700, 1100);
    // The tilted axis keeps the elements out of line with the coordinate axes, so a mix-up of
    // components cannot hide. u, v and w are orthonormal and right-handed.
    const Vec3 w = Vec3(0.2, -0.3, 1).normalized(), u = w.unitOrthogonal(), v = w.cross(u);
    std::vector<Element> e;
    const int n = 40;
    Element line{"line", Kind::Line, {}}, plane{"plane", Kind::Plane, {}}, circle{"circle", Kind::Circle, {}};
    Element sphere{"sphere", Kind::Sphere, {}}, cyl{"cylinder", Kind::Cylinder, {}}, cone{"cone", Kind::Cone, {}};
    for (int i = 0; i < n; ++i) {
        // The angle runs through 7/3 turns in steps of 21 degrees, so the first 120 degrees are
        // passed three times and the rest twice.
        const double f = (i + 0.5) / n, a = 2 * kPi * f * 7.0 / 3.0; // wraps the circle unevenly
        const Vec3 radial = std::cos(a) * u + std::sin(a) * v;
        line.pts.push_back(o + (f - 0.5) * 200 * u);
        plane.pts.push_back(o + 120 * (f - 0.5) * u + 80 * std::sin(9 * f) * v);
        circle.pts.push_back(o + 30 * radial);
        // Equal steps in the cosine give equal areas on the sphere, so the points do not crowd at
        // the poles.
        const double pol = std::acos(1 - 2 * f);
        sphere.pts.push_back(o + 25 * (std::cos(pol) * w + std::sin(pol) * radial));
        // A sawtooth of five passes, eight heights each, from 3.75 to 56.25, so height does not
        // simply rise with angle. The cone's radius at the top height is 25 + 56.25 tan 15°, about
        // 40.1.
        const double z = 60 * std::fmod(f * 5, 1.0);
        cyl.pts.push_back(o + z * w + 20 * radial);
        cone.pts.push_back(o + z * w + (25 + z * std::tan(15 * kPi / 180)) * radial);
    }
    return {line, plane, circle, sphere, cyl, cone};
}

TEST(Uncertainty, AgreesWithMonteCarloForEveryElement) {
    const points::Setup setup = rig_setup();
    // The seed is fixed, but the standard leaves normal_distribution's algorithm open, so another
    // standard library may give other draws.
    std::mt19937_64 g(2024);
    std::normal_distribution<double> z(0, 1);
    for (const Element &el : elements()) {
        SCOPED_TRACE(el.name);
        std::vector<Mat3> covs, chol;
        for (const Vec3 &p : el.pts) {
            covs.push_back(cov_at(setup, p));
            // The lower factor L satisfies L Lᵀ = covariance, so L times three independent unit
            // normals is an error with exactly that covariance.
            chol.push_back(Eigen::LLT<Mat3>(covs.back()).matrixL());
        }
        // The points lie on the shape without noise, so this fit supplies both the reference
        // values and the stated covariance that the draws are held against.
        const FitResult ref = fit(el.kind, el.pts, covs);
        ASSERT_TRUE(ref.ok) << ref.error;
        const Feature &F = ref.feature;
        ASSERT_TRUE(F.u.known);
        // As the probes read it, slots 0 to 2 are the point, 3 to 5 the direction, 6 the radius
        // and 7 the half angle.
        const ParamCov &C = F.u.cov;
        const Vec3 wa = F.direction;
        // Guards against a zero direction, which has no orthogonal vector. The substitutes do no
        // harm: the sphere's probes use neither ua nor va.
        const Vec3 ua = wa.squaredNorm() > 0 ? Vec3(wa.unitOrthogonal()) : Vec3::UnitX();
        const Vec3 va = wa.squaredNorm() > 0 ? Vec3(wa.cross(ua)) : Vec3::UnitY();

        // First-order propagation: for a quantity with gradient c, the variance is cᵀ C c.
        auto sd = [&](const Eigen::Matrix<double, kParams, 1> &c) { return std::sqrt(c.dot(C * c)); };
        auto along = [](int first, const Vec3 &d) {
            Eigen::Matrix<double, kParams, 1> c = Eigen::Matrix<double, kParams, 1>::Zero();
            c.segment<3>(first) = d;
            return c;
        };
        // Axis elements: where the fitted axis crosses the plane through
        // the reference point across the reference axis, and the radius
        // there; the stated point stays in that plane to first order.
        auto crossing = [&](const Feature &f) {
            // Solves for the step t that brings the axis point into the reference plane. A
            // reversed direction reverses t too, so the crossing is unchanged.
            const double t = (F.point - f.point).dot(wa) / f.direction.dot(wa);
            return Vec3(f.point + t * f.direction);
        };
        // A cone's radius means something only at a stated place along the axis. With a half angle
        // of 15 degrees, a fitted point 2 mm short of the plane gives t = 2 and adds 0.54 mm;
        // without this, sliding along the axis would count as spread in the radius.
        auto radius_there = [&](const Feature &f) {
            const double t = (F.point - f.point).dot(wa) / f.direction.dot(wa);
            return f.radius + t * std::tan(f.half_angle);
        };
        // A direction and its negative describe the same axis, so a reversed result is turned back
        // before its tilt is read with the right sign.
        auto signed_dir = [&](const Feature &f) { return f.direction.dot(wa) < 0 ? Vec3(-f.direction) : f.direction; };

        std::vector<Probe> probes;
        const bool axis = el.kind == Kind::Line || el.kind == Kind::Cylinder || el.kind == Kind::Cone;
        // Sliding the point along an axis, or within a plane, leaves the shape the same, so only
        // movement across the axis, or along the normal, is probed. A centre is fixed in all three
        // coordinates.
        if (axis) {
            probes.push_back({"point u", [&](const Feature &f) { return (crossing(f) - F.point).dot(ua); }, sd(along(0, ua))});
            probes.push_back({"point v", [&](const Feature &f) { return (crossing(f) - F.point).dot(va); }, sd(along(0, va))});
        } else if (el.kind == Kind::Plane) {
            probes.push_back({"offset", [&](const Feature &f) { return (F.point - f.point).dot(f.direction) * -1; }, sd(along(0, wa))});
        } else {
            for (int k = 0; k < 3; ++k)
                probes.push_back({"centre " + std::to_string(k), [k](const Feature &f) { return f.point[k]; },
                                  sd(along(0, Vec3::Unit(k)))});
        }
        // Two components are enough: a unit vector's component along itself changes only to second
        // order.
        if (el.kind != Kind::Sphere) {
            probes.push_back({"direction u", [&](const Feature &f) { return signed_dir(f).dot(ua); }, sd(along(3, ua))});
            probes.push_back({"direction v", [&](const Feature &f) { return signed_dir(f).dot(va); }, sd(along(3, va))});
        }
        if (el.kind == Kind::Circle || el.kind == Kind::Sphere || el.kind == Kind::Cylinder)
            probes.push_back({"radius", [](const Feature &f) { return f.radius; }, std::sqrt(C(6, 6))});
        if (el.kind == Kind::Cone) {
            probes.push_back({"radius", radius_there, std::sqrt(C(6, 6))});
            probes.push_back({"half angle", [](const Feature &f) { return f.half_angle; }, std::sqrt(C(7, 7))});
        }

        const int draws = 1000;
        std::vector<double> sum(probes.size(), 0), sum2(probes.size(), 0);
        std::vector<Vec3> q(el.pts.size());
        for (int d = 0; d < draws; ++d) {
            // The three calls may be evaluated in any order. That can change the numbers between
            // compilers, but not their distribution.
            for (std::size_t i = 0; i < q.size(); ++i) q[i] = el.pts[i] + chol[i] * Vec3(z(g), z(g), z(g));
            // Fitted without covariances, so the stated uncertainty has to describe the spread of
            // a fit that is given none.
            const FitResult r = fit(el.kind, q, {}, FitOptions{false, 0});
            ASSERT_TRUE(r.ok);
            for (std::size_t k = 0; k < probes.size(); ++k) {
                const double x = probes[k].value(r.feature);
                sum[k] += x;
                sum2[k] += x * x;
            }
        }
        for (std::size_t k = 0; k < probes.size(); ++k) {
            const double mean = sum[k] / draws;
            // The sample standard deviation from running sums. Centre probes read raw coordinates:
            // 1000 squares of about 1100 add up to 1.2e9, so the subtraction cancels many digits
            // and relies on double precision.
            const double mc = std::sqrt((sum2[k] - draws * mean * mean) / (draws - 1));
            // A standard deviation from 1000 draws is itself uncertain by about 1/sqrt(2 · 999),
            // or 2.2%, so 10% leaves over four times that for chance. Fewer draws would need a
            // wider band.
            EXPECT_NEAR(probes[k].predicted / mc, 1.0, 0.10) << probes[k].name << ": stated " << probes[k].predicted
                                                            << ", Monte Carlo " << mc;
        }
    }
}

// A relation's uncertainty against Monte Carlo too: the distance between
// two circles' centres and the angle between two planes.
TEST(Uncertainty, RelationsAgreeWithMonteCarlo) {
    const points::Setup setup = rig_setup();
    std::vector<Vec3> a, b, pa, pb;
    for (int i = 0; i < 16; ++i) {
        const double t = 2 * kPi * i / 16;
        a.push_back(Vec3(800 + 10 * std::cos(t), 600 + 10 * std::sin(t), 1000));
        b.push_back(Vec3(950 + 12 * std::cos(t), 650 + 12 * std::sin(t), 1001));
        // The height 0.1 i is linear in both grid directions, so these points are exactly flat,
        // sloping 0.0125 in x and 0.05 in y. Against the plane y = 560 that makes about 87.1
        // degrees, clear of the exact right angle, which has a test of its own below.
        pa.push_back(Vec3(700 + 8 * (i % 4), 500 + 8 * (i / 4), 1000 + 0.1 * i));
        pb.push_back(Vec3(700 + 8 * (i % 4), 560, 1000 + 8 * (i / 4)));
    }
    auto covs = [&](const std::vector<Vec3> &p) {
        std::vector<Mat3> c;
        for (const Vec3 &x : p) c.push_back(cov_at(setup, x));
        return c;
    };
    const auto ca = covs(a), cb = covs(b), cpa = covs(pa), cpb = covs(pb);
    const Value dist = centre_distance(fit(Kind::Circle, a, ca).feature, fit(Kind::Circle, b, cb).feature);
    const Value ang = plane_plane_angle(fit(Kind::Plane, pa, cpa).feature, fit(Kind::Plane, pb, cpb).feature);
    ASSERT_TRUE(dist.known && ang.known);
    std::mt19937_64 g(9);
    std::normal_distribution<double> z(0, 1);
    // Each call draws afresh, so the two features' errors are independent, as they must be for a
    // relation that is given only the two features and no correlation between them.
    auto draw = [&](const std::vector<Vec3> &p, const std::vector<Mat3> &c) {
        std::vector<Vec3> q;
        for (std::size_t i = 0; i < p.size(); ++i)
            q.push_back(p[i] + Eigen::LLT<Mat3>(c[i]).matrixL() * Vec3(z(g), z(g), z(g)));
        return q;
    };
    const int draws = 1000;
    double s1 = 0, s2 = 0, t1 = 0, t2 = 0;
    for (int d = 0; d < draws; ++d) {
        const FitOptions o{false, 0};
        const double x =
            centre_distance(fit(Kind::Circle, draw(a, ca), {}, o).feature, fit(Kind::Circle, draw(b, cb), {}, o).feature).value;
        const double y =
            plane_plane_angle(fit(Kind::Plane, draw(pa, cpa), {}, o).feature, fit(Kind::Plane, draw(pb, cpb), {}, o).feature).value;
        s1 += x;
        s2 += x * x;
        t1 += y;
        t2 += y * y;
    }
    const double sd_d = std::sqrt((s2 - s1 * s1 / draws) / (draws - 1));
    const double sd_a = std::sqrt((t2 - t1 * t1 / draws) / (draws - 1));
    // `u` is compared directly with a standard deviation, so it is a standard uncertainty and not
    // a 95% one.
    EXPECT_NEAR(dist.u / sd_d, 1.0, 0.10);
    EXPECT_NEAR(ang.u / sd_a, 1.0, 0.10);
}

TEST(Uncertainty, PoorlyDeterminedFeaturesSaySo) {
    // Three points: a circle, but nothing to check it with.
    const std::vector<Vec3> three = {{10, 0, 5}, {0, 10, 5}, {-10, 0, 5}};
    // Three points fix a circle exactly and leave no residual to judge it by. The word is looked
    // for in the first note, so the order of the notes matters here.
    const FitResult r3 = fit(Kind::Circle, three);
    ASSERT_TRUE(r3.ok);
    ASSERT_FALSE(r3.feature.notes.empty());
    EXPECT_NE(r3.feature.notes[0].find("fewest"), std::string::npos);

    // A 5 degree arc: the radius moves far more than the points.
    std::vector<Vec3> arc;
    for (int i = 0; i < 12; ++i) {
        // Dividing by 11 puts points on both ends of the arc. Over 5 degrees at radius 50 it
        // bulges only about 0.048 mm from its chord, and the radius hangs on that bulge.
        const double t = 5 * kPi / 180 * i / 11;
        arc.push_back(Vec3(50 * std::cos(t), 50 * std::sin(t), 0));
    }
    const FitResult ra = fit(Kind::Circle, arc);
    ASSERT_TRUE(ra.ok);
    EXPECT_TRUE(ra.feature.poorly_determined);

    // A whole circle with a radius tolerance its uncertainty meets...
    const points::Setup setup = rig_setup();
    std::vector<Vec3> full;
    std::vector<Mat3> covs;
    for (int i = 0; i < 12; ++i) {
        // Divided by 12, not 11, so that the last point does not fall on the first.
        const double t = 2 * kPi * i / 12;
        full.push_back(Vec3(900 + 50 * std::cos(t), 700 + 50 * std::sin(t), 900));
        covs.push_back(cov_at(setup, full.back()));
    }
    // This fit and the one below differ only in the tolerance, 0.05 against 0.0001, so the
    // tolerance alone must turn the flag.
    const FitResult ok = fit(Kind::Circle, full, covs, FitOptions{true, 0.05});
    ASSERT_TRUE(ok.ok);
    EXPECT_FALSE(ok.feature.poorly_determined);
    // ...and one it does not.
    const FitResult tight = fit(Kind::Circle, full, covs, FitOptions{true, 1e-4});
    EXPECT_TRUE(tight.feature.poorly_determined);
}

TEST(Uncertainty, ParallelAndSquareFeaturesStillHaveOne) {
    // Faces exactly parallel or square: the angle is the size of a tilt
    // that passes through zero.  Its stated uncertainty must be the tilt's
    // spread, not zero.
    const points::Setup setup = rig_setup();
    std::vector<Vec3> lower, upper, side;
    for (int i = 0; i < 16; ++i) {
        lower.push_back(Vec3(700 + 8 * (i % 4), 500 + 8 * (i / 4), 1000));
        upper.push_back(Vec3(700 + 8 * (i % 4), 500 + 8 * (i / 4), 1040));
        side.push_back(Vec3(700 + 8 * (i % 4), 560, 1000 + 8 * (i / 4)));
    }
    auto covs = [&](const std::vector<Vec3> &p) {
        std::vector<Mat3> c;
        for (const Vec3 &x : p) c.push_back(cov_at(setup, x));
        return c;
    };
    const auto cl = covs(lower), cu = covs(upper), cs = covs(side);
    std::mt19937_64 g(11);
    std::normal_distribution<double> z(0, 1);
    auto draw = [&](const std::vector<Vec3> &p, const std::vector<Mat3> &c) {
        std::vector<Vec3> q;
        for (std::size_t i = 0; i < p.size(); ++i)
            q.push_back(p[i] + Eigen::LLT<Mat3>(c[i]).matrixL() * Vec3(z(g), z(g), z(g)));
        return q;
    };
    // Holds references to the test's own vectors, which outlive the loop over the cases.
    struct Case {
        const char *what;
        const std::vector<Vec3> &b;
        const std::vector<Mat3> &cb;
        double angle;
    };
    for (const Case &k : {Case{"parallel", upper, cu, 0.0}, Case{"square", side, cs, 90.0}}) {
        const Value stated = plane_plane_angle(fit(Kind::Plane, lower, cl).feature, fit(Kind::Plane, k.b, k.cb).feature);
        ASSERT_TRUE(stated.known) << k.what;
        // A tight bound for parallel faces: an arccosine whose argument is one rounding step below
        // 1 would already give about 8.5e-7 degrees.
        EXPECT_NEAR(stated.value, k.angle, 1e-9) << k.what;
        // How far the measured angle falls from the true one, as a root mean square.
        const int draws = 600;
        // Deviations are taken from the known angle, not from the mean, hence the division by
        // draws and not draws - 1. Tilts of +0.01 and -0.01 both read as 0.01, so a standard
        // deviation would call that no spread, while the root mean square gives 0.01.
        double s2 = 0;
        for (int d = 0; d < draws; ++d) {
            const FitOptions o{false, 0};
            const double a = plane_plane_angle(fit(Kind::Plane, draw(lower, cl), {}, o).feature,
                                               fit(Kind::Plane, draw(k.b, k.cb), {}, o).feature).value;
            s2 += (a - k.angle) * (a - k.angle);
        }
        const double rms = std::sqrt(s2 / draws);
        // Parallel faces gather tilt about two axes, square ones about only one, and both must fit
        // the same band of roughly a factor of sqrt(2) either way. The lower bound catches an
        // uncertainty that collapses to zero.
        EXPECT_GT(stated.u, 0.7 * rms) << k.what;
        EXPECT_LT(stated.u, 1.4 * rms) << k.what;
    }
}

} // namespace
} // namespace kdx::features
