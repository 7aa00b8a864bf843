// The features sidecar's codec: what the user defined comes back as it was,
// and what is not a whole sidecar is refused with a reason.
#include <gtest/gtest.h>

#include "kdxtest/scratch.h"
#include "sidecar.h"

using namespace kdx::features;

namespace {

// Passes the points text through parse_ranges as the program would. A bad literal records a
// failure with its reason, but EXPECT_TRUE does not stop the test, so the feature is still
// returned with whatever points came out.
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

// Encodes, decodes and compares whole Data values, twice, because one Data holds a single
// alignment method at a time. The comparison only proves a field that is set here: one left at its
// default would compare equal even if the codec dropped it, so give a new field a value of its
// own.
TEST(Sidecar, EncodesAndDecodesEverythingTheUserDefined) {
    sidecar::Data d;
    d.features.push_back(fitted("Top", Kind::Plane, "1-16", {std::nullopt, 0.02, 0.02}));
    // Minus and plus differ so that swapping them would show, the name holds characters outside
    // ASCII, and the ranges have a gap. The feature above has no nominal, which must come back as
    // nullopt and not as 0.
    d.features.push_back(fitted("Hole “A”", Kind::Circle, "17-28,40", {16.0, 0.05, 0.1}));
    FeatureDef mid;
    mid.name = "Mid";
    mid.kind = Kind::Point;
    mid.construct = Construct::Midpoint;
    mid.from_a = "Hole “A”";
    // No feature here is called "B", and decoding must still succeed: a reference to a missing
    // feature is not a reason to refuse the file.
    mid.from_b = "B";
    d.features.push_back(mid);
    d.alignment.method = AlignmentDef::Method::BestFit;
    d.alignment.nominals_file = "/tmp/n.csv";
    // These values need enough digits to come back equal: 0.1 has no exact binary form, and
    // -2.5e-7 and 1e6 differ widely in size. The name "37" must stay text although it reads as a
    // number.
    d.alignment.nominals = {{"Hole “A”", Vec3(0.1, -2.5e-7, 1e6)}, {"37", Vec3(-60, -110, 0)}};
    d.part_frame = true;
    sidecar::Data back;
    std::string why;
    ASSERT_TRUE(sidecar::decode(sidecar::encode(d), back, why)) << why;
    EXPECT_EQ(back, d);
    // Clears the best-fit nominals before the second round. `back` is deliberately not cleared: it
    // still holds the first result, so decode must replace old contents or the comparison fails.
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

// The text is fixed, not made by encode, so a change made to encode and decode together, which a
// round trip cannot notice, fails here. Keep the literal as it is when the format grows.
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
    // The order is nominal, minus, plus. The file's integer 16 must read as 16.0.
    EXPECT_EQ(d.features[1].tol, (ToleranceSpec{16.0, 0.05, 0.1}));
    EXPECT_EQ(d.features[2].construct, Construct::PlanePlane);
    EXPECT_EQ(d.alignment.method, AlignmentDef::Method::ThreeTwoOne);
    EXPECT_TRUE(d.part_frame);
}

TEST(Sidecar, RefusesWhatIsNotAWholeSidecar) {
    // Stops right after the "features" key, so each entry using it supplies the array and the
    // closing brace.
    const std::string head = R"({"format": "kordavex-view features", "version": 1, "features": )";
    // Each entry pairs a text with a fragment its reason must contain, so the wording around the
    // fragment may change. Version 1e27 exceeds any 64-bit integer, so it has to be compared
    // before any cast to one; 4444444444444e5555555 exceeds a double; the run of 100000 brackets
    // has to stop at a depth limit, not exhaust the stack.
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
        // Cut to 200 characters because the nested-brackets entry alone is 200000 long.
        EXPECT_FALSE(sidecar::decode(r.json, back, why)) << r.json.substr(0, 200);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
}

// The steps share one file and each relies on what the last one left there, so their order
// matters.
TEST(Sidecar, KeepsTheModelBesideTheFeatures) {
    kdx::test::Scratch dir;
    const std::string path = dir.file("points.txt.kdxf.json");
    sidecar::ModelRef m;
    m.path = "/parts/bracket.step";
    m.sha256 = std::string(64, 'a');
    m.method = "best-fit";
    // A quarter turn about z, with determinant 1, so it passes the check that refuses a matrix
    // that is no rotation. It is not symmetric, so a transposed matrix would not compare equal.
    m.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    m.translation = {10.5, -2, 0.25};
    m.tolerance = 0.1;
    m.tip_radius = 1.5;
    std::string why;
    ASSERT_TRUE(sidecar::save_model(path, m, why)) << why;

    // The features part of the program saves without the model: it stays.
    sidecar::Data d;
    d.features.push_back(fitted("Top", Kind::Plane, "1-16"));
    ASSERT_TRUE(sidecar::save(path, d, false, why)) << why;
    sidecar::Data back;
    ASSERT_EQ(sidecar::load(path, back, why), sidecar::Load::Read) << why;
    // Has to stop the test when the model is absent, since the next line dereferences the
    // optional.
    ASSERT_TRUE(back.model);
    EXPECT_EQ(*back.model, m);
    EXPECT_EQ(back.features.size(), 1u);

    // Another model replaces it; none removes it; the features stay.
    m.sha256 = std::string(64, 'b');
    ASSERT_TRUE(sidecar::save_model(path, m, why)) << why;
    ASSERT_EQ(sidecar::load(path, back, why), sidecar::Load::Read) << why;
    EXPECT_EQ(back.model->sha256, m.sha256);
    ASSERT_TRUE(sidecar::save_model(path, std::nullopt, why)) << why;
    ASSERT_EQ(sidecar::load(path, back, why), sidecar::Load::Read) << why;
    // `back` still held a model from the load before, so load must clear it when the file has
    // none.
    EXPECT_FALSE(back.model);
    EXPECT_EQ(back.features.size(), 1u);

    // A file it cannot read is not written over.
    kdx::test::write_text(path, "{");
    // Saving a model means carrying the features over, so the file must be read first; an unclosed
    // brace makes that reading fail, and the text must stay as it was.
    EXPECT_FALSE(sidecar::save_model(path, m, why));
    EXPECT_EQ(kdx::test::read_text(path), "{");

    // Ends after the "model" key, so an entry supplies the model object and then the outer closing
    // brace.
    const std::string head = R"({"format": "kordavex-view features", "version": 1, "features": [], "model": )";
    const struct {
        std::string json;
        const char *says;
    } refused[] = {
        {head + R"({"sha256": "ab", "rotation": [1,0,0,0,1,0,0,0,1], "translation": [0,0,0]}})", "“path”"},
        {head + R"({"path": "p", "sha256": "ab", "rotation": [2,0,0,0,1,0,0,0,1], "translation": [0,0,0]}})",
         "no rotation"},
        {head + R"({"path": "p", "sha256": "ab", "rotation": [1,0,0,0,1,0,0,0,1], "translation": [0,0]}})", "3 numbers"},
        {head + R"({"path": "p", "sha256": "ab", "rotation": [1,0,0,0,1,0,0,0,1], "translation": [0,0,0], )"
                R"("tolerance": -1}})",
         "negative"},
    };
    for (const auto &r : refused) {
        // A fresh string for each entry, so that a reason left by an earlier one cannot satisfy
        // the search.
        std::string w;
        EXPECT_FALSE(sidecar::decode(r.json, back, w)) << r.json;
        EXPECT_NE(w.find(r.says), std::string::npos) << w;
    }
}
