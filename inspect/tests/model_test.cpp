// Reading models: the formats, their units, and the refusal of bad files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "part_fixture.h"

namespace kdx::inspect::test {
namespace {

// Adding the comparison counts faces, since true converts to 1 and false to 0.
int count(const Model &m, FaceType t) {
    int n = 0;
    for (const Face &f : m.faces()) n += f.type == t;
    return n;
}

// STEP and IGES carry real surfaces with a unit, so both must load as exact with no unit assumed,
// and both must agree on the same counts and box.
TEST(Model, StepAndIgesKeepTheFacesAndTheirTypes) {
    const PartFiles &pf = part_files();
    ASSERT_EQ(pf.error, "");
    for (const std::string &path : {pf.step, pf.iges}) {
        SCOPED_TRACE(path);
        const Model m = must_load(path);
        EXPECT_TRUE(m.exact());
        EXPECT_EQ(m.unit(), "mm");
        EXPECT_FALSE(m.unit_assumed());
        // Six sides of the block, its top pierced by the boss and the bore,
        // the chamfer, the bore, the boss's side and top.
        EXPECT_EQ(m.faces().size(), 10u);
        // The eight planes are the six sides, the chamfer and the boss's top; the two cylinders
        // are the bore and the boss's side. A reader that split a cylinder into two halves would
        // fail here.
        EXPECT_EQ(count(m, FaceType::Plane), 8);
        EXPECT_EQ(count(m, FaceType::Cylinder), 2);
        // The bore's cutter starts at z = -5, so a minimum of 0 also shows that nothing of the
        // tool is left in the part.
        EXPECT_NEAR(m.box_min().z(), 0, 1e-6);
        EXPECT_NEAR(m.box_max().z(), kBossTop, 1e-6);
        EXPECT_NEAR(m.box_max().x(), 100, 1e-6);
        // An exact model must carry triangles too, with the tolerance they were made to.
        EXPECT_GT(m.chordal_tolerance(), 0);
        EXPECT_FALSE(m.triangulation().triangles.empty());
    }
}

// The fixture scales the part by 1/25.4 before writing it in inches, so the 100 mm side is about
// 3.937 in the file. Getting 100 back shows that the reader applied the unit once, neither
// skipping it nor doubling it.
TEST(Model, AStepInInchesIsReadInMillimetresAndNamesItsUnit) {
    const Model m = must_load(part_files().step_inch);
    EXPECT_EQ(m.unit(), "inch");
    EXPECT_DOUBLE_EQ(m.unit_in_mm(), 25.4);
    EXPECT_NEAR(m.box_max().x(), 100, 1e-6);
    EXPECT_NEAR(m.box_max().z(), kBossTop, 1e-6);
}

// One tetrahedron, wound outward, in each mesh format.
const double kTet[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
// Each triple is counter-clockwise seen from outside. For example 0, 2, 1 has the edges (0, 10, 0)
// and (10, 0, 0), whose cross product points to -z, out of the base. Swapping two indices would
// turn that face's normal inward and upset the signed distances checked below.
const int kTetFaces[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

// The facet normals are written as zero, which leaves the order of the vertices as the only source
// of orientation.
std::string ascii_stl() {
    std::string s = "solid tet\n";
    for (const auto &f : kTetFaces) {
        s += " facet normal 0 0 0\n  outer loop\n";
        for (int v : f)
            s += "   vertex " + std::to_string(kTet[v][0]) + " " + std::to_string(kTet[v][1]) + " " + std::to_string(kTet[v][2]) + "\n";
        s += "  endloop\n endfacet\n";
    }
    return s + "endsolid tet\n";
}

// The layout is an 80-byte header, a 4-byte count and 50 bytes per facet, so the plain tetrahedron
// takes 84 + 4 * 50 = 284 bytes. The header is blanks, so it cannot be mistaken for the word
// "solid" that opens an ASCII file. The count includes the degenerate facets, as the length must
// match it.
std::string binary_stl(int extra_degenerate = 0) {
    std::string s(80, ' ');
    const std::uint32_t n = 4 + extra_degenerate;
    s.append(reinterpret_cast<const char *>(&n), 4);
    // Twelve floats make a facet: a zero normal, then three corners. The two bytes after them are
    // the attribute field, without which every later facet would be read out of step.
    auto facet = [&](const double (&a)[3], const double (&b)[3], const double (&c)[3]) {
        float f[12] = {0, 0, 0};
        for (int k = 0; k < 3; ++k) {
            f[3 + k] = static_cast<float>(a[k]);
            f[6 + k] = static_cast<float>(b[k]);
            f[9 + k] = static_cast<float>(c[k]);
        }
        s.append(reinterpret_cast<const char *>(f), 48);
        s.append(2, '\0');
    };
    for (const auto &f : kTetFaces) facet(kTet[f[0]], kTet[f[1]], kTet[f[2]]);
    // Repeating a corner gives a triangle of no area that still refers to real points.
    for (int k = 0; k < extra_degenerate; ++k) facet(kTet[0], kTet[1], kTet[1]);
    return s;
}

// The last face line, "3 1 2 3", is searched for and altered by the test of bad models, so the
// order and spacing of the faces matter there.
std::string ascii_ply() {
    std::string s = "ply\nformat ascii 1.0\ncomment a tetrahedron\nelement vertex 4\nproperty float x\nproperty float y\n"
                    "property float z\nelement face 4\nproperty list uchar int vertex_indices\nend_header\n";
    for (const auto &v : kTet) s += std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + "\n";
    for (const auto &f : kTetFaces) s += "3 " + std::to_string(f[0]) + " " + std::to_string(f[1]) + " " + std::to_string(f[2]) + "\n";
    return s;
}

// This header differs from the ASCII one on purpose: doubles for floats, unsigned indices, and a
// colour byte after each vertex. A vertex therefore takes 25 bytes, and a reader that assumes a
// fixed stride instead of adding up the declared properties gets the second vertex wrong.
std::string binary_ply() {
    std::string s = "ply\nformat binary_little_endian 1.0\nelement vertex 4\nproperty double x\nproperty double y\n"
                    "property double z\nproperty uchar red\nelement face 4\nproperty list uchar uint vertex_indices\nend_header\n";
    for (const auto &v : kTet) {
        s.append(reinterpret_cast<const char *>(v), 24);
        s.push_back('\x7f');
    }
    for (const auto &f : kTetFaces) {
        s.push_back('\3');
        for (int v : f) {
            const std::uint32_t u = static_cast<std::uint32_t>(v);
            s.append(reinterpret_cast<const char *>(&u), 4);
        }
    }
    return s;
}

// The three probes have distances that can be worked out by hand. (10, 10, 10) lies (30 - 10) /
// sqrt(3), about 11.55, outside the plane x + y + z = 10. (1, 1, 2) is 1 from the sides x = 0 and
// y = 0, hence -1 inside. (1, 2, -3) is 3 below the base.
TEST(Model, MeshesInEveryFormGiveTheSameSurface) {
    Scratch dir;
    const std::pair<const char *, std::string> files[] = {
        {"tet.stl", ascii_stl()}, {"tet-bin.stl", binary_stl()}, {"tet.ply", ascii_ply()}, {"tet-bin.ply", binary_ply()}};
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        write_text(dir.file(name), bytes);
        const Model m = must_load(dir.file(name));
        EXPECT_FALSE(m.exact());
        EXPECT_TRUE(m.unit_assumed());
        EXPECT_EQ(m.triangulation().triangles.size(), 4u);
        EXPECT_TRUE(m.notes().empty());
        // Outside the slanted face and inside the material: the sign follows the winding.
        EXPECT_NEAR(m.nearest({10, 10, 10}).distance, (Eigen::Vector3d(10, 10, 10).sum() - 10) / std::sqrt(3.0), 1e-5);
        EXPECT_NEAR(m.nearest({1, 1, 2}).distance, -1, 1e-6);
        EXPECT_NEAR(m.nearest({1, 2, -3}).distance, 3, 1e-6);
    }
}

// The file declares seven facets; four must survive, and the loss of three must be reported in a
// single note.
TEST(Model, DegenerateTrianglesAreDroppedAndCounted) {
    Scratch dir;
    write_text(dir.file("some.stl"), binary_stl(3));
    const Model m = must_load(dir.file("some.stl"));
    EXPECT_EQ(m.triangulation().triangles.size(), 4u);
    ASSERT_EQ(m.notes().size(), 1u);
    EXPECT_NE(m.notes()[0].find("3 degenerate"), std::string::npos) << m.notes()[0];
}

// The product is cut down to whole bytes, and `keep` is a fraction of the file's length.
std::string truncated(const std::string &path, double keep) {
    const std::string all = read_text(path);
    return all.substr(0, static_cast<std::size_t>(all.size() * keep));
}

TEST(Model, BadModelsAreRefusedWithTheirReason) {
    const PartFiles &pf = part_files();
    ASSERT_EQ(pf.error, "");
    Scratch dir;
    // Header, count and two full facets of zeros: the length is consistent, so the file can only
    // be refused for its triangles, not as truncated.
    std::string all_degenerate(80, ' ');
    {
        const std::uint32_t n = 2;
        all_degenerate.append(reinterpret_cast<const char *>(&n), 4);
        all_degenerate.append(100, '\0');
    }
    std::string step = read_text(pf.step);
    std::string damaged = step;
    // The broken entity goes in just after the section's opening, leaving the rest of the file,
    // its end included, in place.
    damaged.replace(damaged.find("DATA;"), 5, "DATA;\n#1 = GARBAGE(((;\n");
    // A million vertices of 12 bytes would need 12 MB, but only 100 bytes follow this header in
    // the case below.
    const std::string ply_head = "ply\nformat binary_little_endian 1.0\nelement vertex 1000000\nproperty float x\n"
                                 "property float y\nproperty float z\nelement face 1\n"
                                 "property list uchar int vertex_indices\nend_header\n";
    std::string ply_bad_index = ascii_ply();
    // Searching from the end picks the last face. The replacement has the same length and names
    // vertex 9, where only 0 to 3 exist.
    ply_bad_index.replace(ply_bad_index.rfind("3 1 2 3"), 7, "3 1 2 9");
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty.step", "", "the file is empty"},
        {"half.step", truncated(pf.step, 0.5), "truncated STEP"},
        {"damaged.step", damaged, "holds no shape (damaged"},
        {"notes.txt", "These are not the droids.\n", "not a model"},
        {"short.stl", truncated(pf.stl, 0.7), "truncated or not an STL"},
        {"solid.stl", "solid x\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n", "truncated"},
        {"flat.stl", all_degenerate, "all 2 triangles are degenerate"},
        {"huge.ply", ply_head + std::string(100, '\0'), "than the file's"},
        {"index.ply", ply_bad_index, "names vertex 9"},
        {"points.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n",
         "no faces"},
        {"noshape.step", "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n", "damaged STEP file"},
    };
    // A refusal must give the reason and also name the file, so that a user with several files
    // knows which one failed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file(c.name), c.bytes);
        const Loaded l = load_model(dir.file(c.name));
        EXPECT_FALSE(l.model.has_value());
        EXPECT_NE(l.error.find(c.message), std::string::npos) << l.error;
        EXPECT_NE(l.error.find(c.name), std::string::npos) << l.error;
    }
}

// Every prefix of every mesh file: refused with a message or read whole,
// never a crash, a hang or a triangle made of bytes that are not there.
TEST(Model, EveryTruncationOfAMeshIsRefusedOrComplete) {
    for (const auto &[name, bytes] : {std::pair<const char *, std::string>{"tet.stl", ascii_stl()},
                                      {"tet-bin.stl", binary_stl()}, {"tet.ply", ascii_ply()}, {"tet-bin.ply", binary_ply()}}) {
        // The cuts run from the empty file to one byte short of the whole, and are loaded from
        // memory to avoid a file for each.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n));
            const Loaded l = load_model_bytes(name, bytes.substr(0, n));
            if (l.model) {
                // An ASCII file cut inside its last number still holds every triangle.
                EXPECT_EQ(l.model->triangulation().triangles.size(), 4u);
            } else {
                EXPECT_NE(l.error.find(name), std::string::npos) << l.error;
            }
        }
    }
}

TEST(Model, OnlyRegularFilesWithinTheLimitAreRead) {
    Scratch dir;
    const std::string fifo = dir.file("pipe.stl");
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // here does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(load_model(fifo).model.has_value()); // refused, and without hanging
    EXPECT_FALSE(load_model(dir.path().string()).model.has_value());
    EXPECT_FALSE(load_model(dir.file("missing.stl")).model.has_value());
    write_text(dir.file("tet.stl"), binary_stl());
    // These 284 bytes are a valid model under the default limit, so only the limit of 100 can
    // cause the refusal.
    LoadOptions small;
    small.size_limit = 100;
    const Loaded l = load_model(dir.file("tet.stl"), small);
    EXPECT_FALSE(l.model.has_value());
    EXPECT_NE(l.error.find("tet.stl"), std::string::npos);
}

} // namespace
} // namespace kdx::inspect::test
