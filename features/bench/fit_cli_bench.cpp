// kordavex-fit's whole run on a plane of 10 million points (about 330 MB),
// with and without the setup's covariances: time, and the process's peak
// resident memory afterwards.  The file is written once per run of the
// benchmark, in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <sys/resource.h>

#include "fit_cli.h"
#include "kdxtest/setup_file.h"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path dir, points, cfg;
    Files() {
        char tmpl[] = "/tmp/kdx-fit-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        points = dir / "plane.txt";
        cfg = dir / "setup.cfg";
        kdx::test::write_setup_file(cfg.string());
        std::FILE *f = std::fopen(points.c_str(), "w");
        std::mt19937_64 g(1);
        std::uniform_real_distribution<double> u(-200, 200);
        std::normal_distribution<double> e(0, 0.01);
        for (long i = 0; i < 10'000'000; ++i) {
            const double x = 800 + u(g), y = 600 + u(g);
            std::fprintf(f, "%.6f %.6f %.6f\r\n", x, y, 900 + 0.1 * (x - 800) + e(g));
        }
        std::fclose(f);
    }
    ~Files() { fs::remove_all(dir); }
};

const Files &files() {
    static const Files f;
    return f;
}

void run_fit(benchmark::State &state, bool with_cfg) {
    const Files &f = files();
    std::vector<std::string> args = {"plane", "--json", f.points.string()};
    if (with_cfg) args.insert(args.begin() + 1, {"--cfg", f.cfg.string()});
    for (auto _ : state) {
        std::istringstream in;
        std::ostringstream out, err;
        if (kdx::fitcli::run(args, in, out, err) != 0) state.SkipWithError(err.str().c_str());
        benchmark::DoNotOptimize(out.str());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_MB"] = double(ru.ru_maxrss) / 1024.0;
    state.counters["bytes_per_point"] = double(ru.ru_maxrss) * 1024.0 / 1e7;
}

void BM_FitPlane10M(benchmark::State &s) { run_fit(s, false); }
void BM_FitPlane10MWithSetup(benchmark::State &s) { run_fit(s, true); }

// One iteration each by default; --benchmark_repetitions=N for medians.
BENCHMARK(BM_FitPlane10M)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FitPlane10MWithSetup)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
