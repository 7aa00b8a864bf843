// Degenerate shapes and large clouds: every fit answers after a bounded
// number of steps, with a refusal or a result, never by running on, and a
// large cloud's fit takes little memory beyond its points.
#include "fit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kdxtest/sanitizer.h"

namespace kdx::features {
namespace {

// A face scanned densely: flat to within the instrument's noise.
std::vector<Vec3> flat_cloud(std::size_t n, double noise) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-200, 200);
    std::normal_distribution<double> e(0, noise);
    std::vector<Vec3> p(n);
    for (auto &q : p) q = Vec3(800 + u(g), 300 + u(g), 500 + 0.1 * u(g) + e(g));
    return p;
}

TEST(Bounds, CurvedElementsOnAFlatCloudAnswerWithinFewSteps) {
    for (double noise : {0.0, 0.01}) {
        SCOPED_TRACE(noise);
        // The sphere refuses a near-flat cloud of any size at once.
        const FitResult s = fit(Kind::Sphere, flat_cloud(200000, noise));
        EXPECT_FALSE(s.ok);
        EXPECT_NE(s.error.find("nearly flat"), std::string::npos) << s.error;
        EXPECT_LE(s.iterations, 30);
        // The axis elements give up, or say how poorly the points determine them.
        const std::vector<Vec3> p = flat_cloud(20000, noise);
        for (Kind k : {Kind::Cylinder, Kind::Cone}) {
            SCOPED_TRACE(kind_name(k));
            const FitResult r = fit(k, p);
            if (r.ok) {
                EXPECT_TRUE(r.feature.poorly_determined);
            } else {
                EXPECT_FALSE(r.error.empty());
            }
            EXPECT_LE(r.iterations, 3 * 8 + 100);
        }
    }
}

// How far the resident memory grows above what it is when `work` starts,
// at most (bytes), in a child process: there large blocks are mapped
// afresh and returned at once, so that all the work touches shows and
// nothing the test held before hides it.  `warm_up` runs first, so that
// the program's own pages are in.  Negative when the child failed.
double resident_growth(const std::function<void()> &warm_up, const std::function<void()> &work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(fds[0]);
        ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        warm_up();
        ::malloc_trim(0);
        long size = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> size >> resident;
        const double before = double(resident) * double(::sysconf(_SC_PAGESIZE));
        work();
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        const double grew = double(ru.ru_maxrss) * 1024.0 - before;
        const bool sent = ::write(fds[1], &grew, sizeof grew) == ssize_t(sizeof grew);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    double grew = -1;
    if (::read(fds[0], &grew, sizeof grew) != ssize_t(sizeof grew)) grew = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grew : -1;
}

// The instrument's points with their rounding factors, the form's noise
// drawn through them: what a fit holds beside them per point.  Ten million
// points must fit in memory with the program's own copy of them.
TEST(Bounds, APlaneOfManyPointsTakesLittleMemoryBeyondThem) {
    if (kdx::test::kAddressSanitizer || kdx::test::kThreadSanitizer)
        GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are in every resident byte";
    constexpr std::size_t n = 200000;
    const std::vector<Vec3> p = flat_cloud(n, 0.01);
    std::vector<Mat3f> factors(n);
    for (std::size_t i = 0; i < n; ++i) {
        Mat3f f;
        f << 0.02f, 0.001f, 0.0f, -0.003f, 0.025f, 0.002f, 0.01f, -0.004f, 0.03f;
        factors[i] = f * (1.0f + 0.2f * float(i % 7) / 7.0f);
    }
    const std::span<const Mat3f> all(factors), few = all.first(25000);
    const double grew = resident_growth(
        [&] { (void)fit(Kind::Plane, std::span(p).first(25000), PointErrors::rounding(few)); },
        [&] {
            const FitResult r = fit(Kind::Plane, p, PointErrors::rounding(all));
            if (!r.ok || !r.feature.form.noise_known || !r.feature.form.minimum_zone) ::_exit(2);
        });
    ASSERT_GT(grew, 0) << "the fit failed, or its child process did";
    // Its residuals, one noise draw's points and their fit's residuals: 40
    // bytes a point, the rest small.
    EXPECT_LT(grew / double(n), 60.0) << grew / 1e6 << " MB";
}

} // namespace
} // namespace kdx::features
