// Fits and minimum-zone form on synthetic points with a little noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "fit.h"
#include "minzone.h"
#include "outline.h"

namespace {

using kdx::features::Vec3;

// The seed is fixed, so benchmarks that call this with the same n work on the same points, run
// after run.
std::vector<Vec3> plane_points(std::size_t n) {
    std::mt19937_64 g(1);
    std::uniform_real_distribution<double> u(-200, 200);
    std::normal_distribution<double> e(0, 0.01);
    std::vector<Vec3> p(n);
    for (auto &q : p) q = Vec3(800 + u(g), 300 + u(g), 500 + 0.1 * u(g) + e(g));
    return p;
}

std::vector<Vec3> cylinder_points(std::size_t n) {
    std::mt19937_64 g(2);
    std::uniform_real_distribution<double> a(0, 2 * M_PI), z(0, 100);
    std::normal_distribution<double> e(0, 0.01);
    const Vec3 o(900, 200, 400), w = Vec3(0.1, 0.2, 1).normalized();
    // u and v are unit vectors square to the axis w and to each other, so cos(t) * u + sin(t) * v
    // has length 1 and points straight out from the axis. The noise goes on the radius of 25.
    const Vec3 u = w.unitOrthogonal(), v = w.cross(u);
    std::vector<Vec3> p(n);
    for (auto &q : p) {
        const double t = a(g);
        q = o + z(g) * w + (25 + e(g)) * (std::cos(t) * u + std::sin(t) * v);
    }
    return p;
}

void BM_PlaneFit100k(benchmark::State &st) {
    // The points are made before the loop, so only the fit is timed.
    const auto p = plane_points(100000);
    kdx::features::FitOptions o;
    o.minimum_zone = false;
    // The empty braces pass no covariances. DoNotOptimize keeps the compiler from dropping the
    // unused result.
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Plane, p, {}, o));
}
BENCHMARK(BM_PlaneFit100k)->Unit(benchmark::kMillisecond);

void BM_CylinderFit10k(benchmark::State &st) {
    const auto p = cylinder_points(10000);
    // Default options here, unlike the plane fit above, so the time includes whatever else fit()
    // does by default.
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Cylinder, p));
}
BENCHMARK(BM_CylinderFit10k)->Unit(benchmark::kMillisecond);

std::vector<Vec3> sphere_points(std::size_t n) {
    std::mt19937_64 g(4);
    std::uniform_real_distribution<double> z(-1, 1), a(0, 2 * M_PI);
    std::normal_distribution<double> e(0, 0.01);
    std::vector<Vec3> p(n);
    for (auto &q : p) {
        // A height drawn evenly from -1 to 1 with an even angle spreads the points evenly over a
        // sphere; drawing both angles evenly would crowd the poles. c stays within ±1, so the root
        // never sees a negative number.
        const double c = z(g), s = std::sqrt(1 - c * c), t = a(g);
        q = Vec3(700, 400, 600) + (12.5 + e(g)) * Vec3(s * std::cos(t), s * std::sin(t), c);
    }
    return p;
}

// A dense scan: a million points, as the command line gets them from a file.
void BM_PlaneFit1M(benchmark::State &st) {
    // Ten times the points of BM_PlaneFit100k with the same options, so the two times show how the
    // fit grows with size.
    const auto p = plane_points(1000000);
    kdx::features::FitOptions o;
    o.minimum_zone = false;
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Plane, p, {}, o));
}
BENCHMARK(BM_PlaneFit1M)->Unit(benchmark::kMillisecond);

void BM_SphereFit1M(benchmark::State &st) {
    const auto p = sphere_points(1000000);
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Sphere, p));
}
BENCHMARK(BM_SphereFit1M)->Unit(benchmark::kMillisecond);

// The same as a sphere on a near-flat face: refused, not run for minutes.
void BM_SphereOnFlatCloud1M(benchmark::State &st) {
    // The same cloud as in BM_PlaneFit1M, as seed and count are equal.
    const auto p = plane_points(1000000);
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Sphere, p));
}
BENCHMARK(BM_SphereOnFlatCloud1M)->Unit(benchmark::kMillisecond);

void BM_FlatnessMinimumZone1k(benchmark::State &st) {
    const auto p = plane_points(1000);
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::minimum_zone_flatness(p));
}
BENCHMARK(BM_FlatnessMinimumZone1k)->Unit(benchmark::kMillisecond);

void BM_RoundnessMinimumZone1k(benchmark::State &st) {
    std::mt19937_64 g(3);
    std::uniform_real_distribution<double> a(0, 2 * M_PI);
    std::normal_distribution<double> e(0, 0.01);
    std::vector<Eigen::Vector2d> p(1000);
    for (auto &q : p) {
        // Three lobes of 0.005 give 0.01 from peak to valley on top of the noise, a form that a
        // shift of the centre cannot remove.
        const double t = a(g), r = 40 + e(g) + 0.005 * std::cos(3 * t);
        q = {0.002 + r * std::cos(t), -0.001 + r * std::sin(t)};
    }
    // The circle was built around (0.002, -0.001), a little off the zero vector passed in.
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::minimum_zone_roundness(p, Eigen::Vector2d::Zero()));
}
BENCHMARK(BM_RoundnessMinimumZone1k)->Unit(benchmark::kMillisecond);

// What a refit of a large feature does besides the fit: the outline it is
// drawn with (a plane's smallest rectangle over the convex hull of its
// points) and the flatness of 50,000 points.
void BM_PlaneOutline50k(benchmark::State &st) {
    const auto p = plane_points(50000);
    kdx::features::FitOptions o;
    o.minimum_zone = false;
    o.form_noise = false;
    // One fit outside the loop supplies the feature; minimum zone and form noise are switched off
    // because only the outline is timed.
    const kdx::features::Feature f = kdx::features::fit(kdx::features::Kind::Plane, p, {}, o).feature;
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::outline_of(f, p));
}
BENCHMARK(BM_PlaneOutline50k)->Unit(benchmark::kMillisecond);

void BM_CylinderOutline50k(benchmark::State &st) {
    const auto p = cylinder_points(50000);
    kdx::features::FitOptions o;
    o.minimum_zone = false;
    o.form_noise = false;
    const kdx::features::Feature f = kdx::features::fit(kdx::features::Kind::Cylinder, p, {}, o).feature;
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::outline_of(f, p));
}
BENCHMARK(BM_CylinderOutline50k)->Unit(benchmark::kMillisecond);

void BM_FlatnessMinimumZone50k(benchmark::State &st) {
    const auto p = plane_points(50000);
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::minimum_zone_flatness(p));
}
BENCHMARK(BM_FlatnessMinimumZone50k)->Unit(benchmark::kMillisecond);

void BM_PlaneFitWithCovariances50k(benchmark::State &st) {
    const auto p = plane_points(50000);
    // One covariance for each point. 1e-4 is the square of 0.01, the standard deviation of the
    // noise in plane_points().
    const std::vector<kdx::features::Mat3> c(p.size(), kdx::features::Mat3::Identity() * 1e-4);
    kdx::features::FitOptions o;
    o.minimum_zone = false;
    o.form_noise = false;
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Plane, p, c, o));
}
BENCHMARK(BM_PlaneFitWithCovariances50k)->Unit(benchmark::kMillisecond);

void BM_PlaneWholeFit50k(benchmark::State &st) {
    const auto p = plane_points(50000);
    const std::vector<kdx::features::Mat3> c(p.size(), kdx::features::Mat3::Identity() * 1e-4);
    // The same points and covariances as in BM_PlaneFitWithCovariances50k, but with the options
    // left at their defaults, so the difference in time is the cost of the steps switched off
    // there.
    for (auto _ : st) benchmark::DoNotOptimize(kdx::features::fit(kdx::features::Kind::Plane, p, c));
}
// The count is fixed at three in place of the library's own choice, which bounds how long the
// benchmark runs.
BENCHMARK(BM_PlaneWholeFit50k)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
