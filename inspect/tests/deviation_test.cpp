// Deviations and alignment on the test part: exact points at a known pose
// in the working volume, with a bump on the top and a bore too large.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <atomic>
#include <random>

#include "align.h"
#include "deviation.h"
#include "fit.h"
#include "part_fixture.h"

namespace kdx::inspect::test {
namespace {

// The part in the measuring frame: model = R x + t.
Pose known_pose() {
    // The turns apply right to left: 0.3 rad about x first, then -0.2 about y, then 1.1 about z,
    // so no axis of the model is parallel to one of the measuring frame.
    Pose p;
    p.rotation = (Eigen::AngleAxisd(1.1, Vec3::UnitZ()) * Eigen::AngleAxisd(-0.2, Vec3::UnitY()) *
                  Eigen::AngleAxisd(0.3, Vec3::UnitX()))
                     .toRotationMatrix();
    p.translation = {-420, 310, -950};
    return p;
}

// Entry i of samples and of points is the same touch, and for_fit holds indices into both. A test
// may append further points at the end; those have no sample, so a loop over them must run to
// points.size().
struct Measured {
    std::vector<Sample> samples;
    std::vector<Vec3> points;           // measuring frame
    std::vector<std::size_t> for_fit;   // off the bump and the bore
};

// Tests take exact touches from here, so whatever deviation they find was put into the samples.
// With a tip other than 0, the same radius must go into the options of the fit and of the
// deviations.
Measured measure(const Pose &pose, double tip = 0) {
    Measured m;
    m.samples = sample_test_part(400);
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        const Sample &s = m.samples[i];
        // The tip's centre lies its radius out along the normal.
        const Vec3 y = s.measured() + tip * s.normal;
        // The inverse of model = R x + t: subtract t, then turn back with the transpose, which is
        // the inverse of a rotation.
        m.points.push_back(pose.rotation.transpose() * (y - pose.translation));
        if (s.where != "bump" && s.where != "bore") m.for_fit.push_back(i);
    }
    return m;
}

// Compares poses by where they put the points, in millimetres, since an error in the rotation and
// one in the translation can partly cancel at the part, which lies far from the measuring origin.
double largest_offset(const Pose &a, const Pose &b, const std::vector<Vec3> &points) {
    double most = 0;
    for (const Vec3 &x : points) most = std::max(most, (a.apply(x) - b.apply(x)).norm());
    return most;
}

// Three points picked on the model a few millimetres from where they lie.
std::vector<PointPair> picked(const Measured &m) {
    // Gives one pair for each of four faces, taking the first sample found on each. The offsets
    // are 2.2 to 2.7 mm long, so a pose from these pairs is only a rough start.
    std::vector<PointPair> pairs;
    const Vec3 offs[] = {{2, -1, 0}, {-1.5, 2, 1}, {1, 1, -2}, {0, -2, 1.5}};
    for (const char *where : {"top", "left", "front", "boss"}) {
        for (std::size_t i = 0; i < m.samples.size(); ++i)
            if (m.samples[i].where == where) {
                // The size is read before the pair is added, so the first pair takes offs[0], the
                // second offs[1] and so on. A fifth face in the list needs a fifth offset.
                pairs.push_back({i, m.samples[i].nominal + offs[pairs.size()]});
                break;
            }
    }
    return pairs;
}

TEST(Inspect, ExactPointsGiveThePoseAndEveryDeviation) {
    ASSERT_EQ(part_files().error, "");
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    const double tip = 1.5;
    const Measured m = measure(truth, tip);
    AlignOptions ao;
    ao.use = m.for_fit;
    ao.tip_radius = tip;
    // The pairs are millimetres off, so agreement to 1e-6 below can come only from the fit that
    // follows them.
    const Alignment a = best_fit_from_pairs(model, m.points, {}, picked(m), ao);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.points, m.for_fit.size());
    EXPECT_LT(largest_offset(a.pose, truth, m.points), 1e-6);
    EXPECT_LT(a.rms, 1e-6);

    DeviationOptions dopt;
    // Needed again here, because the pose does not carry the radius: on a plane, a tip centre
    // taken for the touch itself would read 1.5 mm too high.
    dopt.tip_radius = tip;
    const Deviations d = deviations(model, m.points, {}, a.pose, a.cov, dopt);
    ASSERT_TRUE(d.ok) << d.error;
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        const Sample &s = m.samples[i];
        SCOPED_TRACE(s.where + " point " + std::to_string(i));
        EXPECT_NEAR(d.points[i].deviation, s.deviation, 1e-6);
        EXPECT_LT((d.points[i].normal - s.normal).norm(), 1e-6);
        const FaceType t = model.faces()[d.points[i].face].type;
        const bool round = s.where == "bore" || s.where == "boss";
        EXPECT_EQ(t, round ? FaceType::Cylinder : FaceType::Plane);
        EXPECT_LT(d.points[i].u95, 0); // no covariances: not known
        EXPECT_FALSE(d.points[i].verdict.has_value());
    }
}

TEST(Inspect, StepIgesStlBsplinesAndInchesAgree) {
    const PartFiles &pf = part_files();
    ASSERT_EQ(pf.error, "");
    const Model step = must_load(pf.step), inch = must_load(pf.step_inch), stl = must_load(pf.stl), iges = must_load(pf.iges);
    const Model nurbs = must_load(pf.nurbs);
    // Makes sure that the comparison below really runs on free-form surfaces and not on planes and
    // cylinders recognised again on loading.
    for (const Face &f : nurbs.faces()) EXPECT_EQ(f.type, FaceType::FreeForm);
    const Pose truth = known_pose();
    Measured m = measure(truth);
    // Also points off the surface, inside and out, and near edges.
    for (const Vec3 &y : {Vec3(50, 30, 43), Vec3(-2, -2, 20), Vec3(99, 1, 20), Vec3(30, 30, 20), Vec3(70, 30, 50),
                          Vec3(39, 30, 41)})
        m.points.push_back(truth.rotation.transpose() * (y - truth.translation));
    // All five get the true pose and no fit, so a difference between them can come only from the
    // geometry as loaded.
    const Deviations ds = deviations(step, m.points, {}, truth, std::nullopt);
    const Deviations di = deviations(inch, m.points, {}, truth, std::nullopt);
    const Deviations dl = deviations(stl, m.points, {}, truth, std::nullopt);
    const Deviations dg = deviations(iges, m.points, {}, truth, std::nullopt);
    const Deviations dn = deviations(nurbs, m.points, {}, truth, std::nullopt);
    ASSERT_TRUE(ds.ok && di.ok && dl.ok && dg.ok && dn.ok);
    for (std::size_t i = 0; i < m.points.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(di.points[i].deviation, ds.points[i].deviation, 1e-9);
        EXPECT_NEAR(dg.points[i].deviation, ds.points[i].deviation, 1e-6);
        EXPECT_NEAR(dn.points[i].deviation, ds.points[i].deviation, 1e-6); // the same shape as B-splines
        EXPECT_NEAR(dl.points[i].deviation, ds.points[i].deviation, kStlDeflection);
    }
    // The first of the six points added above; they were appended after the samples, in the order
    // checked here.
    const std::size_t k = m.points.size() - 6;
    EXPECT_NEAR(ds.points[k].deviation, 3, 1e-9);                    // above the top
    // (-2, -2) is outside both walls, so the nearest place is the edge at x = 0, y = 0: sqrt(4 +
    // 4) = 2.83, not the 2 to either wall's endless plane.
    EXPECT_NEAR(ds.points[k + 1].deviation, std::sqrt(8.0), 1e-9);   // off a vertical edge: to the edge
    // A cut at 45 degrees along x - y = 95 gives this for (99, 1): (99 - 1 - 95) / sqrt(2) = 2.12.
    EXPECT_NEAR(ds.points[k + 2].deviation, 3 / std::sqrt(2.0), 1e-9); // off the chamfer
    // Positive, because the hollow of the bore counts as outside the material.
    EXPECT_NEAR(ds.points[k + 3].deviation, 10, 1e-9);               // on the bore's axis: 10 from its wall
    EXPECT_NEAR(ds.points[k + 4].deviation, -5, 1e-9);               // in the boss, 5 below its top
    // The top has a hole here, so the height of 1 above its plane does not count: the rim at (40,
    // 30, 40) is 1 away in x and 1 in z.
    EXPECT_NEAR(ds.points[k + 5].deviation, std::sqrt(2.0), 1e-9);   // over the bore: to its rim
}

TEST(Inspect, UncertaintyAndVerdictFollowTheCovariances) {
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    const Measured m = measure(truth);
    // Anisotropic in the measuring frame: the normal's share is what counts.
    Mat3 cov = Vec3(0.01 * 0.01, 0.02 * 0.02, 0.004 * 0.004).asDiagonal();
    std::vector<Mat3> covs(m.points.size(), cov);
    DeviationOptions opt;
    opt.tolerance = 0.1;
    const Deviations d = deviations(model, m.points, covs, truth, std::nullopt, opt);
    ASSERT_TRUE(d.ok);
    for (std::size_t i = 0; i < m.points.size(); ++i) {
        // The covariances are in the measuring frame, so the model's normal is turned back into it
        // before the two are combined.
        const Vec3 n = truth.rotation.transpose() * m.samples[i].normal;
        EXPECT_NEAR(d.points[i].u95, features::kK95 * std::sqrt(n.dot(cov * n)), 1e-9);
        ASSERT_TRUE(d.points[i].verdict);
        // The bore's points are expected to pass: they are kept out of the fits, but their
        // deviation with its U95 still lies within the 0.1.
        const features::Verdict want = m.samples[i].where == "bump" ? features::Verdict::Fail : features::Verdict::Pass;
        EXPECT_EQ(*d.points[i].verdict, want) << m.samples[i].where;
    }
    // A pose uncertainty adds; a point whose interval straddles the limit cannot be decided.
    PoseCov pc = PoseCov::Zero();
    // Rotation comes first, then translation: 1e-4 rad about each axis, which is 0.01 mm at 100
    // mm, and 0.03 mm along each axis.
    pc.diagonal() << 1e-8, 1e-8, 1e-8, 0.03 * 0.03, 0.03 * 0.03, 0.03 * 0.03;
    const Deviations wide = deviations(model, m.points, covs, truth, pc, opt);
    int undecided = 0;
    for (std::size_t i = 0; i < m.points.size(); ++i) {
        EXPECT_GT(wide.points[i].u95, d.points[i].u95);
        undecided += *wide.points[i].verdict == features::Verdict::CannotDecide;
    }
    EXPECT_GT(undecided, 0);
}

TEST(Inspect, BestFitWithCovariancesGivesThePoseUncertainty) {
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    const Measured m = measure(truth);
    // A variance of 1e-4 is a sigma of 0.01 mm along every axis.
    std::vector<Mat3> covs(m.points.size(), Mat3::Identity() * 1e-4);
    AlignOptions ao;
    ao.use = m.for_fit;
    const Alignment a = best_fit(model, m.points, covs, truth, ao);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(a.cov);
    // Translation along z from the many top and bottom points: about sigma / sqrt(n).
    EXPECT_GT((*a.cov)(5, 5), 0);
    // The limit is the sigma of one point, so the fit must do better than a single touch.
    EXPECT_LT(std::sqrt((*a.cov)(5, 5)), 0.01);
    EXPECT_LT(largest_offset(a.pose, truth, m.points), 1e-6);
}

TEST(Inspect, AutomaticStartFindsThePartAndNamesTheRunnerUp) {
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    const Measured m = measure(truth);
    AlignOptions ao;
    ao.use = m.for_fit;
    const Alignment a = auto_align(model, m.points, {}, ao);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.method, "auto");
    EXPECT_LT(largest_offset(a.pose, truth, m.points), 1e-6);
    // The points are exact, so the right pose leaves almost no residual; a second-best pose above
    // 0.1 shows that the part's near symmetries are told apart clearly.
    ASSERT_TRUE(a.runner_up_rms);
    EXPECT_GT(*a.runner_up_rms, 0.1);
}

TEST(Inspect, FitsThatCannotBeTrustedFail) {
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    const Measured m = measure(truth);
    // Points on one plane leave two slides and the turn about its normal free, so no number of
    // them fixes a pose.
    std::vector<std::size_t> top;
    for (std::size_t i = 0; i < m.samples.size(); ++i)
        if (m.samples[i].where == "top") top.push_back(i);
    struct Case {
        const char *what;
        AlignOptions opt;
        std::vector<Mat3> covs;
        const char *message;
    };
    std::vector<Case> cases(4);
    cases[0] = {"one plane", {}, {}, "do not fix the pose"};
    cases[0].opt.use = top;
    cases[1] = {"too few steps", {}, {}, "did not converge"};
    // The start below is 1.5 mm off, and a single step is not enough to show that the fit has
    // settled.
    cases[1].opt.max_iterations = 1;
    // All points, bump and bore included, against covariances far smaller than those deviations.
    cases[2] = {"residual far above the uncertainty", {}, std::vector<Mat3>(m.points.size(), Mat3::Identity() * 1e-8),
                "times the points' uncertainty"};
    cases[3] = {"residual above the limit", {}, {}, "exceeds"};
    // Without covariances there is nothing to weigh the residual against, so this plain limit does
    // it; bump and bore are in the fit and push the residual over 0.01.
    cases[3].opt.max_rms = 0.01;
    cases[1].opt.use = cases[2].opt.use = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pose start = truth;
        start.translation += Vec3(1, -1, 0.5);
        const Alignment a = best_fit(model, m.points, c.covs, start, c.opt);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.error.find(c.message), std::string::npos) << a.error;
    }
    std::string error;
    // Two points would leave the turn about the line through them free.
    EXPECT_FALSE(pose_from_pairs(m.points, std::vector<PointPair>{{0, Vec3::Zero()}, {1, Vec3::Zero()}}, error));
    EXPECT_NE(error.find("at least 3"), std::string::npos);
}

TEST(Inspect, PointsMetresFromTheModelAreRefused) {
    const Model model = must_load(part_files().step);
    const Measured m = measure(known_pose());
    // The points as measured, without their pose: a metre and more away.
    const Deviations d = deviations(model, m.points, {}, Pose{}, std::nullopt);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.error.find("m from the points"), std::string::npos) << d.error;
}

TEST(Inspect, LongWorkStopsWhenCancelled) {
    const Model model = must_load(part_files().step);
    const Measured m = measure(known_pose());
    // Set before the work starts, so the outcome does not depend on timing or on a second thread.
    std::atomic<bool> cancel{true};
    DeviationOptions opt;
    opt.progress.cancel = &cancel;
    const Deviations d = deviations(model, m.points, {}, known_pose(), std::nullopt, opt);
    EXPECT_TRUE(d.cancelled);
    EXPECT_FALSE(d.ok);
    AlignOptions ao;
    ao.progress.cancel = &cancel;
    const Alignment a = auto_align(model, m.points, {}, ao);
    EXPECT_TRUE(a.cancelled);
    EXPECT_FALSE(a.ok);
}

} // namespace
} // namespace kdx::inspect::test

namespace kdx::inspect::test {
namespace {

// Noisy points drawn from their stated covariances, aligned and inspected
// again and again: every deviation's U95 must cover its error about 95% of
// the time and match the spread.
TEST(InspectMonteCarlo, StatedU95MatchesTheSpread) {
    const Model model = must_load(part_files().step);
    const Pose truth = known_pose();
    std::vector<Sample> samples = sample_test_part(150);
    std::vector<std::size_t> use;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i].where != "bump" && samples[i].where != "bore") use.push_back(i);
    const Mat3 turn = Eigen::AngleAxisd(0.6, Vec3(1, 1, 0).normalized()).toRotationMatrix();
    const Mat3 cov = turn * Vec3(0.02 * 0.02, 0.03 * 0.03, 0.05 * 0.05).asDiagonal() * turn.transpose();
    // With L times its transpose equal to cov, L times three independent unit normals has exactly
    // the covariance cov.
    const Mat3 chol = cov.llt().matrixL();
    const std::vector<Mat3> covs(samples.size(), cov);
    // A fixed seed repeats the same draws on every run, so the limits below do not fail by chance
    // now and then.
    std::mt19937 rng(7);
    std::normal_distribution<double> g;
    constexpr int kTrials = 40;
    std::size_t covered = 0, total = 0;
    std::vector<double> sum2(samples.size(), 0), stated(samples.size(), 0);
    AlignOptions ao;
    ao.use = use;
    for (int trial = 0; trial < kTrials; ++trial) {
        std::vector<Vec3> pts;
        for (const Sample &s : samples)
            pts.push_back(truth.rotation.transpose() * (s.measured() - truth.translation) + chol * Vec3(g(rng), g(rng), g(rng)));
        const Alignment a = best_fit(model, pts, covs, truth, ao);
        ASSERT_TRUE(a.ok) << a.error;
        // The pose is fitted to the same noisy points, so its covariance goes in too: the error of
        // a deviation holds the pose's error as well as the point's own.
        const Deviations d = deviations(model, pts, covs, a.pose, a.cov);
        ASSERT_TRUE(d.ok);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double e = d.points[i].deviation - samples[i].deviation;
            covered += std::fabs(e) <= d.points[i].u95;
            ++total;
            sum2[i] += e * e;
            stated[i] += d.points[i].u95 / kTrials;
        }
    }
    const double coverage = static_cast<double>(covered) / static_cast<double>(total);
    RecordProperty("coverage", std::to_string(coverage));
    // Below the band the U95 is stated too small, above it too large. The band is wide because the
    // points of one trial share one pose, so their errors are not independent.
    EXPECT_GE(coverage, 0.90);
    EXPECT_LE(coverage, 0.99);
    // The spread against the stated half-width, pooled over the points.
    double spread = 0, claimed = 0;
    // Dividing the mean U95 by kK95 gives back a sigma, so both sums hold variances and can be
    // compared. A ratio of 1.1 means that the errors are 10% larger than stated.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        spread += sum2[i] / kTrials;
        claimed += std::pow(stated[i] / features::kK95, 2);
    }
    RecordProperty("spread_over_stated", std::to_string(std::sqrt(spread / claimed)));
    EXPECT_NEAR(std::sqrt(spread / claimed), 1.0, 0.10);
}

} // namespace
} // namespace kdx::inspect::test
