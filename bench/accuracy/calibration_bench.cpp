// Speed of the bar self-calibration's planning and fitting: a plan of 30
// poses, and a fit of 30 planned poses with the setup's readings as priors,
// on a workshop setup of the default rig; and the points view's
// calibration as the 30th pose arrives, and over 30 poses read at once;
// the length test over its 35 positions, as the view computes it again
// each time a pose completes.
#include <benchmark/benchmark.h>

#include "kdxseam/mline.h"
#include "live.h"
#include "plan.h"
#include "priors.h"
#include "verify.h"
#include "kdxtest/rig_sim.h"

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

// The measurement file's lines of 30 planned poses, and the plan.
struct LiveInput {
    kdx::ParameterRecord r;
    std::vector<kdx::cal::PlannedPose> plan;
    std::vector<kdx::cal::MeasuredLine> lines;
    LiveInput() {
        kdx::test::SimRig sim(kdx::rig::SetupPreset::Workshop, 1);
        r = sim.setup();
        plan = kdx::cal::plan_poses(kdx::cal::params_of(r), kdx::cal::setup_priors(r), r.bar_length, 30).poses;
        for (const kdx::cal::PlannedPose &p : plan)
            for (const Eigen::Vector3d &e : {p.a, p.b}) {
                kdx::cal::MeasuredLine l;
                l.line = static_cast<int>(lines.size()) + 1;
                kdx::cal::point_from_record(r, sim.counts_at({e.x(), e.y(), e.z()}), l.p);
                lines.push_back(l);
            }
    }
};

void BM_LiveThe30thPose(benchmark::State &state) {
    const LiveInput in;
    const std::vector<kdx::cal::MeasuredLine> first29(in.lines.begin(), in.lines.end() - 2);
    kdx::cal::LiveCalibration live(in.plan, in.r, in.r.bar_length);
    for (auto _ : state) {
        state.PauseTiming();
        live.update(first29);
        state.ResumeTiming();
        live.update(in.lines);
        benchmark::DoNotOptimize(live.state().fit.after);
    }
}
BENCHMARK(BM_LiveThe30thPose)->Unit(benchmark::kMillisecond);

void BM_Live30PosesAtOnce(benchmark::State &state) {
    const LiveInput in;
    for (auto _ : state) {
        kdx::cal::LiveCalibration live(in.plan, in.r, in.r.bar_length);
        live.update(in.lines);
        benchmark::DoNotOptimize(live.state().fit.after);
    }
}
BENCHMARK(BM_Live30PosesAtOnce)->Unit(benchmark::kMillisecond);

void BM_LengthTest35(benchmark::State &state) {
    kdx::test::SimRig sim(kdx::rig::SetupPreset::Workshop, 1);
    const kdx::ParameterRecord r = sim.setup();
    const auto plan = kdx::cal::verify_plan(kdx::cal::params_of(r), r.bar_length);
    const kdx::cal::Measurements m =
        kdx::cal::parse_measurements(kdx::test::measurement_text(r, sim.poses(kdx::test::bar_poses(plan))));
    const kdx::cal::Matrix9 cov = kdx::cal::Matrix9::Identity() * 1e-4;
    kdx::cal::Mpe mpe;
    std::string why;
    kdx::cal::parse_mpe("0.1+L/5000", mpe, why);
    for (auto _ : state) {
        const kdx::cal::LengthTest t = kdx::cal::length_test(m, r, cov, r.bar_length, 0.01, &mpe);
        benchmark::DoNotOptimize(t.max_abs_error);
    }
}
BENCHMARK(BM_LengthTest35)->Unit(benchmark::kMicrosecond);

} // namespace
