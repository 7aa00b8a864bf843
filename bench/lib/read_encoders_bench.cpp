// read_encoders_ through the loaded library on the emulated card: nine port
// reads, each sampling the rig link.
#include <benchmark/benchmark.h>

#include "kdx_bench_lib.h"

namespace {

using kdx::bench::LoadedLibrary;

void BM_read_encoders(benchmark::State &state) {
    LoadedLibrary &lib = LoadedLibrary::get();
    lib.set_up_rig();
    CountTriple c{};
    for (auto _ : state) {
        lib.read_encoders_(&c);
        benchmark::DoNotOptimize(c);
    }
    if (c.c[0] != 3000) state.SkipWithError("unexpected count");
}
BENCHMARK(BM_read_encoders);

} // namespace
