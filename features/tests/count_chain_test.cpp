// The stated uncertainty against Monte Carlo through the whole count chain:
// probe positions on a known element, the rig's encoder counts for them
// (rounded to whole counts as the counter does), the library's setup
// arithmetic and trilateration back to points, and the fit.  The points
// view's model says each cord length is known to +-1/2 count, uniformly;
// that rounding is the only error here, so the fit's stated standard
// uncertainties must match the spread of the fits.
#include "fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kdxseam/trilateration.h"
#include "quality.h"
#include "form_shapes.h"
#include "kdxtest/rig_sim.h"
#include "kdxtest/sanitizer.h"

namespace kdx::features {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Enough draws that the spread itself is known to about 2.5% (one standard
// deviation) under a sanitizer, 2% otherwise.
constexpr int kDraws = kdx::test::kAddressSanitizer ? 800 : 1200;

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

// The rig, the library's setup over it and the points view's model of the
// points' errors: touches in, points and their covariances, or how count
// rounding reaches them, out.
struct Chain {
    test::SimRig sim;
    ParameterRecord rec = sim.setup();
    Geometry geometry = geometry_of(rec);
    points::Setup setup = points::setup_of(rec);

    Vec3 measure(const Vec3 &p) {
        const CountTriple c = sim.counts_at({p.x(), p.y(), p.z()});
        Vector3 out{};
        EXPECT_EQ(trilaterate(geometry, c, &out), 0);
        return Vec3(out.v[0], out.v[1], out.v[2]);
    }
    Mat3 cov(const Vec3 &p) const {
        const points::Quality q = points::assess(setup, {p.x(), p.y(), p.z()});
        EXPECT_TRUE(q.known);
        return covariance(q);
    }
    Mat3f rounding(const Vec3 &p) const {
        const points::Quality q = points::assess(setup, {p.x(), p.y(), p.z()});
        EXPECT_TRUE(q.known);
        return q.rounding();
    }
};

// Parts whose form is larger than the instrument's noise: an oval bore
// touched at 8 random angles, a wavy face at 12 random places.  Which
// points are touched moves the fit by more than the points' own
// uncertainty explains; the stated uncertainty must grow to cover the
// part's mean radius and mean face.
TEST(CountChain, UncertaintyGrowsWithTheResiduals) {
    Chain chain;
    const Vec3 w = Vec3(0.2, -0.3, 1).normalized(), u = w.unitOrthogonal(), v = w.cross(u);
    const Vec3 o(950, 620, 900);
    constexpr double kRadius = 20, kOval = 0.03; // radius(a) = kRadius + kOval cos 2a
    constexpr double kWave = 0.02;               // the face: kWave sin(x / 7) cos(y / 11)
    // The part's mean bore and mean face as the chain sees them (its setup
    // has errors of its own that no fit's uncertainty contains): the
    // elements without their form, densely touched.
    std::vector<Vec3> round, flat;
    for (int i = 0; i < 360; ++i) {
        const double a = 2 * kPi * i / 360;
        round.push_back(chain.measure(o + kRadius * (std::cos(a) * u + std::sin(a) * v)));
        flat.push_back(chain.measure(o + 200 * w + (-60 + 120 * (i % 20) / 19.0) * u + (-40 + 80 * (i / 20) / 17.0) * v));
    }
    const FitResult mean_bore = fit(Kind::Circle, round), mean_face = fit(Kind::Plane, flat);
    ASSERT_TRUE(mean_bore.ok && mean_face.ok);
    std::mt19937_64 g(31);
    std::uniform_real_distribution<double> unit(0, 1), x(-60, 60), y(-40, 40);
    const int draws = 400;
    int radius_held = 0, offset_held = 0, bore_noted = 0, face_noted = 0;
    for (int d = 0; d < draws; ++d) {
        std::vector<Vec3> bore, face;
        std::vector<Mat3> cb, cf;
        for (int i = 0; i < 8; ++i) {
            const double a = 2 * kPi * unit(g);
            bore.push_back(chain.measure(o + (kRadius + kOval * std::cos(2 * a)) * (std::cos(a) * u + std::sin(a) * v)));
            cb.push_back(chain.cov(bore.back()));
        }
        for (int i = 0; i < 12; ++i) {
            const double px = x(g), py = y(g);
            face.push_back(chain.measure(o + 200 * w + px * u + py * v + kWave * std::sin(px / 7) * std::cos(py / 11) * w));
            cf.push_back(chain.cov(face.back()));
        }
        const FitResult rb = fit(Kind::Circle, bore, cb, FitOptions{false, 0});
        const FitResult rf = fit(Kind::Plane, face, cf, FitOptions{false, 0});
        ASSERT_TRUE(rb.ok && rf.ok);
        const Feature &b = rb.feature, &f = rf.feature;
        if (std::fabs(b.radius - mean_bore.feature.radius) <= kK95 * b.u.radius) ++radius_held;
        const Feature &m = mean_face.feature;
        if (std::fabs((f.point - m.point).dot(m.direction)) <= kK95 * f.u.position) ++offset_held;
        bore_noted += b.u.scaled_by_residuals;
        face_noted += f.u.scaled_by_residuals;
    }
    const double rc = double(radius_held) / draws, oc = double(offset_held) / draws;
    EXPECT_GE(rc, 0.90);
    EXPECT_LE(rc, 0.99);
    EXPECT_GE(oc, 0.90);
    EXPECT_LE(oc, 0.99);
    // Nearly always noticed, and said.
    EXPECT_GT(bore_noted, draws * 8 / 10);
    EXPECT_GT(face_noted, draws * 8 / 10);
    RecordProperty("radius_coverage", std::to_string(rc));
    RecordProperty("offset_coverage", std::to_string(oc));
}

// The form's stated 95% interval against the true form, perfect elements
// and ones with a known form error: points touched on the part through the
// count chain, given to the fit as kordavex-fit and the points view give
// them (how count rounding reaches each point), the true form that of the
// same touches without the chain.  Touches wander along the surface from
// draw to draw so that the counts' rounding is fresh each time.  The form
// is made of the extreme residuals, which the rounding's short tails keep
// in: the interval must be no wider than that noise needs.  It holds the
// truth in 90-99% of the draws over a perfect and a formed part together,
// and over the perfect parts of every element (whose intervals can only
// miss on one side: 97.5%), and in at least 90% for each part alone (a
// hundred draws cannot tell 99% from 97.5%).  KDX_FORM_DRAWS=400 runs more
// draws.
TEST(CountChain, FormIntervalHoldsTheTrueForm) {
    Chain chain;
    const Vec3 w = Vec3(0.25, -0.35, 1).normalized(), u = w.unitOrthogonal(), v = w.cross(u);
    const Vec3 o(950, 620, 900);
    const std::vector<FormShape> shapes = form_shapes(o, u, v, w);
    const char *more = std::getenv("KDX_FORM_DRAWS");
    const int draws = more ? std::max(10, std::atoi(more)) : 100;
    const auto shape = [&](Kind k) {
        return *std::find_if(shapes.begin(), shapes.end(), [k](const FormShape &f) { return f.kind == k; });
    };
    struct Case {
        FormShape sh;
        bool zone; // the minimum zone, where the element has one; otherwise the Gaussian range
    };
    // Both kinds of form on a plane and a circle, and the Gaussian range of
    // every other element.
    const std::vector<Case> cases = {{shape(Kind::Plane), true},     {shape(Kind::Plane), false},
                                     {shape(Kind::Circle), true},    {shape(Kind::Circle), false},
                                     {shape(Kind::Line), false},     {shape(Kind::Sphere), false},
                                     {shape(Kind::Cylinder), false}, {shape(Kind::Cone), false}};
    std::mt19937_64 g(2027);
    std::uniform_real_distribution<double> shift(-1.5, 1.5);
    int perfect_held = 0, perfect_draws = 0;
    for (const Case &c : cases) {
        const FormShape &sh = c.sh;
        const std::string name = std::string(sh.name) + (c.zone ? ", minimum zone" : ", Gaussian range");
        SCOPED_TRACE(name);
        FitOptions opt;
        opt.minimum_zone = c.zone;
        int held_both = 0;
        for (double e : {0.0, sh.amplitude}) {
            int held = 0, floored = 0;
            for (int d = 0; d < draws; ++d) {
                const double s = shift(g);
                std::vector<Vec3> exact, pts;
                std::vector<Mat3f> rounding;
                for (int i = 0; i < sh.n; ++i) {
                    exact.push_back(sh.at(i, s, e));
                    pts.push_back(chain.measure(exact.back()));
                    rounding.push_back(chain.rounding(pts.back()));
                }
                const FitResult r = fit(sh.kind, pts, PointErrors::rounding(rounding), opt);
                ASSERT_TRUE(r.ok) << r.error;
                const Form &f = r.feature.form;
                ASSERT_TRUE(f.noise_known);
                ASSERT_EQ(f.minimum_zone.has_value(), c.zone);
                EXPECT_LE(f.interval95_low, f.interval95_high);
                double t = 0;
                if (e > 0) {
                    const FitResult truth = fit(sh.kind, exact, {}, opt);
                    ASSERT_TRUE(truth.ok) << truth.error;
                    t = truth.feature.form.value();
                }
                if (f.interval95_low <= t && t <= f.interval95_high) ++held;
                floored += f.within_noise;
            }
            const double coverage = double(held) / draws;
            EXPECT_GE(coverage, 0.90) << (e > 0 ? "formed" : "perfect");
            // A perfect feature reads within its noise nearly always.
            if (e == 0) {
                EXPECT_GE(floored, draws * 9 / 10);
                perfect_held += held;
                perfect_draws += draws;
            }
            held_both += held;
            RecordProperty(name + (e > 0 ? ", formed" : ", perfect"), std::to_string(coverage));
            std::printf("%-36s %-8s coverage %.3f within noise %d\n", name.c_str(), e > 0 ? "formed" : "perfect", coverage,
                        floored);
        }
        const double both = double(held_both) / (2 * draws);
        EXPECT_GE(both, 0.90);
        EXPECT_LE(both, 0.99);
        RecordProperty(name, std::to_string(both));
        std::printf("%-36s both     coverage %.3f\n", name.c_str(), both);
    }
    // The perfect parts of every element together: their intervals miss
    // (a form is read where there is none) in about 2.5% of the draws.
    const double perfect = double(perfect_held) / perfect_draws;
    EXPECT_GE(perfect, 0.90);
    EXPECT_LE(perfect, 0.99);
    RecordProperty("perfect parts", std::to_string(perfect));
    std::printf("%-36s perfect  coverage %.3f\n", "every element", perfect);
}

// The size's and the position's stated 95% intervals of perfect elements
// measured through the count chain, given to the fit as the programs give
// them, against the element as the chain sees it from many touches (its
// setup has errors of its own, which no fit's uncertainty holds).  The
// position in its stated worst direction: a plane's normal, a centre's
// direction of its largest variance.
TEST(CountChain, SizeAndPositionIntervalsHoldTheElement) {
    Chain chain;
    const Vec3 w = Vec3(0.25, -0.35, 1).normalized(), u = w.unitOrthogonal(), v = w.cross(u);
    const Vec3 o(950, 620, 900);
    std::mt19937_64 g(2029);
    std::uniform_real_distribution<double> shift(-1.5, 1.5);
    const int draws = 600;
    FitOptions quick;
    quick.minimum_zone = false;
    quick.form_noise = false;
    for (const FormShape &sh : form_shapes(o, u, v, w)) {
        const bool sized = sh.kind == Kind::Circle || sh.kind == Kind::Sphere || sh.kind == Kind::Cylinder;
        const bool placed = sh.kind == Kind::Plane || sh.kind == Kind::Circle || sh.kind == Kind::Sphere;
        if (!sized && !placed) continue;
        SCOPED_TRACE(sh.name);
        std::vector<Vec3> dense;
        for (int k = 0; k < 40; ++k)
            for (int i = 0; i < sh.n; ++i) dense.push_back(chain.measure(sh.at(i, -1.5 + 3.0 * k / 39, 0)));
        const FitResult seen = fit(sh.kind, dense);
        ASSERT_TRUE(seen.ok) << seen.error;
        const Feature &S = seen.feature;
        int radius_held = 0, position_held = 0;
        for (int d = 0; d < draws; ++d) {
            const double s = shift(g);
            std::vector<Vec3> pts;
            std::vector<Mat3f> rounding;
            for (int i = 0; i < sh.n; ++i) {
                pts.push_back(chain.measure(sh.at(i, s, 0)));
                rounding.push_back(chain.rounding(pts.back()));
            }
            const FitResult r = fit(sh.kind, pts, PointErrors::rounding(rounding), quick);
            ASSERT_TRUE(r.ok) << r.error;
            const Feature &F = r.feature;
            radius_held += std::fabs(F.radius - S.radius) <= kK95 * F.u.radius;
            Vec3 dir = S.direction;
            if (sh.kind != Kind::Plane) {
                Eigen::SelfAdjointEigenSolver<Mat3> es(F.u.cov.block<3, 3>(0, 0));
                dir = es.eigenvectors().col(2);
            }
            position_held += std::fabs((F.point - S.point).dot(dir)) <= kK95 * F.u.position;
        }
        for (const auto &[what, held, checked] :
             {std::tuple{"radius", radius_held, sized}, std::tuple{"position", position_held, placed}}) {
            if (!checked) continue;
            const double coverage = double(held) / draws;
            EXPECT_GE(coverage, 0.90) << what;
            EXPECT_LE(coverage, 0.99) << what;
            RecordProperty(std::string(sh.name) + " " + what, std::to_string(coverage));
            std::printf("%-16s %-8s coverage %.3f\n", sh.name, what, coverage);
        }
    }
}

} // namespace
} // namespace kdx::features
