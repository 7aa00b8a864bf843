// Loading models, deviations and the best fit, on inputs made here: a
// torus of 1,000,000 triangles as binary STL, a plate with a few hundred
// faces and the test part as STEP.
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "align.h"
#include "deviation.h"
#include "kdxtest/scratch.h"
#include "model.h"
#include "testpart.h"

namespace {

using kdx::inspect::Vec3;
constexpr double kPi = 3.14159265358979323846;
constexpr double kR = 100, kr = 30; // the torus's radii, mm

Vec3 torus_point(double u, double v, double off = 0) {
    const double rr = kr + off;
    return {(kR + rr * std::cos(v)) * std::cos(u), (kR + rr * std::cos(v)) * std::sin(u), rr * std::sin(v)};
}

struct Inputs {
    kdx::test::Scratch dir;
    std::string stl = dir.file("torus.stl"), plate = dir.file("plate.step"), part = dir.file("part.step");
    Inputs() {
        // 1000 x 500 quads, two triangles each, wound outward.
        const int nu = 1000, nv = 500;
        const std::uint32_t n = 2u * nu * nv;
        std::string s(80, ' ');
        s.append(reinterpret_cast<const char *>(&n), 4);
        s.reserve(84 + 50 * std::size_t{n});
        auto facet = [&](const Vec3 &a, const Vec3 &b, const Vec3 &c) {
            float f[12] = {0, 0, 0};
            const Vec3 *p[3] = {&a, &b, &c};
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) f[3 + 3 * j + k] = static_cast<float>((*p[j])[k]);
            s.append(reinterpret_cast<const char *>(f), 48);
            s.append(2, '\0');
        };
        for (int i = 0; i < nu; ++i)
            for (int j = 0; j < nv; ++j) {
                const double u0 = 2 * kPi * i / nu, u1 = 2 * kPi * (i + 1) / nu;
                const double v0 = 2 * kPi * j / nv, v1 = 2 * kPi * (j + 1) / nv;
                const Vec3 a = torus_point(u0, v0), b = torus_point(u1, v0), c = torus_point(u1, v1), d = torus_point(u0, v1);
                facet(a, b, c);
                facet(a, c, d);
            }
        kdx::test::write_text(stl, s);
        kdx::inspect::test::write_holed_plate(plate, 15);
        kdx::inspect::test::write_test_part(part, "", 0);
    }
};

const Inputs &inputs() {
    static const auto in = std::make_unique<Inputs>();
    return *in;
}

const kdx::inspect::Model &load(const std::string &path) {
    static std::map<std::string, kdx::inspect::Model> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, *kdx::inspect::load_model(path).model).first;
    return it->second;
}

void BM_LoadStl1MTriangles(benchmark::State &state) {
    const std::string &path = inputs().stl;
    for (auto _ : state) {
        const kdx::inspect::Loaded l = kdx::inspect::load_model(path);
        if (!l.model) state.SkipWithError(l.error.c_str());
        benchmark::DoNotOptimize(l.model->triangulation().triangles.size());
    }
}

void BM_LoadStepPlate(benchmark::State &state) {
    const std::string &path = inputs().plate;
    for (auto _ : state) {
        const kdx::inspect::Loaded l = kdx::inspect::load_model(path);
        if (!l.model) state.SkipWithError(l.error.c_str());
        state.counters["faces"] = static_cast<double>(l.model->faces().size());
    }
}

void BM_Deviations100kMesh(benchmark::State &state) {
    const auto &m = load(inputs().stl);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> a(0, 2 * kPi), off(-1, 1);
    std::vector<Vec3> pts(100000);
    for (Vec3 &p : pts) p = torus_point(a(rng), a(rng), off(rng));
    for (auto _ : state) {
        const auto d = kdx::inspect::deviations(m, pts, {}, {}, std::nullopt);
        benchmark::DoNotOptimize(d.points.data());
    }
}

void BM_Deviations100kStep(benchmark::State &state) {
    const auto &m = load(inputs().plate);
    state.counters["faces"] = static_cast<double>(m.faces().size());
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(0, 1), off(-0.5, 0.5);
    std::vector<Vec3> pts;
    const double size = 20 * 15;
    while (pts.size() < 100000) {
        if (pts.size() % 3 == 0) { // a hole's wall
            const int i = static_cast<int>(u(rng) * 15), j = static_cast<int>(u(rng) * 15);
            const double t = 2 * kPi * u(rng), r = 5 + off(rng);
            pts.emplace_back(20 * (i + 0.5) + r * std::cos(t), 20 * (j + 0.5) + r * std::sin(t), 0.5 + 9 * u(rng));
        } else { // top or bottom, off the holes
            const Vec3 p(size * u(rng), size * u(rng), (u(rng) < 0.5 ? 0 : 10) + off(rng));
            const double dx = std::fmod(p.x(), 20) - 10, dy = std::fmod(p.y(), 20) - 10;
            if (std::hypot(dx, dy) > 6) pts.push_back(p);
        }
    }
    for (auto _ : state) {
        const auto d = kdx::inspect::deviations(m, pts, {}, {}, std::nullopt);
        benchmark::DoNotOptimize(d.points.data());
    }
}

void BM_BestFit10k(benchmark::State &state) {
    const auto &m = load(inputs().part);
    const auto samples = kdx::inspect::test::sample_test_part(10000, 0, 0);
    kdx::inspect::Pose truth;
    truth.rotation = Eigen::AngleAxisd(0.4, Vec3(1, -2, 0.5).normalized()).toRotationMatrix();
    truth.translation = {300, -200, 900};
    std::vector<Vec3> pts;
    for (const auto &s : samples) pts.push_back(truth.rotation.transpose() * (s.measured() - truth.translation));
    // A start a millimetre and half a degree off, as from picked pairs.
    kdx::inspect::Pose start = truth;
    start.rotation = Eigen::AngleAxisd(0.5 * kPi / 180, Vec3(0, 1, 1).normalized()).toRotationMatrix() * truth.rotation;
    start.translation += Vec3(1, -0.5, 0.7);
    state.counters["points"] = static_cast<double>(pts.size());
    for (auto _ : state) {
        const auto a = kdx::inspect::best_fit(m, pts, {}, start);
        if (!a.ok) state.SkipWithError(a.error.c_str());
        state.counters["rms"] = a.rms;
        state.counters["iterations"] = a.iterations;
    }
}

} // namespace

BENCHMARK(BM_LoadStl1MTriangles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_LoadStepPlate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Deviations100kMesh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Deviations100kStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BestFit10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
