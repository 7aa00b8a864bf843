// The features sidecar's codec: what the user defined comes back as it was,
// and what is not a whole sidecar is refused with a reason.
#include <gtest/gtest.h>

#include "sidecar.h"

using namespace kdx::features;

namespace {

FeatureDef fitted(const std::string &name, Kind k, const std::string &points, ToleranceSpec tol = {}) {
    FeatureDef d;
    d.name = name;
    d.kind = k;
    std::string why;
    EXPECT_TRUE(parse_ranges(points, d.points, why)) << why;
    d.tol = tol;
    return d;
}

} // namespace

TEST(Sidecar, EncodesAndDecodesEverythingTheUserDefined) {
    sidecar::Data d;
    d.features.push_back(fitted("Top", Kind::Plane, "1-16", {std::nullopt, 0.02, 0.02}));
    d.features.push_back(fitted("Hole “A”", Kind::Circle, "17-28,40", {16.0, 0.05, 0.1}));
    FeatureDef mid;
    mid.name = "Mid";
    mid.kind = Kind::Point;
    mid.construct = Construct::Midpoint;
    mid.from_a = "Hole “A”";
    mid.from_b = "B";
    d.features.push_back(mid);
    d.alignment.method = AlignmentDef::Method::BestFit;
    d.alignment.nominals_file = "/tmp/n.csv";
    d.alignment.nominals = {{"Hole “A”", Vec3(0.1, -2.5e-7, 1e6)}, {"37", Vec3(-60, -110, 0)}};
    d.part_frame = true;
    sidecar::Data back;
    std::string why;
    ASSERT_TRUE(sidecar::decode(sidecar::encode(d), back, why)) << why;
    EXPECT_EQ(back, d);
    d.alignment = {};
    d.alignment.method = AlignmentDef::Method::ThreeTwoOne;
    d.alignment.primary = "Top";
    d.alignment.secondary = "Line";
    d.alignment.secondary_to = "B";
    d.alignment.origin = "Hole “A”";
    d.alignment.flip_z = true;
    ASSERT_TRUE(sidecar::decode(sidecar::encode(d), back, why)) << why;
    EXPECT_EQ(back, d);
}

TEST(Sidecar, ReadsWhatEarlierVersionsWrote) {
    // As the window wrote it before the codec moved below it.
    const std::string earlier = R"({
    "alignment": {
        "method": "3-2-1", "primary": "Plane 1", "secondary": "Line 1", "origin": "Hole A",
        "flip_x": false, "flip_z": false
    },
    "features": [
        {"kind": "plane", "name": "Plane 1", "points": "1-16"},
        {"kind": "circle", "minus": 0.05, "name": "Hole A", "nominal": 16, "plus": 0.1, "points": "17-28"},
        {"construct": "plane-plane", "from": ["Plane 1", "Plane 2"], "kind": "line", "name": "Edge"}
    ],
    "format": "kordavex-view features",
    "frame": "part",
    "version": 1
}
)";
    sidecar::Data d;
    std::string why;
    ASSERT_TRUE(sidecar::decode(earlier, d, why)) << why;
    ASSERT_EQ(d.features.size(), 3u);
    EXPECT_EQ(format_ranges(d.features[1].points), "17-28");
    EXPECT_EQ(d.features[1].tol, (ToleranceSpec{16.0, 0.05, 0.1}));
    EXPECT_EQ(d.features[2].construct, Construct::PlanePlane);
    EXPECT_EQ(d.alignment.method, AlignmentDef::Method::ThreeTwoOne);
    EXPECT_TRUE(d.part_frame);
}

TEST(Sidecar, RefusesWhatIsNotAWholeSidecar) {
    const std::string head = R"({"format": "kordavex-view features", "version": 1, "features": )";
    const struct {
        std::string json;
        const char *says;
    } refused[] = {
        {head + "[", "damaged"},
        {"[1]", "damaged"},
        {"", "damaged"},
        {R"({"format": "something else", "version": 1, "features": []})", "no kordavex-view"},
        {R"({"format": "kordavex-view features", "features": []})", "no format version"},
        {R"({"format": "kordavex-view features", "version": 1.5, "features": []})", "no format version"},
        {R"({"format": "kordavex-view features", "version": 2, "features": []})", "later version"},
        {R"({"format": "kordavex-view features", "version": 1e27, "features": []})", "later version"},
        {head + R"([{"name": "a", "kind": "torus", "points": "1-3"}]})", "torus"},
        {head + R"([{"name": "a", "kind": "line", "points": "1-3", "plus": 1}]})", "both"},
        {head + R"([{"name": "a", "kind": "line", "points": "1-3", "minus": 0, "plus": 0}]})", "no width"},
        {head + R"([{"name": "a", "kind": "line", "points": "three"}]})", "no line numbers"},
        {head + R"([{"name": "a", "kind": "point", "points": "1"}]})", "no line numbers"},
        {head + R"([{"name": "a", "kind": "line", "construct": "weld", "from": ["b", "c"]}]})", "no construction"},
        {head + R"([{"name": "a", "kind": "line", "construct": "midpoint", "from": ["b"]}]})", "two names"},
        {head + R"([{"name": "a", "kind": "line", "points": "1-3"}, {"name": "a", "kind": "line", "points": "4-6"}]})",
         "two features"},
        {head + R"([], "alignment": {"method": "best-fit", "nominals": [{"name": "a", "x": 1, "y": 2}]}})", "“z”"},
        {head + R"([], "frame": "sideways"})", "neither part nor measuring"},
        {std::string(100000, '[') + std::string(100000, ']'), "deeper"},
        {R"({"format": 4444444444444e5555555, "version": 1, "features": []})", "damaged"},
    };
    for (const auto &r : refused) {
        sidecar::Data back;
        std::string why;
        EXPECT_FALSE(sidecar::decode(r.json, back, why)) << r.json.substr(0, 200);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
}
