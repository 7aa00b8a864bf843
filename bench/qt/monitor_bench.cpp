// Live monitor, offscreen, over the built library and its emulated card:
// how often the encoder readings are refreshed, and how long other UI work
// waits meanwhile.
#include <benchmark/benchmark.h>

#include "operator_bench.h"

namespace {

using namespace kdx::bench;

// Args: dialog visible (0/1), probe moving (0/1).
void BM_MonitorRefresh(benchmark::State &state) {
    Windows win(state.range(0) != 0);
    std::unique_ptr<Mover> mover;
    if (state.range(1) != 0) mover = std::make_unique<Mover>(g_setup->link);
    run_loop_for(std::chrono::milliseconds(50)); // warm up
    uint64_t updates = 0;
    double seconds = 0;
    for (auto _ : state) {
        const uint64_t before = win.updates();
        QElapsedTimer t;
        t.start();
        run_loop_for(std::chrono::milliseconds(200));
        seconds += t.nsecsElapsed() / 1e9;
        updates += win.updates() - before;
    }
    if (win.w.form->MonitorThread->Suspended()) state.SkipWithError("monitor paused");
    state.counters["updates_per_s"] = benchmark::Counter(updates / seconds);
}
BENCHMARK(BM_MonitorRefresh)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"dialog", "moving"})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


void BM_UiDelayWhileMonitoring(benchmark::State &state) {
    Windows win(true);
    Mover mover(g_setup->link);
    Receiver rx;
    std::vector<double> late_ms;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer poster;
        poster.setTimerType(Qt::PreciseTimer);
        poster.setInterval(2);
        auto last = std::chrono::steady_clock::now();
        bool first = true;
        QObject::connect(&poster, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!first) late_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count() - 2.0);
            first = false;
            last = now;
            rx.post();
        });
        poster.start();
        QTimer::singleShot(500, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    state.counters["posted_p50_ms"] = percentile(rx.delays_ms, 50);
    state.counters["posted_p99_ms"] = percentile(rx.delays_ms, 99);
    state.counters["posted_max_ms"] = percentile(rx.delays_ms, 100);
    state.counters["timer_late_p99_ms"] = percentile(late_ms, 99);
    state.counters["samples"] = static_cast<double>(rx.delays_ms.size());
    state.counters["updates"] = static_cast<double>(win.updates());
}
BENCHMARK(BM_UiDelayWhileMonitoring)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) { return kdx::bench::run_operator_benchmarks("monitor_bench", argc, argv); }
