// measure and take_measurement through the loaded library on the emulated
// card; take_measurement appends one line to a file on local disk and syncs
// it (fdatasync) before it returns.
#include <benchmark/benchmark.h>

#include "kdx_bench_lib.h"

namespace {

using kdx::bench::LoadedLibrary;

void BM_measure(benchmark::State &state) {
    LoadedLibrary &lib = LoadedLibrary::get();
    lib.set_up_rig();
    Vector3 p{};
    CountTriple c{};
    for (auto _ : state) {
        lib.measure(&p, &c);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(c);
    }
    if (!(p.v[2] > 0)) state.SkipWithError("no point computed");
}
BENCHMARK(BM_measure);

void BM_take_measurement(benchmark::State &state) {
    LoadedLibrary &lib = LoadedLibrary::get();
    lib.set_up_rig();
    const std::string path = (lib.dir / "points.txt").string();
    if (lib.create_mfile(path.c_str()) != 0) {
        state.SkipWithError("cannot create the measurement file");
        return;
    }
    Vector3 p{};
    CountTriple c{};
    for (auto _ : state) {
        lib.take_measurement(&p, &c);
        benchmark::DoNotOptimize(p);
    }
    lib.close_mfile();
    std::error_code ec;
    state.counters["bytes_per_line"] =
        static_cast<double>(std::filesystem::file_size(path, ec)) / static_cast<double>(state.iterations());
    std::filesystem::remove(path, ec);
}
BENCHMARK(BM_take_measurement);

} // namespace
