// Fitted features as CSV and DXF, and points in the part's frame: golden
// files, and the DXF read back the way a CAD program places its entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <map>
#include <cmath>
#include <numbers>
#include <sstream>

#include "exporters.h"
#include "kdxtest/scratch.h"

using namespace kdx::exports;
using namespace kdx::features;
using namespace kdx::points;
using kdx::features::Feature;
using kdx::features::Frame;
using kdx::features::Kind;
using kdx::features::Tolerance;
using V = kdx::features::Vec3;
using kdx::test::read_text;

namespace {

std::string golden(const std::string &name) { return read_text(std::string(KDX_EXPORT_TEST_DATA) + "/" + name); }

// A zero direction is kept as zero instead of being scaled to length 1; the sphere and the point
// of sample() have none.
Feature make(Kind k, V point, V dir, double r = 0) {
    Feature f;
    f.kind = k;
    f.point = point;
    f.direction = dir.norm() > 0 ? V(dir.normalized()) : dir;
    f.radius = r;
    f.n = 8;
    return f;
}

// Sets the flag along with the four values. A circle or sphere of sample() that does not pass
// through here is judged "cannot decide".
void known(Feature &f, double position, double direction, double radius, double form) {
    f.u.known = true;
    f.u.position = position;
    f.u.direction = direction;
    f.u.radius = radius;
    f.u.form = form;
}

// A plate with a bored hole, and one of every other kind; values chosen so
// that each verdict occurs once and the numbers are exact in the file.
std::vector<NamedFeature> sample() {
    // The order matters: other tests pick features by index, 1 for the tilted circle, 4 for BORE,
    // 8 for AXIS, so an insertion in the middle breaks them.
    std::vector<NamedFeature> out;
    {
        // Diameter 2 x 5.0025 = 10.005 with U95 about 2 x 1.96 x 0.001 = 0.0039, so 10.0089 at
        // most, still below 10.02: a pass.
        Feature f = make(Kind::Circle, {100, 50, 0}, {0, 0, 1}, 5.0025);
        f.form = {0.001, -0.003, 0.004, 0.0065};
        known(f, 0.002, 0.0001, 0.001, 0.0015);
        out.push_back({"HOLE1", f, Tolerance::limits(10, 0.02, 0.02), "1-8", {}});
    }
    {
        // The diameter is exactly the nominal 8, yet without a call to known() there is no
        // verdict. The comma and quotes in the name are characters a CSV cell must quote.
        Feature f = make(Kind::Circle, {10, 20, 30}, {0, 0.6, 0.8}, 4);
        f.form = {0.002, -0.002, 0.003, std::nullopt};
        out.push_back({"SLOT, \"tilted\"", f, Tolerance::limits(8, 0.05, 0.05), "9-16", {}});
    }
    {
        // With no minimum zone the form is judged by its range, 0.01 - (-0.01) = 0.02, twice the
        // tolerance of 0.01: a fail even after its U95 of about 0.002. The name starts with "=",
        // which a spreadsheet takes for a formula.
        Feature f = make(Kind::Line, {0, 0, 0}, {1, 0, 0});
        f.form = {0.005, -0.01, 0.01, std::nullopt};
        known(f, 0.003, 0.0002, 0, 0.001);
        out.push_back({"=EDGE", f, Tolerance::form_zone(0.01), "17-19", {{-5, 0.01, 0}, {45, 0, 0}, {20, -0.01, 0}}});
    }
    {
        // The minimum zone of 0.004 is inside the tolerance of 0.005, but with U95 about 0.002 the
        // interval runs to 0.006, so it stays undecided. The fifth point lies within the other
        // four and must not become a corner of the outline.
        Feature f = make(Kind::Plane, {50, 25, 0}, {0, 0, 1});
        f.form = {0.001, -0.002, 0.002, 0.004};
        known(f, 0.001, 0.00005, 0, 0.001);
        out.push_back({"TOP", f, Tolerance::form_zone(0.005), "20-24",
                       {{0, 0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 0}, {30, 20, 0.001}}});
    }
    {
        Feature f = make(Kind::Cylinder, {100, 50, -10}, {0, 0, 1}, 5);
        f.form = {0.002, -0.004, 0.004, std::nullopt};
        out.push_back({"BORE", f, std::nullopt, "25-40", {{105, 50, -20}, {95, 50, 0}}});
    }
    {
        // At 45 degrees the radius grows by 1 for each unit along the axis: 3 at z 0 and 3 + 2 = 5
        // at z 2, where the second point lies.
        Feature f = make(Kind::Cone, {0, 0, 0}, {0, 0, 1}, 3);
        f.half_angle = std::numbers::pi / 4;
        f.form = {0.002, -0.004, 0.004, std::nullopt};
        out.push_back({"COUNTERSINK", f, std::nullopt, "41-50", {{3, 0, 0}, {0, 5, 2}}});
    }
    {
        Feature f = make(Kind::Sphere, {200, 0, 10}, {0, 0, 0}, 12.5);
        f.form = {0.002, -0.004, 0.004, std::nullopt};
        out.push_back({"BALL", f, Tolerance::limits(25, 0.1, 0.1), "51-60", {}});
    }
    out.push_back({"P1", make(Kind::Point, {1, 2, 3}, {0, 0, 0}), std::nullopt, "61", {}});
    out.push_back({"AXIS", make(Kind::Line, {0, 0, 0}, {0, 1, 0}), Tolerance::limits(1, 0.1, 0.1), "", {}});
    return out;
}

// The part: turned a quarter about z and moved; exact in binary.
Frame part_frame() {
    // Takes (x, y, z) to (-y - 100, x, z + 5), for example (100, 50, 0) to (-150, 100, 5).
    Frame f;
    f.name = "part";
    Eigen::Matrix3d R;
    R << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    f.from_measuring.linear() = R;
    f.from_measuring.translation() = V(-100, 0, 5);
    return f;
}

using Groups = std::vector<std::pair<int, std::string>>;

Groups groups_of(const std::string &text) {
    // std::stoi skips the blanks before a code and throws on a line that is not a number, so a
    // stray line end that puts text where a code belongs fails the test.
    std::istringstream in(text);
    Groups g;
    std::string code, value;
    while (std::getline(in, code) && std::getline(in, value)) g.emplace_back(std::stoi(code), value);
    return g;
}

struct Entity {
    std::string type, layer;
    std::map<int, double> num;
    std::string text;
};

std::vector<Entity> entities_of(const Groups &g) {
    std::vector<Entity> out;
    // Set once and not cleared, so the reading relies on ENTITIES being the last section with
    // content.
    bool in_entities = false;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (g[i].first == 2 && g[i].second == "ENTITIES") in_entities = true;
        if (!in_entities || g[i].first != 0 || g[i].second == "ENDSEC" || g[i].second == "EOF") continue;
        Entity e{g[i].second, {}, {}, {}};
        // Runs to the next code 0, where another entity or the end of the section starts. Text
        // that is not a number becomes 0 in num.
        for (std::size_t k = i + 1; k < g.size() && g[k].first != 0; ++k) {
            if (g[k].first == 8) e.layer = g[k].second;
            else if (g[k].first == 1) e.text = g[k].second;
            else e.num[g[k].first] = std::strtod(g[k].second.c_str(), nullptr);
        }
        out.push_back(e);
    }
    return out;
}

// A CIRCLE's centre and normal in world coordinates, by DXF's arbitrary
// axis algorithm as CAD programs apply it.
void circle_in_world(const Entity &e, V &centre, V &normal) {
    normal = V(e.num.count(210) ? e.num.at(210) : 0, e.num.count(220) ? e.num.at(220) : 0,
               e.num.count(230) ? e.num.at(230) : 1)
                 .normalized();
    // Near z the product of Z and the normal would almost vanish, so Y is used when both x and y
    // are under 1/64 = 0.015625. For the normal (0, 0, 1) this gives ax = (1, 0, 0) and ay = (0,
    // 1, 0), the world axes.
    const V ax = (std::abs(normal.x()) < 1.0 / 64 && std::abs(normal.y()) < 1.0 / 64 ? V::UnitY() : V::UnitZ())
                     .cross(normal)
                     .normalized();
    const V ay = normal.cross(ax).normalized();
    centre = e.num.at(10) * ax + e.num.at(20) * ay + e.num.at(30) * normal;
}

} // namespace

TEST(FeatureExport, CsvAndDxfMatchTheirGoldenFilesInEveryLocale) {
    // German writes 10,005 for 10.005, which would split a CSV cell and spoil a DXF number. A null
    // return means the locale could not be set and the current one stays.
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(features_to_csv(sample(), part_frame()), golden("features.csv"));
    EXPECT_EQ(features_to_dxf(sample(), part_frame()), golden("features.dxf"));
    // Later tests read numbers with strtod and sscanf, which would stop at the decimal point under
    // the German locale.
    std::setlocale(LC_ALL, "C");
    if (!comma) std::printf("(no de_DE.UTF-8 locale here; checked in the C locale only)\n");
}

TEST(FeatureExport, CirclesLieInTheirOwnPlanesWhereverTheyFace) {
    // Normals along z, tilted, within 1/64 of z (the algorithm's other
    // branch), and along x and y.
    const V normals[] = {{0, 0, 1}, {0, 0.6, 0.8}, {0.01, 0.005, 1}, {1, 0, 0}, {0, 1, 0}, {0.3, -0.5, 0.81}};
    std::vector<NamedFeature> fs;
    for (const V &n : normals) fs.push_back({"C", make(Kind::Circle, {10, -20, 30}, n, 4), std::nullopt, "", {}});
    const auto circles = entities_of(groups_of(features_to_dxf(fs, Frame{})));
    std::size_t i = 0;
    for (const Entity &e : circles) {
        if (e.type != "CIRCLE") continue;
        ASSERT_LT(i, std::size(normals));
        V c, n;
        circle_in_world(e, c, n);
        EXPECT_NEAR((c - V(10, -20, 30)).norm(), 0, 2e-6) << "normal " << normals[i].transpose();
        // The sign is free because a flipped normal describes the same plane.
        EXPECT_NEAR(std::abs(n.dot(normals[i].normalized())), 1, 1e-9);
        EXPECT_EQ(e.num.at(40), 4);
        EXPECT_EQ(e.layer, "KORDAVEX_FEATURE_CIRCLE");
        ++i;
    }
    // Without this count the loop would also pass on a file with no circles.
    EXPECT_EQ(i, std::size(normals));
    // Worked by hand for the normal (0, 0.6, 0.8): OCS x = (-1, 0, 0),
    // y = (0, -0.8, 0.6), so the centre (10, 20, 30) is (-10, 2, 36).
    const auto tilted = entities_of(groups_of(features_to_dxf({sample()[1]}, Frame{})));
    ASSERT_EQ(tilted.front().type, "CIRCLE");
    EXPECT_NEAR(tilted.front().num.at(10), -10, 1e-6);
    EXPECT_NEAR(tilted.front().num.at(20), 2, 1e-6);
    EXPECT_NEAR(tilted.front().num.at(30), 36, 1e-6);
}

TEST(FeatureExport, ExtentsFollowThePointsInThePartFrame) {
    const Frame part = part_frame();
    const auto fs = sample();
    const auto es = entities_of(groups_of(features_to_dxf(fs, part)));
    std::map<std::string, std::vector<Entity>> by_layer;
    // Entities keep their file order within a layer, which the checks on first and last entries
    // rely on. Asking for a layer that is not there gives an empty list, so sizes are asserted
    // before indexing.
    for (const auto &e : es) by_layer[e.layer].push_back(e);
    const auto at = [](const Entity &e, int code) { return V(e.num.at(code), e.num.at(code + 10), e.num.at(code + 20)); };

    // The line runs over its points' extent, -5 to 45 along x (measuring).
    ASSERT_EQ(by_layer["KORDAVEX_FEATURE_LINE"].size(), 1u); // AXIS has no points: left out
    const Entity &line = by_layer["KORDAVEX_FEATURE_LINE"][0];
    // The first point has y 0.01, but the end is expected at y 0, on the fitted line and not at
    // the point. In the part frame that end is (-100, -5, 5).
    EXPECT_NEAR((at(line, 10) - part.point(V(-5, 0, 0))).norm(), 0, 1e-6);
    EXPECT_NEAR((at(line, 11) - part.point(V(45, 0, 0))).norm(), 0, 1e-6);

    // The plane's outline: a closed 3D polyline through the plate's corners.
    const auto &plane = by_layer["KORDAVEX_FEATURE_PLANE"];
    ASSERT_EQ(plane.size(), 6u); // POLYLINE, four VERTEX, SEQEND
    EXPECT_EQ(plane[0].type, "POLYLINE");
    // 9 = 1 (closed) + 8 (3D polyline).
    EXPECT_EQ(plane[0].num.at(70), 9);
    std::vector<V> corners;
    for (const auto &v : plane)
        if (v.type == "VERTEX") corners.push_back(part.inverse().point(at(v, 10)));
    EXPECT_EQ(plane.back().type, "SEQEND");
    for (const V &want : {V(0, 0, 0), V(100, 0, 0), V(100, 50, 0), V(0, 50, 0)}) {
        // Takes the nearest corner for each wanted one, so the outline may start anywhere and run
        // either way round. With no corners best stays infinite and the check fails.
        double best = INFINITY;
        for (const V &c : corners) best = std::min(best, (c - want).norm());
        EXPECT_LT(best, 1e-6) << want.transpose();
    }

    // Cylinder: end circles at z -20 and 0 of radius 5, four lines between.
    // Cone: radius 3 at z 0 widening to 5 at z 2.
    for (const char *layer : {"KORDAVEX_FEATURE_CYLINDER", "KORDAVEX_FEATURE_CONE"}) {
        const bool cone = std::string(layer).find("CONE") != std::string::npos;
        std::vector<double> radii, heights;
        int lines = 0;
        for (const auto &e : by_layer[layer]) {
            if (e.type == "LINE") {
                ++lines;
                const V a = part.inverse().point(at(e, 10)), b = part.inverse().point(at(e, 11));
                // The distance from the axis is taken in x and y alone, which works because both
                // axes run along z. Each line is expected to start at the lower end.
                EXPECT_NEAR(std::hypot(a.x() - (cone ? 0 : 100), a.y() - (cone ? 0 : 50)), cone ? 3 : 5, 1e-6);
                EXPECT_NEAR(std::hypot(b.x() - (cone ? 0 : 100), b.y() - (cone ? 0 : 50)), 5, 1e-6);
                continue;
            }
            ASSERT_EQ(e.type, "CIRCLE");
            V c, n;
            circle_in_world(e, c, n);
            radii.push_back(e.num.at(40));
            heights.push_back(part.inverse().point(c).z());
        }
        EXPECT_EQ(lines, 4) << layer;
        ASSERT_EQ(radii.size(), 2u) << layer;
        EXPECT_NEAR(radii[0], cone ? 3 : 5, 1e-6);
        EXPECT_NEAR(radii[1], 5, 1e-6);
        EXPECT_NEAR(heights[0], cone ? 0 : -20, 1e-6);
        EXPECT_NEAR(heights[1], cone ? 2 : 0, 1e-6);
    }
    // A cone whose points reach past its apex ends there: no circle of
    // negative radius, its lines from the apex.
    Feature sharp = make(Kind::Cone, {0, 0, 0}, {0, 0, 1}, 1);
    sharp.half_angle = std::numbers::pi / 4;
    const auto tip = entities_of(groups_of(features_to_dxf({{"TIP", sharp, std::nullopt, "", {{0, 0, -3}, {3, 0, 2}}}}, Frame{})));
    int circles = 0;
    for (const auto &e : tip) {
        if (e.type == "CIRCLE") {
            ++circles;
            EXPECT_NEAR(e.num.at(40), 3, 1e-6);
        }
        if (e.type == "LINE") {
            EXPECT_NEAR((at(e, 10) - V(0, 0, -1)).norm(), 0, 1e-6);
        }
    }
    EXPECT_EQ(circles, 1);

    EXPECT_EQ(by_layer["KORDAVEX_FEATURE_SPHERE"].size(), 3u);
    EXPECT_EQ(by_layer["KORDAVEX_FEATURE_POINT"].size(), 1u);
    // Every drawn feature is named where it is.
    EXPECT_EQ(by_layer["KORDAVEX_FEATURE_NAMES"].size(), fs.size() - 1);
}

TEST(FeatureExport, UserTextCannotBreakTheFiles) {
    auto fs = sample();
    fs.resize(1);
    // The string is split after \x98 because a hex escape would take the digits 10 into itself.
    // The bytes are the UTF-8 of U+00D8, and the two lines that follow would read as a DXF end of
    // file if copied unchanged.
    fs[0].name = "Bohrung \xc3\x98" "10\n  0\nEOF";
    Frame frame = part_frame();
    frame.name = "part\r\nx,y";
    const std::string dxf = features_to_dxf(fs, frame);
    const Groups g = groups_of(dxf);
    // Still pairs of code and value to one EOF at the end.
    EXPECT_EQ(std::count(g.begin(), g.end(), std::pair<int, std::string>{0, "EOF"}), 1);
    EXPECT_EQ(g.back(), (std::pair<int, std::string>{0, "EOF"}));
    // Carriage return and line feed each become a blank, hence two before x. Code 999 is a DXF
    // comment.
    EXPECT_EQ(g.front(), (std::pair<int, std::string>{999, "kordavex features, millimetres, frame: part  x,y"}));
    bool named = false;
    // The escape \U+00D8 has four hex digits, so the 10 after it stays text. The line end turns
    // into one blank, which with the two already there makes three before 0.
    for (const auto &e : entities_of(g)) named |= e.type == "TEXT" && e.text == "Bohrung \\U+00D810   0 EOF";
    EXPECT_TRUE(named);

    const std::string csv = features_to_csv(fs, frame);
    std::istringstream in(csv);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, "# frame: part  x,y");
    EXPECT_EQ(second, kFeatureCsvColumns);
    // The name is one quoted cell, its line ends inside the quotes.
    EXPECT_NE(csv.find("\n\"Bohrung \xc3\x98" "10\n  0\nEOF\",circle,"), std::string::npos) << csv;
}

TEST(FeatureExport, PointsInThePartFrameAreMovedAndTheFrameNamed) {
    PointSet set;
    set.add({{1, "1000.007176 577.336198 800.011776"}, {2, "illegal"}, {3, "-12.5 0 3.25"}});
    const std::vector<int> all{0, 1, 2};
    const Frame part = part_frame();
    // Two points for three entries: "illegal" has no coordinates and must be left out of the CSV,
    // PLY and DXF alike.
    const std::vector<V> want = {part.point(V(1000.007176, 577.336198, 800.011776)), part.point(V(-12.5, 0, 3.25))};

    std::istringstream csv(to_csv(set, all, part));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "# frame: part");
    std::getline(csv, line);
    EXPECT_EQ(line, "number,x_mm,y_mm,z_mm,u95_mm");
    for (const V &w : want) {
        std::getline(csv, line);
        double x, y, z;
        long n;
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%lf,%lf,%lf,", &n, &x, &y, &z), 4) << line;
        EXPECT_NEAR((V(x, y, z) - w).norm(), 0, 1e-6) << line;
    }

    const std::string ply = to_ply(set, all, part);
    EXPECT_NE(ply.find("\ncomment frame: part\nelement vertex 2\n"), std::string::npos) << ply;
    EXPECT_NE(ply.find("-677.336198 1000.007176 805.011776 1\n"), std::string::npos) << ply;

    const Groups g = groups_of(to_dxf(set, all, part));
    EXPECT_EQ(g.front(), (std::pair<int, std::string>{999, "kordavex points, millimetres, frame: part"}));
    std::vector<V> got;
    for (const auto &e : entities_of(g))
        if (e.type == "POINT") got.emplace_back(e.num.at(10), e.num.at(20), e.num.at(30));
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR((got[i] - want[i]).norm(), 0, 1e-6);

    // The measuring frame's exports are the ones they always were.
    EXPECT_EQ(to_dxf(set, all, Frame{}).substr(to_dxf(set, all, Frame{}).find("  0\nSECTION")), to_dxf(set, all));
}

TEST(FeatureExport, VerdictsNeverPassWhatCannotBeDecided) {
    const auto fs = sample();
    // The index is a place in sample(). The reason must match word for word and is empty for a
    // plain pass or fail.
    const struct {
        std::size_t index;
        const char *characteristic;
        const char *verdict;
        const char *why;
    } cases[] = {
        {0, "diameter", "pass", ""},
        {1, "diameter", "cannot decide", "the uncertainty is not known"},
        {2, "form, Gaussian range", "fail", ""},
        {3, "form, minimum zone", "cannot decide", "the 95% interval reaches over a limit"},
        {6, "diameter", "cannot decide", "the uncertainty is not known"},
        // A tolerance on what the feature does not have is never a verdict.
        {8, "", "nothing to judge", "a line has no size"},
    };
    for (const auto &c : cases) {
        const Judged j = judge(fs[c.index]);
        EXPECT_TRUE(j.toleranced);
        EXPECT_EQ(j.characteristic, c.characteristic) << fs[c.index].name;
        EXPECT_STREQ(kdx::features::verdict_text(j), c.verdict) << fs[c.index].name;
        EXPECT_EQ(j.judgement.why, c.why) << fs[c.index].name;
    }
    EXPECT_NEAR(judge(fs[0]).value, 10.005, 1e-12);
    // The diameter is twice the radius, so its uncertainty doubles too: 2 x 0.001 before the
    // factor kK95.
    EXPECT_NEAR(judge(fs[0]).u95, 2 * kdx::features::kK95 * 0.001, 1e-12);
    EXPECT_FALSE(judge(fs[4]).toleranced);
}
