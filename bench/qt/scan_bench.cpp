// Scan capture, offscreen, over the built library and its emulated card:
// how many durable lines a second the disk sustains, and how long other UI
// work waits while the dialog scans at its cap beside the live monitor.
#include <benchmark/benchmark.h>

#include <QLabel>

#include "operator_bench.h"
#include "scan.h"

namespace {

using namespace kdx::bench;

std::vector<double> g_line_ms;

// One take_measurement a round: a line written, flushed and fdatasync'ed.
void BM_DurableLine(benchmark::State &state) {
    const EncoderCard &k = g_setup->card;
    if (k.create_mfile((g_setup->dir / "rate.txt").string().c_str()) != 0) {
        state.SkipWithError("cannot create the measurement file");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Vector3 p{};
        CountTriple c{};
        k.take_measurement(&p, &c);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    k.close_mfile();
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    state.counters["line_p50_ms"] = percentile(ms, 50);
    state.counters["line_p99_ms"] = percentile(ms, 99);
    state.counters["line_max_ms"] = percentile(ms, 100);
}
BENCHMARK(BM_DurableLine)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Posted events every 2 ms while the dialog scans at its cap (arg 0: by
// distance at the smallest step, with the probe moving far faster than it
// can follow; arg 1: by time at the shortest interval), the live monitor
// running and the dialog shown: the delay from posting to delivery, and the
// points a second the scan keeps up.
void BM_UiDelayWhileScanning(benchmark::State &state) {
    Windows win(true);
    Mover mover(g_setup->link);
    Tmeasuredlg *dlg = win.w.dialog;
    if (g_setup->card.create_mfile((g_setup->dir / "scan.txt").string().c_str()) != 0) {
        state.SkipWithError("cannot create the measurement file");
        return;
    }
    const bool by_time = state.range(0) != 0;
    dlg->setScanSettings({by_time ? kdx::ScanMode::Time : kdx::ScanMode::Distance, kdx::kScanMinDistanceMm,
                          kdx::kScanMinIntervalMs});
    dlg->StartScan();
    const int count0 = dlg->MeasurementCount;
    QElapsedTimer clock;
    clock.start();
    Receiver rx;
    for (auto _ : state) {
        QEventLoop loop;
        QTimer poster;
        poster.setTimerType(Qt::PreciseTimer);
        poster.setInterval(2);
        QObject::connect(&poster, &QTimer::timeout, [&] {
            rx.post();
        });
        poster.start();
        QTimer::singleShot(500, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const int points = dlg->MeasurementCount - count0;
    dlg->StopScan();
    g_setup->card.close_mfile();
    state.counters["posted_p50_ms"] = percentile(rx.delays_ms, 50);
    state.counters["posted_p99_ms"] = percentile(rx.delays_ms, 99);
    state.counters["posted_max_ms"] = percentile(rx.delays_ms, 100);
    state.counters["points_per_s"] = points / seconds;
    state.counters["monitor_updates"] = static_cast<double>(win.updates());
}
BENCHMARK(BM_UiDelayWhileScanning)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("by_time")
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) { return kdx::bench::run_operator_benchmarks("scan_bench", argc, argv); }
