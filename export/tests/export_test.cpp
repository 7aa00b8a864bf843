// Exports against golden files, and read back as a point-cloud and a CAD
// program would read them.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "exporters.h"
#include "kdxtest/scratch.h"

using namespace kdx::exports;
using namespace kdx::features;
using namespace kdx::points;
using kdx::test::read_text;

namespace {

PointSet sample() {
    PointSet set;
    set.add({{1, "1000.007176 577.336198 800.011776\r"},
             {2, "illegal\r"},
             {3, "-12.500000 0.000000 3.250000\r"},
             {4, "1500.007221 177.323565 300.023443\r"}});
    return set;
}

// The indices count entries from 0, so they are one less than the line numbers in sample(). Gaps
// are included, which leaves it to the exporters to drop them.
std::vector<int> all(const PointSet &set) {
    std::vector<int> v;
    for (std::size_t i = 0; i < set.entries().size(); ++i) v.push_back(static_cast<int>(i));
    return v;
}

std::string golden(const std::string &name) { return read_text(std::string(KDX_EXPORT_TEST_DATA) + "/" + name); }

struct Pt {
    double x, y, z;
};

// PLY ASCII: header up to end_header, then one vertex a line.
std::vector<Pt> parse_ply(const std::string &text, std::vector<long> &numbers) {
    std::istringstream in(text);
    // Numbers are read with a point as decimal sign, whatever the global C++ locale is.
    in.imbue(std::locale::classic());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ply");
    std::getline(in, line);
    EXPECT_EQ(line, "format ascii 1.0");
    // With no element line the count stays -1 and no vertex is read; the vertices then turn up as
    // leftover text and fail the last check.
    long count = -1;
    std::vector<std::string> props;
    while (std::getline(in, line) && line != "end_header") {
        std::istringstream l(line);
        std::string w;
        l >> w;
        if (w == "element") {
            std::string name;
            l >> name >> count;
            EXPECT_EQ(name, "vertex");
        } else if (w == "property") {
            std::string type, name;
            l >> type >> name;
            props.push_back(type + " " + name);
        } else {
            EXPECT_EQ(w, "comment");
        }
    }
    // The order matters as well as the names, because the loop below reads x, y, z and number by
    // position.
    EXPECT_EQ(props, (std::vector<std::string>{"double x", "double y", "double z", "int number"}));
    std::vector<Pt> pts;
    for (long i = 0; i < count; ++i) {
        Pt p{};
        long n = 0;
        in >> p.x >> p.y >> p.z >> n;
        // good() is also false once the end of the text was touched, so the last vertex must be
        // followed by something, such as its newline.
        EXPECT_TRUE(in.good());
        pts.push_back(p);
        numbers.push_back(n);
    }
    std::string rest;
    in >> rest;
    EXPECT_TRUE(rest.empty()) << "after the vertices: " << rest;
    return pts;
}

struct Label {
    Pt at;
    std::string text;
};

// DXF: pairs of lines, group code then value; POINT entities in ENTITIES,
// and the TEXT entities that number them.
std::vector<Pt> parse_dxf(const std::string &text, std::vector<std::string> &layers, std::vector<Label> &labels) {
    std::istringstream in(text);
    // Codes and values are told apart only by alternating lines. One line too many or too few
    // shifts the pairs, and stoi then throws as soon as it meets text where a code should be.
    std::vector<std::pair<int, std::string>> groups;
    std::string code, value;
    while (std::getline(in, code) && std::getline(in, value)) groups.emplace_back(std::stoi(code), value);
    EXPECT_FALSE(groups.empty());
    EXPECT_EQ(groups.back(), (std::pair<int, std::string>{0, "EOF"}));
    std::vector<Pt> pts;
    std::string section, version;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto &[c, v] = groups[i];
        // The section's name is the value of the pair after 0/SECTION. It stays in force until the
        // next SECTION, and at() throws if the file breaks off here.
        if (c == 0 && v == "SECTION") section = groups.at(i + 1).second;
        if (c == 9 && v == "$ACADVER") version = groups.at(i + 1).second;
        // Only code 0 marks a layer entry; the table that holds them also carries the value LAYER,
        // but under code 2. The layer's name is expected in the very next pair.
        if (section == "TABLES" && c == 0 && v == "LAYER") layers.push_back(groups.at(i + 1).second);
        if (section == "ENTITIES" && c == 0 && v == "POINT") {
            // NaN compares equal or near to nothing, so a coordinate missing from the file fails
            // the caller's comparison instead of passing as 0.
            Pt p{NAN, NAN, NAN};
            std::string layer;
            // An entity runs up to the next pair with code 0. Code 8 is its layer, and 10, 20 and
            // 30 are x, y and z.
            for (std::size_t k = i + 1; k < groups.size() && groups[k].first != 0; ++k) {
                // Every value is converted, though the result is used for coordinates only. strtod
                // follows the C locale, so this parser must run under one that has a decimal
                // point.
                const double d = std::strtod(groups[k].second.c_str(), nullptr);
                if (groups[k].first == 8) layer = groups[k].second;
                if (groups[k].first == 10) p.x = d;
                if (groups[k].first == 20) p.y = d;
                if (groups[k].first == 30) p.z = d;
            }
            EXPECT_EQ(layer, kDxfLayer);
            pts.push_back(p);
        }
        if (section == "ENTITIES" && c == 0 && v == "TEXT") {
            Label l{{NAN, NAN, NAN}, {}};
            std::string layer;
            // The height starts at 0 so that a TEXT without code 40 fails the check below.
            double height = 0;
            for (std::size_t k = i + 1; k < groups.size() && groups[k].first != 0; ++k) {
                const double d = std::strtod(groups[k].second.c_str(), nullptr);
                if (groups[k].first == 8) layer = groups[k].second;
                if (groups[k].first == 1) l.text = groups[k].second;
                if (groups[k].first == 10) l.at.x = d;
                if (groups[k].first == 20) l.at.y = d;
                if (groups[k].first == 30) l.at.z = d;
                if (groups[k].first == 40) height = d;
            }
            EXPECT_EQ(layer, kDxfNumberLayer);
            EXPECT_GT(height, 0);
            labels.push_back(l);
        }
    }
    EXPECT_EQ(version, "AC1009"); // R12
    return pts;
}

} // namespace

// One call tries the comma locale; if it is not installed, setlocale returns null and changes
// nothing, and the comparison still runs in the current locale. The checks are EXPECTs, which
// carry on after a failure, so the reset to "C" is reached and later tests do not inherit the
// comma.
TEST(Export, AllFormatsMatchTheirGoldenFilesInEveryLocale) {
    const PointSet set = sample();
    // A comma locale must not change a byte (skipped where none is installed).
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(to_csv(set, all(set)), golden("export.csv"));
    EXPECT_EQ(to_ply(set, all(set)), golden("export.ply"));
    EXPECT_EQ(to_dxf(set, all(set)), golden("export.dxf"));
    std::setlocale(LC_ALL, "C");
    if (!comma) std::printf("(no de_DE.UTF-8 locale here; checked in the C locale only)\n");
}

TEST(Export, PlyAndDxfReadBackToThePointsOfTheSelection) {
    const PointSet set = sample();
    const std::vector<int> selection{3, 1, 0}; // a gap in the selection is left out
    std::vector<long> numbers;
    const auto ply = parse_ply(to_ply(set, selection), numbers);
    std::vector<std::string> layers;
    std::vector<Label> labels;
    const auto dxf = parse_dxf(to_dxf(set, selection), layers, labels);
    EXPECT_EQ(layers, (std::vector<std::string>{kDxfLayer, kDxfNumberLayer}));
    // Each point carries its line number, so points stay told apart after a gap.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].text, "4");
    EXPECT_EQ(labels[1].text, "1");
    EXPECT_EQ(numbers, (std::vector<long>{4, 1}));
    ASSERT_EQ(ply.size(), 2u);
    ASSERT_EQ(dxf.size(), 2u);
    const Vec3 want[2] = {set.entries()[3].p, set.entries()[0].p};
    for (int i = 0; i < 2; ++i) {
        // 5e-7 is half a unit of the sixth decimal, the most that rounding to six decimals may
        // move a coordinate.
        EXPECT_NEAR(ply[i].x, want[i].x(), 5e-7);
        EXPECT_NEAR(ply[i].y, want[i].y(), 5e-7);
        EXPECT_NEAR(ply[i].z, want[i].z(), 5e-7);
        EXPECT_NEAR(dxf[i].x, want[i].x(), 5e-7);
        EXPECT_NEAR(dxf[i].y, want[i].y(), 5e-7);
        EXPECT_NEAR(dxf[i].z, want[i].z(), 5e-7);
        // Exact equality holds because a label's coordinates and its point's go through the same
        // conversion, so equal text gives equal doubles.
        EXPECT_EQ(labels[i].at.x, dxf[i].x);
        EXPECT_EQ(labels[i].at.y, dxf[i].y);
        EXPECT_EQ(labels[i].at.z, dxf[i].z);
    }
    // An empty selection still gives the header line.
    EXPECT_EQ(to_csv(set, {}), "number,x_mm,y_mm,z_mm,u95_mm\n");
}

TEST(Export, WritesWholeFilesOrNothing) {
    kdx::test::Scratch s;
    const std::string target = s.file("out.csv");
    // write_file returns an empty string on success and a message otherwise.
    EXPECT_EQ(write_file(target, "a\n"), "");
    EXPECT_EQ(read_text(target), "a\n");
    EXPECT_EQ(write_file(target, "b\n"), ""); // replaces
    EXPECT_EQ(read_text(target), "b\n");
    // A missing folder is an error; it is not created.
    EXPECT_NE(write_file(s.file("no/such/folder/out.csv"), "x"), "");
    // Nothing left behind beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.path()), {}), 1);

    // Links planted where the temporary would go are neither followed nor a stop.
    const std::string victim = s.file("victim");
    kdx::test::write_text(victim, "keep");
    // Twenty serials in a row are taken, so the test need not know which one the next write would
    // use. The name pattern must match write_file's own: if the two drift apart, the links are in
    // nobody's way and the checks below prove nothing.
    for (int serial = 0; serial < 20; ++serial)
        std::filesystem::create_symlink(victim, target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial));
    EXPECT_EQ(write_file(target, "c\n"), "");
    EXPECT_EQ(read_text(target), "c\n");
    // Had a link been followed, the new content would have landed in this file.
    EXPECT_EQ(read_text(victim), "keep");
}

TEST(Export, AFailedExportNamesTheChosenFileNotATemporary) {
    kdx::test::Scratch s;
    // The folder "gone" is never made, so the write fails. The message must carry the path the
    // user chose and the system's reason, since a temporary's name would mean nothing to them.
    const std::string chosen = s.file("gone/all.csv");
    const std::string err = write_file(chosen, "x");
    EXPECT_NE(err.find(chosen), std::string::npos) << err;
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_EQ(err.find(".part"), std::string::npos) << err;
    EXPECT_EQ(err.find(".tmp"), std::string::npos) << err;
}

TEST(Export, OverwritingKeepsTheFilesMode) {
    kdx::test::Scratch s;
    const std::string target = s.file("shared.csv");
    kdx::test::write_text(target, "old\n");
    // chmod sets the mode exactly, whereas a mode given at creation is cut by the umask. 0640 is
    // neither the 0644 that a umask of 022 leaves on a new file nor the 0600 of mkstemp, so
    // keeping it cannot come from either default.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    EXPECT_EQ(write_file(target, to_csv(sample(), all(sample()))), "");
    struct stat sb {};
    ASSERT_EQ(::stat(target.c_str(), &sb), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(read_text(target), golden("export.csv"));
}

// The rule the table pins down: whatever follows a dot in the last path component counts as an
// extension, even the digits of "run.2024", but a dot that opens the name does not, so ".hidden"
// still gets one.
TEST(Export, ANameWithoutExtensionGetsTheFormatsOne) {
    const struct {
        const char *typed, *ext, *written;
    } cases[] = {
        {"noext", "csv", "noext.csv"},
        {"/home/op/run 3/points", "dxf", "/home/op/run 3/points.dxf"},
        {"points.ply", "ply", "points.ply"},
        {"points.txt", "csv", "points.txt"},     // an extension the user chose stays
        {"/data.d/noext", "ply", "/data.d/noext.ply"}, // a dot in a folder is no extension
        {".hidden", "csv", ".hidden.csv"},
        {"run.2024", "dxf", "run.2024"},
    };
    for (const auto &c : cases) EXPECT_EQ(with_extension(c.typed, c.ext), c.written) << c.typed;
}

// Points coloured by deviation: the bytes kordavex-inspect has always
// written (printf's "%.6f" in the C locale, a negative zero kept), in any
// locale; the colours by tolerance, or by a ramp over the largest deviation.
TEST(Export, DeviationsPlyKeepsItsBytesInEveryLocale) {
    // Values where number formatting can go wrong: 1000.0000004 rounds to 1000.000000, -0.0000004
    // and the deviation -0.0000002 must print as -0.000000, 0.1234565 lies about halfway between
    // two sixth decimals, and 1e6 must show neither an exponent nor digit grouping.
    const std::vector<DeviationPoint> pts = {{{1.5, -2.25, 1000.0000004}, 0.05},
                                             {{-0.0000004, 0, 3}, -0.2},
                                             {{10, 20, 30}, 0.2},
                                             {{0.1234565, 1e6, -7}, -0.0000002}};
    // Builds the reference text with snprintf, which follows the current locale, so both
    // references are made before the loop switches it.
    auto expected = [&](std::optional<double> tol) {
        std::string t = "ply\nformat ascii 1.0\ncomment kordavex-inspect: points in the model's frame, mm; tip radius "
                        "0.2500 mm\nelement vertex 4\nproperty double x\nproperty double y\nproperty double z\n"
                        "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty float deviation\n"
                        "end_header\n";
        for (const DeviationPoint &d : pts) {
            // 0.2 is the largest absolute deviation in pts, given by hand for the ramp; it has to
            // change along with the points.
            const auto c = deviation_colour(d.deviation, tol, 0.2);
            char b[200];
            std::snprintf(b, sizeof b, "%.6f %.6f %.6f %d %d %d %.6f\n", d.p.x(), d.p.y(), d.p.z(), c[0], c[1], c[2],
                          d.deviation);
            t += b;
        }
        return t;
    };
    const std::string with_tol = expected(0.1), ramp = expected(std::nullopt);
    // The references take their colours from deviation_colour itself, so these two literal lines
    // are what pins real colours: -0.2, beyond the tolerance of 0.1, is 30 60 220, and 0.2, the
    // top of the ramp, is 220 30 60.
    EXPECT_NE(with_tol.find("\n-0.000000 0.000000 3.000000 30 60 220 -0.200000\n"), std::string::npos) << with_tol;
    EXPECT_NE(ramp.find(" 220 30 60 0.200000\n"), std::string::npos) << ramp;
    for (const char *loc : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        // The name is copied because a later setlocale call may overwrite the string it points to.
        // Where a locale is not installed the call changes nothing, and that pass repeats the
        // check in the locale already set.
        const std::string was = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, loc);
        EXPECT_EQ(deviations_to_ply(pts, 0.1, 0.25), with_tol) << loc;
        EXPECT_EQ(deviations_to_ply(pts, std::nullopt, 0.25), ramp) << loc;
        std::setlocale(LC_ALL, was.c_str());
    }
}
