// Features on the points of a file: point-number lists, tolerances, the
// nominal points' file, fits that follow the file, and the part frame.
#include <gtest/gtest.h>

#include <cmath>

#include "featureset.h"

using namespace kdx::features;
using namespace kdx::points;
namespace fx = kdx::features;

namespace {

PointSet points(const std::vector<std::pair<long, std::string>> &lines) {
    PointSet s;
    for (const auto &[n, text] : lines) s.add(NumberedLine{n, text});
    return s;
}

std::string line(double x, double y, double z) {
    char b[96];
    std::snprintf(b, sizeof b, "%.6f %.6f %.6f", x, y, z);
    return b;
}

// A circle of radius 8 about (980, 560, 400) on lines 1-12.
std::vector<std::pair<long, std::string>> hole(long first = 1, long count = 12) {
    std::vector<std::pair<long, std::string>> out;
    for (long k = 0; k < count; ++k) {
        const double a = 2 * 3.14159265358979323846 * double(k) / 12;
        out.push_back({first + k, line(980 + 8 * std::cos(a), 560 + 8 * std::sin(a), 400)});
    }
    return out;
}

} // namespace

TEST(FeatureSetText, PointNumberListsReadAndWriteBack) {
    const struct {
        const char *text;
        bool ok;
        std::vector<NumberRange> r;
    } cases[] = {
        {"20-35", true, {{20, 35}}},
        {"1-8, 12", true, {{1, 8}, {12, 12}}},
        {"7", true, {{7, 7}}},
        {"", false, {}},
        {"0", false, {}},
        {"8-1", false, {}},
        {"1-", false, {}},
        {"a-3", false, {}},
        {"1,,2", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<NumberRange> r;
        std::string why;
        EXPECT_EQ(parse_ranges(c.text, r, why), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(r, c.r) << c.text;
        else EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(format_ranges(ranges_of({35, 20, 21, 22, 40, 22, 23})), "20-23,35,40");
    EXPECT_EQ(format_ranges({{5, 5}, {7, 9}}), "5,7-9");
}

TEST(FeatureSetText, TolerancesOfEveryWrittenForm) {
    const struct {
        const char *text;
        bool ok;
        double minus, plus;
    } cases[] = {
        {"0.05", true, 0.05, 0.05},   {"±0.05", true, 0.05, 0.05}, {"+/-0.1", true, 0.1, 0.1},
        {"+0.1/-0.05", true, 0.05, 0.1}, {"+0/-0.02", true, 0.02, 0}, {"-0.05", false, 0, 0},
        {"0", false, 0, 0},          {"+0/-0", false, 0, 0},      {"abc", false, 0, 0},
        {"+0.1/0.05", false, 0, 0},
    };
    for (const auto &c : cases) {
        double m = -1, p = -1;
        std::string why;
        EXPECT_EQ(parse_tolerance(c.text, m, p, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(m, c.minus) << c.text;
            EXPECT_DOUBLE_EQ(p, c.plus) << c.text;
        }
    }
    EXPECT_EQ(format_tolerance({16.0, 0.05, 0.05}), "±0.05");
    EXPECT_EQ(format_tolerance({std::nullopt, 0.02, 0.02}), "0.02");
    EXPECT_EQ(format_tolerance({16.0, 0.05, 0.1}), "+0.1/-0.05");
}

TEST(FeatureSetText, NominalPointsWithHeaderAndTheirErrors) {
    std::vector<NominalPoint> n;
    std::string why;
    ASSERT_TRUE(read_nominals("name,x,y,z\nHole A,0,0,0\r\n\"B\";50;0.5;-1\n# note\n37,-60,-110,0,0.01\n", n, why)) << why;
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].name, "Hole A");
    EXPECT_EQ(n[1].name, "B");
    EXPECT_DOUBLE_EQ(n[1].p.y(), 0.5);
    EXPECT_DOUBLE_EQ(n[1].p.z(), -1);
    EXPECT_EQ(n[2].name, "37");
    for (const char *bad : {"", "name,x,y,z\n", "a,1,2,3\na,4,5,6\n", "a,1,2,3\nb,1,x,3\n", "a,1,2,3\n,4,5,6\n"}) {
        why.clear();
        EXPECT_FALSE(read_nominals(bad, n, why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(FeatureSet, FitsTheSelectionAndRefusesTooFewOrDegeneratePoints) {
    PointSet s = points(hole());
    s.add(NumberedLine{13, "illegal"});
    for (long k = 0; k < 3; ++k) s.add(NumberedLine{14 + k, line(900 + 10 * k, 450, 400)});
    FeatureSet fs;
    // The gap in the selection is passed over.
    std::vector<int> all;
    for (int i = 0; i < 13; ++i) all.push_back(i);
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, all), "");
    const Measured &c = fs.items()[0];
    EXPECT_EQ(c.def.name, "Circle 1");
    EXPECT_EQ(format_ranges(c.def.points), "1-12");
    EXPECT_NEAR(c.f.radius, 8, 1e-6);
    EXPECT_NEAR((c.f.point - fx::Vec3(980, 560, 400)).norm(), 0, 1e-6);
    // Its minimum zone is left to the refit that follows, which finds it
    // off the caller's thread: on many points it takes long.
    EXPECT_TRUE(c.zone_pending);
    // No setup: no uncertainty, so a tolerance cannot be decided.
    fs.set_tolerance(0, {16.0, 0.5, 0.5});
    ASSERT_TRUE(FeatureSet::judge(c).judged);
    EXPECT_EQ(FeatureSet::judge(c).judgement.verdict, fx::Verdict::CannotDecide);

    EXPECT_NE(fs.add_fit(fx::Kind::Circle, s, {0, 1}).find("at least 3"), std::string::npos);
    EXPECT_NE(fs.add_fit(fx::Kind::Circle, s, {13, 14, 15}), "");
    EXPECT_NE(fs.add_fit(fx::Kind::Sphere, s, {}), "");
    EXPECT_EQ(fs.items().size(), 1u);
}

TEST(FeatureSet, AFeatureOnNumbersStillToComeFollowsTheFile) {
    PointSet s = points(hole(1, 4));
    FeatureSet fs;
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, {0, 1, 2, 3}), "");
    fs.set_points(0, {{1, 12}});
    fs.refit(s);
    EXPECT_EQ(fs.items()[0].missing, 8u);
    // Lines 5-12 complete it; a line numbered after them changes nothing.
    EXPECT_TRUE(fs.touches(5, 5));
    EXPECT_FALSE(fs.touches(13, 13));
    s = points(hole());
    fs.refit(s);
    EXPECT_EQ(fs.items()[0].missing, 0u);
    EXPECT_EQ(fs.items()[0].f.n, 12u);
    EXPECT_FALSE(fs.touches(13, 20));
    EXPECT_TRUE(fs.touches(12, 20));
}

// Lines that arrive refit only the features on their numbers and what is
// constructed from those; a feature with missing or "illegal" lines is not
// refitted by every line that comes.
TEST(FeatureSet, NewLinesRefitOnlyWhatTheyChange) {
    auto lines = hole(1, 8); // lines 1-8 of hole A
    lines.push_back({9, "illegal line 9"});
    for (const auto &[n, t] : hole(13)) { // hole B from line 13
        double x, y, z;
        std::sscanf(t.c_str(), "%lf %lf %lf", &x, &y, &z);
        lines.push_back({n, line(x + 50, y, z)});
    }
    PointSet s = points(lines);
    FeatureSet fs;
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, {0, 1, 2, 3, 4, 5, 6, 7}), "");
    fs.set_points(0, {{1, 12}}); // 9 illegal, 10-12 still to come
    std::vector<int> b;
    for (int i = 9; i < 21; ++i) b.push_back(i);
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, b), "");
    ASSERT_EQ(fs.add_construction(Construct::Midpoint, 0, 1), "");
    fs.refit(s);
    ASSERT_EQ(fs.items()[0].missing, 4u);
    ASSERT_TRUE(fs.items()[2].ok);

    EXPECT_FALSE(fs.touches(30, 40));
    EXPECT_TRUE(fs.touches(12, 12));
    EXPECT_EQ(fs.refit_lines(s, 30, 40), std::vector<int>{});
    EXPECT_EQ(fs.refit_lines(s, 24, 24), (std::vector<int>{1, 2}));  // hole B and the midpoint
    EXPECT_EQ(fs.refit_lines(s, 10, 12), (std::vector<int>{0, 2}));  // hole A and the midpoint

    // Without the minimum zone the circle waits for it; it is set from elsewhere.
    fx::FitOptions quick;
    quick.minimum_zone = false;
    fs.refit_lines(s, 20, 20, quick);
    EXPECT_TRUE(fs.items()[1].zone_pending);
    EXPECT_FALSE(fs.items()[1].f.form.minimum_zone);
    fs.set_minimum_zone(1, 0.001, true);
    EXPECT_FALSE(fs.items()[1].zone_pending);
    EXPECT_EQ(fs.items()[1].f.form.minimum_zone, 0.001);
}

// Refitting everything with the largest features left to a fit elsewhere:
// they have no result until it comes, nor has what is made from them or
// the part frame they set up; each fit that comes brings what follows it.
TEST(FeatureSet, LargeFeaturesWaitForTheirFitAndSoDoesWhatIsMadeFromThem) {
    auto lines = hole(1, 8); // hole A on 1-12: 9 illegal, 10-12 still to come
    lines.push_back({9, "illegal line 9"});
    for (const auto &[n, t] : hole(13)) { // hole B on 13-24, 50 mm along x
        double x, y, z;
        std::sscanf(t.c_str(), "%lf %lf %lf", &x, &y, &z);
        lines.push_back({n, line(x + 50, y, z)});
    }
    const PointSet s = points(lines);
    FeatureSet fs;
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, {0, 1, 2, 3, 4, 5, 6, 7}), "");
    fs.set_points(0, {{1, 12}});
    std::vector<int> b;
    for (int i = 9; i < 21; ++i) b.push_back(i);
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, b), "");
    ASSERT_EQ(fs.add_construction(Construct::Midpoint, 0, 1), "");
    AlignmentDef best;
    best.method = AlignmentDef::Method::BestFit;
    best.nominals = {{"Circle 1", {980, 560, 400}}, {"Circle 2", {1030, 560, 400}}, {"4", {980, 568, 400}}};
    ASSERT_EQ(fs.set_alignment(best, s), "");

    std::vector<int> larger;
    fs.refit(s, {}, 5, &larger);
    ASSERT_EQ(larger, (std::vector<int>{0, 1}));
    for (const int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(fs.items()[i].ok);
        EXPECT_TRUE(fs.items()[i].fitting);
        EXPECT_EQ(fs.items()[i].f.n, 0u);
    }
    EXPECT_EQ(fs.items()[0].error, "still being fitted");
    EXPECT_EQ(fs.items()[0].missing, 4u); // as the fit counts them
    EXPECT_EQ(fs.items()[2].error, "made from 'Circle 1', which is still being fitted");
    EXPECT_FALSE(fs.aligned().ok);
    EXPECT_EQ(fs.aligned().error, "'Circle 1' is still being fitted");
    // Nothing is judged on a feature still being fitted.
    fs.set_tolerance(0, {16.0, 0.1, 0.1});
    const fx::Judged j = FeatureSet::judge(fs.items()[0]);
    EXPECT_NE(j.judgement.verdict, fx::Verdict::Pass);
    EXPECT_EQ(j.judgement.why, "no result yet: still being fitted");

    auto fitted = [&](int i) {
        const FitInput in = fit_input(fs.items()[std::size_t(i)].def, s);
        return fit_done(fx::fit(in.kind, in.points, in.errors()), in);
    };
    EXPECT_EQ(fs.apply_fit(1, fitted(1), s), (std::vector<int>{1, 2}));
    EXPECT_TRUE(fs.items()[1].ok && !fs.items()[1].fitting);
    EXPECT_TRUE(fs.items()[2].fitting); // still waits for hole A
    EXPECT_EQ(fs.items()[2].error, "made from 'Circle 1', which is still being fitted");
    EXPECT_FALSE(fs.aligned().ok);
    EXPECT_EQ(fs.apply_fit(0, fitted(0), s), (std::vector<int>{0, 2}));
    ASSERT_TRUE(fs.items()[2].ok);
    EXPECT_FALSE(fs.items()[2].fitting);
    EXPECT_NEAR((fs.items()[2].f.point - fx::Vec3(1005, 560, 400)).norm(), 0, 1e-6);
    EXPECT_TRUE(fs.aligned().ok) << fs.aligned().error;
    EXPECT_EQ(fs.items()[0].missing, 4u);

    // Without a limit everything is fitted at once, as before.
    fs.refit(s);
    for (const Measured &m : fs.items()) EXPECT_TRUE(m.ok && !m.fitting) << m.def.name;
}

TEST(FeatureSet, RenamingCarriesReferencesAndNamesStayUnique) {
    auto lines = hole();
    for (const auto &[n, t] : hole(13)) {
        double x, y, z;
        std::sscanf(t.c_str(), "%lf %lf %lf", &x, &y, &z);
        lines.push_back({n, line(x + 50, y, z)});
    }
    const PointSet s = points(lines);
    FeatureSet fs;
    std::vector<int> a, b;
    for (int i = 0; i < 12; ++i) {
        a.push_back(i);
        b.push_back(12 + i);
    }
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, a), "");
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, b), "");
    ASSERT_EQ(fs.add_construction(Construct::Midpoint, 0, 1), "");
    EXPECT_NEAR((fs.items()[2].f.point - fx::Vec3(1005, 560, 400)).norm(), 0, 1e-6);
    EXPECT_NE(fs.rename(0, "Circle 2"), "");
    EXPECT_NE(fs.rename(0, "  "), "");
    EXPECT_EQ(fs.rename(0, "Hole A"), "");
    EXPECT_EQ(fs.items()[2].def.from_a, "Hole A");
    fs.refit(s);
    EXPECT_TRUE(fs.items()[2].ok);
    fs.remove(0);
    fs.refit(s);
    EXPECT_FALSE(fs.items()[1].ok);
    EXPECT_NE(fs.items()[1].error.find("Hole A"), std::string::npos);
}

TEST(FeatureSet, RelationsOfTwoFeaturesCarryTheirUncertainty) {
    const fx::Feature p = fx::make_point({0, 0, 5}, fx::Mat3::Identity() * 1e-4);
    fx::Feature plane;
    plane.kind = fx::Kind::Plane;
    plane.direction = {0, 0, 1};
    fx::Feature line;
    line.kind = fx::Kind::Line;
    line.direction = {1, 0, 0};
    line.point = {0, 3, 0};
    auto labels = [](const std::vector<Relation> &r) {
        std::vector<std::string> l;
        for (const Relation &x : r) l.push_back(x.label);
        return l;
    };
    const auto pp = relations(p, plane);
    ASSERT_EQ(labels(pp), std::vector<std::string>{"distance point–plane"});
    EXPECT_NEAR(pp[0].v.value, 5, 1e-12);
    // The plane has no uncertainty of its own here: the distance's is unknown.
    EXPECT_FALSE(pp[0].v.known);
    EXPECT_EQ(labels(relations(line, plane)), std::vector<std::string>{"angle line–plane"});
    EXPECT_EQ(labels(relations(line, line)), (std::vector<std::string>{"distance line–line", "angle line–line"}));
    EXPECT_EQ(labels(relations(plane, plane)), std::vector<std::string>{"angle plane–plane"});
    EXPECT_EQ(labels(relations(p, p)), std::vector<std::string>{"distance centre–centre"});
    EXPECT_EQ(labels(relations(p, line)), std::vector<std::string>{"distance point–line"});
    EXPECT_EQ(constructions(line, plane), std::vector<Construct>{Construct::LinePlane});
    EXPECT_EQ(constructions(plane, plane), std::vector<Construct>{Construct::PlanePlane});
    EXPECT_EQ(constructions(p, p), std::vector<Construct>{Construct::Midpoint});
}

// A nominal from the model: typed nominals win, typed limits apply to the
// model's size, the model's general tolerance where nothing is typed (a
// diameter twice it, an angle never), and a plane's position against it.
TEST(FeatureSet, ANominalFromTheModelIsJudgedUnlessOneIsTyped) {
    auto measured = [](fx::Kind k) {
        Measured m;
        m.def.kind = k;
        m.ok = true;
        m.f.kind = k;
        m.f.u.known = true;
        m.f.radius = 10.05;               // a diameter of 20.1
        m.f.u.radius = 0.005;             // U95 0.0196 on it
        m.f.half_angle = 0.5236;          // 60.0001 degrees full
        m.f.u.half_angle = 0.001;
        m.f.point = fx::Vec3(0, 0, 40.03); // a plane 0.03 mm above its nominal
        m.f.direction = fx::Vec3(0, 0, 1);
        m.f.u.cov(2, 2) = 1e-6;
        ModelNominal n;
        n.source = "model face 5";
        n.nominal.shape.kind = k;
        n.nominal.shape.radius = 10;
        n.nominal.shape.half_angle = 0.5236;
        n.nominal.shape.point = fx::Vec3(7, 7, 40);
        n.nominal.shape.direction = fx::Vec3(0, 0, 1);
        n.general = 0.1;
        m.model = n;
        return m;
    };
    using K = fx::Kind;
    const std::optional<double> none;
    const struct {
        const char *what;
        K kind;
        ToleranceSpec typed;
        std::optional<double> general;
        const char *characteristic, *verdict;
        double nominal, limit;
        bool from_model;
    } cases[] = {
        {"general ±2t on a diameter", K::Cylinder, {}, 0.1, "diameter", "pass", 20, 0.2, true},
        {"typed limits on the model's size", K::Circle, {none, 0.05, 0.05}, 0.1, "diameter", "fail", 20, 0.05, true},
        {"a typed nominal wins", K::Sphere, {20.1, 0.05, 0.05}, 0.1, "diameter", "pass", 20.1, 0.05, false},
        {"no general tolerance", K::Cylinder, {}, none, "", "", 0, 0, true},
        {"an angle takes no mm", K::Cone, {}, 0.1, "", "", 0, 0, true},
        {"typed degrees on the model's angle", K::Cone, {none, 0.5, 0.5}, none, "full angle", "pass", 60.0001, 0.5, true},
        {"a plane's position", K::Plane, {}, 0.1, "position", "pass", 0, 0.1, true},
        {"a plane's typed tolerance is its form's", K::Plane, {none, 0.05, 0.05}, 0.1, "form, Gaussian range", "pass", 0, 0.05, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Measured m = measured(c.kind);
        m.def.tol = c.typed;
        m.model->general = c.general;
        const VerdictBasis b = FeatureSet::basis(m);
        EXPECT_EQ(b.from_model, c.from_model);
        const fx::Judged j = FeatureSet::judge(m);
        EXPECT_EQ(j.characteristic, c.characteristic);
        EXPECT_STREQ(fx::verdict_text(j), c.verdict);
        if (!*c.verdict) continue;
        ASSERT_TRUE(b.tolerance);
        EXPECT_NEAR(b.tolerance->nominal, c.nominal, 1e-3);
        EXPECT_NEAR(b.tolerance->upper, c.limit, 1e-12);
        EXPECT_EQ(b.general, !c.typed.plus);
    }

    // It stays through refits, which the model's finder follows.
    PointSet s = points(hole());
    FeatureSet fs;
    ASSERT_EQ(fs.add_fit(fx::Kind::Circle, s, {0, 1, 2, 3, 4, 5}), "");
    fs.set_model_nominal(0, measured(fx::Kind::Circle).model, "");
    fs.refit(s);
    ASSERT_TRUE(fs.items()[0].model);
    EXPECT_EQ(FeatureSet::judge(fs.items()[0]).characteristic, "diameter");
    fs.set_model_nominal(0, std::nullopt, "the points lie on more than one face");
    EXPECT_EQ(FeatureSet::judge(fs.items()[0]).characteristic, "");
}
