// The setup's uncertainty as the points carry it: which covariance applies
// to a record, and that the correlated term it gives a distance holds up
// against setups drawn from that covariance, measured through the
// library's own chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sys/stat.h>

#include <Eigen/Dense>

#include "kdxseam/pointcov.h"
#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_draw.h"
#include "kdxtest/setup_file.h"
#include "quality.h"
#include "setup.h"
#include "setupcov.h"

using namespace kdx::points;

namespace {

using kdx::test::measured_with;
using kdx::test::tolerance_covariance;

kdx::ParameterRecord moved_record(const kdx::ParameterRecord &r, const Eigen::Matrix<double, 9, 1> &e) {
    kdx::ParameterRecord out;
    EXPECT_TRUE(kdx::test::moved_record(r, e, out));
    return out;
}

} // namespace

// Setups drawn from the covariance, the same two true points measured with
// each and read with the setup in force: the distance's error lies within
// its U95 in 90-99% of setups.  Independent points alone would cover far
// less: the setup's error is the same at both ends and grows with the
// distance between them.
TEST(SetupTerm, DistanceU95HoldsOverSetupsDrawnFromTheCovariance) {
    const kdx::ParameterRecord r = kdx::test::workshop_record();
    struct Case {
        const char *what;
        double scale; // of the tolerances' covariance: 1, or a calibrated setup's smaller one
        Vec3 a, b;
    };
    const Case cases[] = {
        {"across the volume, tolerances", 1.0, {400, 250, 300}, {1600, 900, 900}},
        {"across the volume, calibrated", 0.01, {400, 250, 300}, {1600, 900, 900}},
        {"upright, calibrated", 0.01, {1000, 577, 250}, {1000, 577, 1150}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const SetupMatrix cov = c.scale * tolerance_covariance(r);
        kdx::points::Setup s = setup_of(r);
        ASSERT_TRUE(s.term.set(setup_params(r), cov, false, "test"));
        const Eigen::LLT<SetupMatrix> llt(cov);
        std::mt19937_64 rng(17);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> jitter(-2, 2);
        int inside = 0, inside_alone = 0, n = 0;
        for (int i = 0; i < 2000; ++i) {
            Eigen::Matrix<double, 9, 1> u;
            for (int k = 0; k < 9; ++k) u[k] = z(rng);
            const kdx::ParameterRecord real = moved_record(r, llt.matrixL() * u);
            const Vec3 ta = c.a + Vec3(jitter(rng), jitter(rng), jitter(rng));
            const Vec3 tb = c.b + Vec3(jitter(rng), jitter(rng), jitter(rng));
            Vec3 ma, mb;
            ASSERT_TRUE(measured_with(real, r, ta, ma) && measured_with(real, r, tb, mb));
            const double err = std::fabs(distance(ma, mb) - distance(ta, tb));
            const double u95 = distance_u95(s, ma, mb);
            const double alone = distance_u95(assess(s, ma), assess(s, mb), ma, mb);
            ASSERT_TRUE(std::isfinite(u95));
            ASSERT_GT(u95, alone);
            inside += err <= u95;
            inside_alone += err <= alone;
            ++n;
        }
        const double share = double(inside) / n;
        std::printf("%s: |error| <= U95 in %.1f%% of setups; %.1f%% with the points taken as independent\n", c.what,
                    100 * share, 100.0 * inside_alone / n);
        EXPECT_GE(share, 0.90);
        EXPECT_LE(share, 0.99);
        EXPECT_LT(double(inside_alone) / n, 0.6);
    }
}

// J C J^T without forming J, as every point asks it on opening, for a
// covariance with correlations between all nine parameters, as a bar
// calibration leaves it, over the volume.
TEST(SetupTerm, AnOpeningPointsShareIsJCJtForAFullCovariance) {
    const kdx::ParameterRecord r = kdx::test::workshop_record();
    const SetupParams prm = setup_params(r);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> z;
    SetupMatrix f;
    for (int k = 0; k < 9; ++k)
        for (int l = 0; l < 9; ++l) f(k, l) = z(rng);
    const SetupMatrix c = f * f.transpose() / 9;
    const PointModel model(prm);
    for (const Vec3 &p : {Vec3(1200, 700, 600), Vec3(200, 100, 50), Vec3(2100, 1500, 1800), Vec3(-400, 900, 10)}) {
        SetupJacobian j;
        Eigen::Matrix3d got;
        ASSERT_TRUE(point_model(prm, p, j));
        ASSERT_TRUE(model.covariance(p, c, got));
        const Eigen::Matrix3d want = j * c * j.transpose();
        EXPECT_LT((want - got).norm(), 1e-12 * want.norm()) << p.transpose();
    }
}

// The share from the seam's rounding factor (the point's system as the
// seam solved it) is the share the general path gives, over the volume and
// near the bases' plane, for the tolerances' covariance and a full one; the
// same points are refused; and a term of other parameters than the seam's
// does not use the seam's factor.
TEST(SetupTerm, ShareFromTheSeamsFactorIsTheGeneralPathsShare) {
    const kdx::ParameterRecord r = kdx::test::workshop_record();
    const SetupParams prm = setup_params(r);
    const kdx::Geometry geo = kdx::geometry_of(r);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> z;
    SetupMatrix f;
    for (int k = 0; k < 9; ++k)
        for (int l = 0; l < 9; ++l) f(k, l) = z(rng);
    const SetupMatrix covs[] = {tolerance_covariance(r), f * f.transpose() / 9};
    struct Case {
        const char *what;
        Vec3 p;
        bool measurable;
    };
    const Case cases[] = {
        {"ordinary", {1200, 700, 600}, true},
        {"ordinary, high", {800, 400, 1900}, true},
        {"above base 3", {1000, 1732, 400}, true},
        {"near the plane, 5 mm", {1000, 577, 5}, true},
        {"near the plane, 0.5 mm", {300, 200, 0.5}, true},
        {"near the plane, outside the triangle", {2600, -300, 2}, true},
        {"far corner", {3500, 3000, 2500}, true},
        {"far corner, behind base 1", {-1500, -1200, 2000}, true},
        {"far and low", {3000, -1500, 40}, true},
        {"on the plane", {1000, 577, 0}, false},
        {"below the plane", {1000, 577, -300}, false},
        {"cord 1 shorter than its top cord", {10, 5, 10}, false},
    };
    for (const SetupMatrix &c : covs) {
        SetupTerm term;
        ASSERT_TRUE(term.set(prm, c, false, "test"));
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            const kdx::PointCovariance pc = kdx::count_rounding_covariance(geo, Vector3{{k.p.x(), k.p.y(), k.p.z()}});
            Eigen::Matrix3d fast, general;
            const bool fast_ok = term.covariance(k.p, geo, pc.factor, fast);
            ASSERT_EQ(term.covariance(k.p, general), fast_ok);
            ASSERT_EQ(fast_ok, k.measurable);
            if (!k.measurable) continue;
            ASSERT_TRUE(pc.determined);
            EXPECT_LT((fast - general).norm(), 1e-13 * general.norm()) << fast << "\n" << general;
            SetupJacobian j;
            ASSERT_TRUE(point_model(prm, k.p, j));
            const Eigen::Matrix3d jcj = j * c * j.transpose();
            EXPECT_LT((fast - jcj).norm(), 1e-12 * jcj.norm());
        }
    }

    // Parameters other than the record's: the seam's factor belongs to
    // other bases, and the term works the share out itself.
    SetupParams other = prm;
    other[3] += 2.0;
    other[6] += 1.0;
    SetupTerm term;
    ASSERT_TRUE(term.set(other, covs[0], false, "test"));
    const Vec3 p(1200, 700, 600);
    const kdx::PointCovariance pc = kdx::count_rounding_covariance(geo, Vector3{{p.x(), p.y(), p.z()}});
    Eigen::Matrix3d fast, general;
    ASSERT_TRUE(term.covariance(p, geo, pc.factor, fast));
    ASSERT_TRUE(term.covariance(p, general));
    EXPECT_EQ(fast, general);
}

// The view's 95% radius holds the setup's share; the covariance a fit
// weighs points by does not (it would count the shared error as if it
// averaged out).
TEST(SetupTerm, RadiusHoldsTheShareAndTheFitsCovarianceDoesNot) {
    const kdx::ParameterRecord r = kdx::test::workshop_record();
    kdx::points::Setup exact = setup_of(r), with = setup_of(r);
    ASSERT_TRUE(with.term.set(setup_params(r), tolerance_covariance(r), false, "test"));
    const Vec3 p(1200, 700, 600);
    const Quality qe = assess(exact, p), qw = assess(with, p);
    EXPECT_FALSE(qe.with_setup);
    EXPECT_TRUE(qw.with_setup);
    EXPECT_EQ(qe.covariance(), qw.covariance());
    // A few tenths of a millimetre from the tolerances against hundredths
    // from the counts.
    EXPECT_GT(qw.radius95, 5 * qe.radius95);
    Eigen::Matrix3d shared;
    ASSERT_TRUE(with.term.covariance(p, shared));
    SetupJacobian j;
    ASSERT_TRUE(point_parameter_jacobian(setup_params(r), p, j));
    // The same term by the parameters' own units: J C J^T.
    SetupMatrix in_units = tolerance_covariance(r);
    const SetupParams prm = setup_params(r);
    for (int k = 0; k < 9; ++k)
        for (int l = 0; l < 9; ++l) in_units(k, l) *= fit_unit(prm, k) * fit_unit(prm, l);
    EXPECT_LT((j * in_units * j.transpose() - shared).norm(), 1e-9 * shared.norm());
}

// The record's own file decides: a calibration file that belongs to it is
// used and named; a stale one (the record changed since) or a damaged one
// is not, and the statement says why; none at all falls back to the
// tolerances the same way.
TEST(SetupTerm, WhichCovarianceAppliesAndTheStatementSaysSo) {
    kdx::test::Scratch dir;
    const std::string cfg = dir.file("kordavex.cfg");
    const kdx::ParameterRecord r = kdx::test::workshop_record();
    kdx::test::write_setup_file(cfg, r);

    kdx::points::Setup none = load_setup(cfg);
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.term.known());
    EXPECT_FALSE(none.term.from_file());
    EXPECT_EQ(none.term.statement().rfind("setup uncertainty: from the setup's tolerances (no calibration applies: there is no ", 0), 0u)
        << none.term.statement();

    CalFile c;
    c.date = "2026-12-16T19:00:00Z";
    c.measurements = "bar.txt";
    c.measurements_sha256 = sha256_hex("poses");
    c.bar = r.bar_length;
    c.params = setup_params(r);
    c.covariance = SetupMatrix::Identity() * 1e-4; // mm^2 for lengths ...
    for (int k = 0; k < 3; ++k) c.covariance(k, k) = 1e-16;  // ... (mm/count)^2 for scales
    c.variance_factor = 1.1;
    c.record_sha256 = sha256_hex(kdx::stored_record(r));
    std::string error;
    ASSERT_TRUE(write_calfile(cfg, c, error)) << error;

    const kdx::points::Setup used = load_setup(cfg);
    EXPECT_TRUE(used.term.from_file());
    EXPECT_EQ(used.term.statement(), "setup uncertainty: from " + cfg + ".cal.json (calibrated 2026-12-16T19:00:00Z)");
    // Far smaller than the tolerances give.
    const Vec3 p(1200, 700, 600);
    EXPECT_LT(assess(used, p).radius95, 0.5 * assess(none, p).radius95);

    // A new setup saved over the record: the file stays, but no longer applies.
    kdx::ParameterRecord other = r;
    other.t[0] += 0.1;
    kdx::test::write_setup_file(cfg, other);
    const kdx::points::Setup stale = load_setup(cfg);
    EXPECT_FALSE(stale.term.from_file());
    EXPECT_NE(stale.term.statement().find("from the setup's tolerances (no calibration applies: " + cfg +
                                          ".cal.json no longer applies: the parameter file changed"),
              std::string::npos)
        << stale.term.statement();

    // A damaged one.
    kdx::test::write_setup_file(cfg, r);
    kdx::test::write_text(cfg + ".cal.json", "{\"format\": \"kordavex calibration 1\"");
    const kdx::points::Setup damaged = load_setup(cfg);
    EXPECT_FALSE(damaged.term.from_file());
    EXPECT_NE(damaged.term.statement().find("no calibration applies: " + cfg + ".cal.json: not a JSON object"),
              std::string::npos)
        << damaged.term.statement();
}
