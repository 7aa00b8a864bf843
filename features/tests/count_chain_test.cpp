// The stated uncertainty against Monte Carlo through the whole count chain:
// probe positions on a known element, the rig's encoder counts for them
// (rounded to whole counts as the counter does), the library's setup
// arithmetic and trilateration back to points, and the fit.  The points
// view's model says each cord length is known to +-1/2 count, uniformly;
// that rounding is the only error here, so the fit's stated standard
// uncertainties must match the spread of the fits.
#include "fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kdxseam/trilateration.h"
#include "quality.h"
#include "sim.h"

namespace kdx::features {
namespace {

constexpr double kPi = 3.14159265358979323846;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KDX_ASAN)
#define KDX_ASAN 1
#endif

// Enough draws that the spread itself is known to about 2.5% (one standard
// deviation) under a sanitizer, 2% otherwise.
#ifdef KDX_ASAN
constexpr int kDraws = 800;
#else
constexpr int kDraws = 1200;
#endif

// An element, and where the probe touches it: `at(i, a, b)` is touch i
// moved by a and b (mm) along the surface, which leaves the element as it is.
struct Case {
    std::string name;
    Kind kind;
    int n;
    std::function<Vec3(int i, double a, double b)> at;
};

std::vector<Case> cases() {
    const Vec3 w = Vec3(0.25, -0.35, 1).normalized(), u = w.unitOrthogonal(), v = w.cross(u);
    const Vec3 o(950, 620, 900);
    auto radial = [u, v](double t) { return Vec3(std::cos(t) * u + std::sin(t) * v); };
    return {
        {"plane", Kind::Plane, 30,
         [=](int i, double a, double b) { return Vec3(o + (25.0 * (i % 6) - 62 + a) * u + (30.0 * (i / 6) - 60 + b) * v); }},
        {"circle", Kind::Circle, 24,
         [=](int i, double a, double) { return Vec3(o + 35 * radial(2 * kPi * i / 24 + a / 35)); }},
        {"partial circle", Kind::Circle, 16,
         [=](int i, double a, double) { return Vec3(o + 50 * radial(kPi * i / 15 + a / 50)); }},
        {"cylinder", Kind::Cylinder, 40,
         [=](int i, double a, double b) {
             return Vec3(o + (12.0 * (i % 5) + b) * w + 20 * radial(2 * kPi * (i / 5) / 8 + 0.4 * (i % 5) + a / 20));
         }},
    };
}

// What is compared: a scalar of the fit, and its stated standard deviation.
struct Probe {
    std::string name;
    std::function<double(const Feature &)> value;
    double stated;
};

std::vector<Probe> probes(const Feature &F) {
    const ParamCov &C = F.u.cov;
    const Vec3 wa = F.direction, ua = wa.unitOrthogonal(), va = wa.cross(ua);
    auto sd = [&C](int first, const Vec3 &d) {
        Params c = Params::Zero();
        c.segment<3>(first) = d;
        return std::sqrt(c.dot(C * c));
    };
    // Signs of a direction are arbitrary; compare it on the reference's side.
    auto dir = [wa](const Feature &f) { return f.direction.dot(wa) < 0 ? Vec3(-f.direction) : f.direction; };
    // Where the fitted axis crosses the plane across the reference axis
    // through the reference point: the stated point stays there to first order.
    auto crossing = [F, dir](const Feature &f) {
        const Vec3 d = dir(f);
        return Vec3(f.point + (F.point - f.point).dot(F.direction) / d.dot(F.direction) * d);
    };
    std::vector<Probe> p;
    switch (F.kind) {
    case Kind::Plane:
        p.push_back({"offset", [F, dir](const Feature &f) { return (F.point - f.point).dot(dir(f)); }, sd(0, wa)});
        break;
    case Kind::Circle:
        for (int k = 0; k < 3; ++k)
            p.push_back({"centre " + std::to_string(k), [k](const Feature &f) { return f.point[k]; }, sd(0, Vec3::Unit(k))});
        p.push_back({"radius", [](const Feature &f) { return f.radius; }, std::sqrt(C(6, 6))});
        break;
    case Kind::Cylinder:
        p.push_back({"axis u", [=](const Feature &f) { return (crossing(f) - F.point).dot(ua); }, sd(0, ua)});
        p.push_back({"axis v", [=](const Feature &f) { return (crossing(f) - F.point).dot(va); }, sd(0, va)});
        p.push_back({"radius", [](const Feature &f) { return f.radius; }, std::sqrt(C(6, 6))});
        break;
    default:
        break;
    }
    p.push_back({"direction u", [=](const Feature &f) { return dir(f).dot(ua); }, sd(3, ua)});
    p.push_back({"direction v", [=](const Feature &f) { return dir(f).dot(va); }, sd(3, va)});
    return p;
}

Mat3 covariance(const points::Quality &q) { return q.covariance(); }

TEST(CountChain, StatedUncertaintyAgreesWithMonteCarlo) {
    kdx::test::SimRig sim;
    const ParameterRecord rec = sim.setup();
    const Geometry geometry = geometry_of(rec);
    const points::Setup setup = points::setup_of(rec);
    ASSERT_GT(rec.scale[0], 0.0);

    // A touch: the counts at the rig's probe, turned into the library's point.
    auto measure = [&](const Vec3 &p) {
        const CountTriple c = sim.counts_at({p.x(), p.y(), p.z()});
        Vector3 out{};
        EXPECT_EQ(trilaterate(geometry, c, &out), 0);
        return Vec3(out.v[0], out.v[1], out.v[2]);
    };

    std::mt19937_64 g(77);
    // Touches wander a few millimetres along the surface from draw to draw,
    // hundreds of counts on every cord, so that each rounding is a fresh
    // draw from the +-1/2 count the model assumes.
    std::uniform_real_distribution<double> shift(-1.5, 1.5);
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3> pts;
        std::vector<Mat3> covs;
        for (int i = 0; i < c.n; ++i) {
            pts.push_back(c.at(i, 0, 0));
            const points::Quality q = points::assess(setup, {pts.back().x(), pts.back().y(), pts.back().z()});
            ASSERT_TRUE(q.known);
            covs.push_back(covariance(q));
        }
        const FitResult ref = fit(c.kind, pts, covs, FitOptions{false, 0});
        ASSERT_TRUE(ref.ok) << ref.error;
        ASSERT_TRUE(ref.feature.u.known);
        const std::vector<Probe> pr = probes(ref.feature);

        std::vector<double> sum(pr.size(), 0), sum2(pr.size(), 0);
        std::vector<Vec3> q(pts.size());
        for (int d = 0; d < kDraws; ++d) {
            for (int i = 0; i < c.n; ++i) q[static_cast<std::size_t>(i)] = measure(c.at(i, shift(g), shift(g)));
            const FitResult r = fit(c.kind, q, {}, FitOptions{false, 0});
            ASSERT_TRUE(r.ok) << r.error;
            for (std::size_t k = 0; k < pr.size(); ++k) {
                const double x = pr[k].value(r.feature) - pr[k].value(ref.feature);
                sum[k] += x;
                sum2[k] += x * x;
            }
        }
        for (std::size_t k = 0; k < pr.size(); ++k) {
            const double mean = sum[k] / kDraws;
            const double mc = std::sqrt((sum2[k] - kDraws * mean * mean) / (kDraws - 1));
            EXPECT_NEAR(pr[k].stated / mc, 1.0, 0.10)
                << pr[k].name << ": stated " << pr[k].stated << ", Monte Carlo " << mc;
        }
    }
}

} // namespace
} // namespace kdx::features
