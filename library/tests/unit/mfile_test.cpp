// The measurement file: line form, flushing, and the file's lifecycle.
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "kdxtest/fake_card.h"
#include "geometry.h"
#include "mfile.h"
#include "kdxtest/scratch.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

struct MeasurementFileTest : ::testing::Test, kdx::test::LibraryOnFakeCard {

    void TearDown() override { kdx::close_mfile(st); }

    // Equilateral base of 1000 mm, scales of 1 mm per count, no top cords.
    void equilateral() {
        kdx::set_base_distances(st, 1000, 1000, 1000);
        for (int i = 0; i < 3; ++i) st.Scale[i] = 1.0;
    }
    void set_counts(uint32_t a, uint32_t b, uint32_t c) {
        bus.set_count(768, 1, a);
        bus.set_count(768, 2, b);
        bus.set_count(768, 3, c);
    }
    // Cord lengths straight from the top cords (counts 0) over a base that
    // makes x and y come out as exact chosen values.
    void cords(double r1, double r2, double y_offset) {
        set_counts(0, 0, 0);
        st.Base.d12 = 8;
        st.Base.p3x = 0;
        st.Base.p3y = 1;
        st.TopCords[0] = r1;
        st.TopCords[1] = r2;
        st.TopCords[2] = 0;
        // y = (s1 + p3ySquared) / 2
        st.Base.p3ySquared = -(r1 * r1) + 2.0 * y_offset;
    }
    void take() { kdx::take_measurement(st, io, &point, &counts); }
};

TEST_F(MeasurementFileTest, GoldenFile) {
    ASSERT_EQ(kdx::create_mfile(st, "points.txt"), 0);
    equilateral();
    set_counts(1000, 1000, 1000);
    take(); // 500, 288.675135, 816.496581
    set_counts(100, 100, 100);
    take(); // the spheres do not meet: illegal
    // x = 1/128 exactly (a tie at the seventh decimal), y = -12.5.
    cords(255.4375, 255.5625, -12.5);
    take();
    EXPECT_EQ(point.v[0], 0.0078125);
    EXPECT_EQ(point.v[1], -12.5);
    // x = -5/128 (a negative tie), y about -4e-7, which prints as zero.
    cords(258.4375, 258.5625, -0.0000004);
    take();
    EXPECT_EQ(point.v[0], -0.0390625);
    EXPECT_LT(point.v[1], 0.0);
    kdx::close_mfile(st);
    EXPECT_EQ(slurp("points.txt"), slurp(KDX_TEST_DATA_DIR "/measurements.golden"));
}

TEST_F(MeasurementFileTest, EveryLineIsInTheFileWhenTheCallReturns) {
    ASSERT_EQ(kdx::create_mfile(st, "points.txt"), 0);
    equilateral();
    std::string expected;
    for (uint32_t c : {1000u, 100u, 1000u}) {
        set_counts(c, c, c);
        take();
        expected += c == 1000 ? "500.000000 288.675135 816.496581\r\n" : "illegal\r\n";
        EXPECT_EQ(slurp("points.txt"), expected) << "read by another reader while open";
    }
}

TEST_F(MeasurementFileTest, AFailureWritesIllegalAndKeepsWhatWasComputed) {
    ASSERT_EQ(kdx::create_mfile(st, "points.txt"), 0);
    equilateral();
    set_counts(100, 100, 100);
    point.v[2] = -1;
    take();
    EXPECT_EQ(point.v[0], 500.0); // x and y were stored before the failing root
    EXPECT_EQ(point.v[2], -1.0);
    EXPECT_EQ(counts.c[0], 100);
    set_counts(1000, 1000, 1000);
    take();
    EXPECT_EQ(slurp("points.txt"), "illegal\r\n500.000000 288.675135 816.496581\r\n");
}

TEST_F(MeasurementFileTest, WithNoFileOpenItComputesAndWritesNothing) {
    equilateral();
    set_counts(1000, 1000, 1000);
    take();
    EXPECT_EQ(point.v[0], 500.0);
    EXPECT_EQ(counts.c[2], 1000);
    set_counts(100, 100, 100);
    take(); // a failure with no file is swallowed too
    EXPECT_EQ(st.MeasurementFile, nullptr);
}

TEST_F(MeasurementFileTest, Lifecycle) {
    equilateral();
    set_counts(1000, 1000, 1000);
    const std::string line = "500.000000 288.675135 816.496581\r\n";

    // An existing file is truncated.
    { std::ofstream("old.txt") << "old content\n"; }
    ASSERT_EQ(kdx::create_mfile(st, "old.txt"), 0);
    EXPECT_EQ(slurp("old.txt"), "");
    take();

    // Creating again while open closes the earlier file, complete.
    const int fds = open_fds();
    ASSERT_EQ(kdx::create_mfile(st, "second.txt"), 0);
    EXPECT_EQ(open_fds(), fds) << "the earlier stream is closed, not leaked";
    take();
    take();
    EXPECT_EQ(slurp("old.txt"), line);
    EXPECT_EQ(slurp("second.txt"), line + line);

    // Closing twice is harmless; afterwards nothing is written.
    kdx::close_mfile(st);
    kdx::close_mfile(st);
    EXPECT_EQ(st.MeasurementFile, nullptr);
    take();
    EXPECT_EQ(slurp("second.txt"), line + line);

    // A directory that does not exist: -1 and no file, also when one was open.
    ASSERT_EQ(kdx::create_mfile(st, "third.txt"), 0);
    EXPECT_EQ(kdx::create_mfile(st, "no/such/dir/points.txt"), -1);
    EXPECT_EQ(st.MeasurementFile, nullptr);
    EXPECT_EQ(kdx::create_mfile(st, nullptr), -1);
}

TEST(PointLine, SixDecimalsSpacesAndCrLf) {
    char buf[kdx::kPointLineSize];
    const size_t n = kdx::format_point_line(Vector3{{-0.0, 1e-7, -1e300}}, buf);
    const std::string s(buf, n);
    EXPECT_EQ(s.substr(0, 18), "0.000000 0.000000 ");
    EXPECT_EQ(s.substr(s.size() - 9), ".000000\r\n");
    EXPECT_EQ(s[18], '-');
    EXPECT_EQ(s.size(), 18 + 1 + 301 + 7 + 2u);
}

} // namespace
