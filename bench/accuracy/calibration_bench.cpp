// Speed of the bar self-calibration's planning and fitting: a plan of 30
// poses, and a fit of 30 planned poses with the setup's readings as priors,
// on a workshop setup of the default rig.
#include <benchmark/benchmark.h>

#include "plan.h"
#include "priors.h"
#include "sim.h"

namespace {

void BM_Plan30(benchmark::State &state) {
    kdx::test::SimRig sim(kdx::rig::SetupPreset::Workshop, 1);
    const kdx::ParameterRecord r = sim.setup();
    const kdx::cal::Priors pr = kdx::cal::setup_priors(r);
    for (auto _ : state) {
        const kdx::cal::Plan plan = kdx::cal::plan_poses(kdx::cal::params_of(r), pr, r.bar_length, 30);
        benchmark::DoNotOptimize(plan.criterion);
    }
}
BENCHMARK(BM_Plan30)->Unit(benchmark::kMillisecond);

void BM_Fit30WithPriors(benchmark::State &state) {
    kdx::test::SimRig sim(kdx::rig::SetupPreset::Workshop, 1);
    const kdx::ParameterRecord r = sim.setup();
    const kdx::cal::Priors pr = kdx::cal::setup_priors(r);
    const auto poses = sim.poses(sim.planned(30));
    for (auto _ : state) {
        const kdx::cal::Fit f = kdx::cal::calibrate(kdx::cal::params_of(r), poses, r.bar_length, &pr);
        benchmark::DoNotOptimize(f.after);
    }
}
BENCHMARK(BM_Fit30WithPriors)->Unit(benchmark::kMillisecond);

} // namespace
