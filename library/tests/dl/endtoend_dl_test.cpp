// The whole job through the loaded library and the rig link: calibrate,
// take the triangle from the cords, set the top cords (which saves), measure
// into a file, then restore in a fresh process and measure the same point.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "kdx_dl.h"

namespace {

using kdx::test::Kordavex;

constexpr int64_t kZero[3] = {5000, -2000, 70000}; // rig positions at start-up
constexpr int64_t kBarCounts[3] = {10000, 9950, 10050};
constexpr double kBar = 696.73;

void move_to(Kordavex &k, int64_t a, int64_t b, int64_t c) {
    k.link.set_positions(kZero[0] + a, kZero[1] + b, kZero[2] + c);
}

constexpr double kTop[3] = {850.5, 900.25, 950};

// Counts that put the probe at (x, y, z) over the triangle 1200, 1100, 1000.
std::array<int64_t, 3> counts_for(double x, double y, double z) {
    const double p3x = (1000.0 * 1000 - 1100.0 * 1100 + 1200.0 * 1200) / 2400;
    const double base[3][2] = {{0, 0}, {1200, 0}, {p3x, std::sqrt(1000.0 * 1000 - p3x * p3x)}};
    std::array<int64_t, 3> n{};
    for (int c = 0; c < 3; ++c) {
        const double r = std::hypot(x - base[c][0], y - base[c][1], z);
        n[c] = std::llround((r - kTop[c]) / (kBar / kBarCounts[c]));
    }
    return n;
}

std::string bits(const Vector3 &p) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%a %a %a", p.v[0], p.v[1], p.v[2]);
    return buf;
}

// Starts this test program again, running only `test`, with `env` added.
int run_child(const std::string &test, const std::vector<std::string> &env) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        const std::string filter = "--gtest_filter=" + test;
        execl("/proc/self/exe", "kordavex_dl_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EndToEnd, SetupMeasureRestoreInAFreshProcess) {
    Kordavex &k = Kordavex::get();
    move_to(k, 0, 0, 0);
    k.configure_encoders("768", "696.73");

    // Each cord along the bar, calibrated, and back.
    for (int c = 1; c <= 3; ++c) {
        int64_t d[3] = {0, 0, 0};
        d[c - 1] = kBarCounts[c - 1];
        move_to(k, d[0], d[1], d[2]);
        k.calibrate_encoder(c);
        move_to(k, 0, 0, 0);
    }
    // The triangle from the cords: 1200, 1100, 1000 mm.
    const double dist[3] = {1200, 1100, 1000};
    int64_t dc[3];
    for (int c = 0; c < 3; ++c) dc[c] = std::llround(dist[c] / (kBar / kBarCounts[c]));
    move_to(k, dc[0], dc[1], dc[2]);
    Vector3 d{};
    k.cord_length(&d);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d.v[c], dc[c] * (kBar / kBarCounts[c])) << c;
        EXPECT_NEAR(d.v[c], dist[c], 0.05);
    }

    // The probe somewhere above the triangle when the top cords are set.
    const auto at_save = counts_for(600, 300, 800);
    move_to(k, at_save[0], at_save[1], at_save[2]);
    k.init_top_cords("850.5", "900.25", "950");
    Vector3 saved{};
    CountTriple saved_counts{};
    k.measure(&saved, &saved_counts);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(saved_counts.c[c], at_save[c]);
    EXPECT_NEAR(saved.v[0], 600, 0.1);
    EXPECT_NEAR(saved.v[1], 300, 0.1);
    EXPECT_NEAR(saved.v[2], 800, 0.1);

    // A measurement run: a point, an impossible point, the saved point again.
    ASSERT_EQ(k.create_mfile("run.txt"), 0);
    Vector3 p{};
    CountTriple n{};
    const auto elsewhere = counts_for(620, 410, 900);
    move_to(k, elsewhere[0], elsewhere[1], elsewhere[2]);
    k.take_measurement(&p, &n);
    const Vector3 first = p;
    EXPECT_NEAR(first.v[1], 410, 0.1);
    move_to(k, 200000, 0, 0); // cord 1 far longer than the others can reach
    k.take_measurement(&p, &n);
    move_to(k, at_save[0], at_save[1], at_save[2]);
    k.take_measurement(&p, &n);
    EXPECT_EQ(bits(p), bits(saved));
    k.close_mfile();

    std::ifstream in(k.dir / "run.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char expect_first[200], expect_last[200];
    std::snprintf(expect_first, sizeof expect_first, "%.6f %.6f %.6f\r\n", first.v[0], first.v[1], first.v[2]);
    std::snprintf(expect_last, sizeof expect_last, "%.6f %.6f %.6f\r\n", saved.v[0], saved.v[1], saved.v[2]);
    EXPECT_EQ(text, std::string(expect_first) + "illegal\r\n" + expect_last);

    // Cords where they stood when saving; a new start of the program.
    move_to(k, at_save[0], at_save[1], at_save[2]);
    const std::string dir_env = "KDX_DL_DIR=" + k.dir.string();
    const std::string expect_env = "KDX_EXPECT_POINT=" + bits(saved);
    std::string counts_env = "KDX_EXPECT_COUNTS=";
    for (int64_t c : at_save) counts_env += std::to_string(c) + " ";
    EXPECT_EQ(run_child("EndToEnd.DISABLED_RestoredByAFreshProcess", {dir_env, expect_env, counts_env}), 0);
}

// Run only by the test above, in a process of its own.
TEST(EndToEnd, DISABLED_RestoredByAFreshProcess) {
    const char *expect = std::getenv("KDX_EXPECT_POINT");
    ASSERT_NE(expect, nullptr);
    Kordavex &k = Kordavex::get();
    k.configure_encoders("768", "696.73"); // as the program does at start-up
    EXPECT_EQ(k.read().c[0], 0);
    ParameterBlock pb{};
    ASSERT_EQ(k.read_parameter(&pb), 0);
    EXPECT_EQ(pb.p[3], 850.5);
    EXPECT_EQ(pb.p[0], kBar / kBarCounts[0]);
    const CountTriple c = k.read(); // preset to the counts of the save
    std::ostringstream counts;
    for (int32_t v : c.c) counts << v << " ";
    EXPECT_EQ(counts.str(), std::getenv("KDX_EXPECT_COUNTS"));
    Vector3 p{};
    CountTriple n{};
    k.measure(&p, &n);
    EXPECT_EQ(bits(p), expect);
}

} // namespace
