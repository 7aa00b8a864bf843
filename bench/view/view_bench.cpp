// kordavex-view: opening a 100,000-point and a 1,000,000-point file, how
// soon an appended line shows in the views, and opening 200 MiB of random
// bytes.  Offscreen, the real window.
#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "ViewWindow.h"
#include "kdxseam/numfmt.h"
#include "kdxtest/setup_file.h"
#include "kdxtest/random_file.h"

using namespace kdx::view;

namespace {

struct Files {
    kdx::test::Scratch dir;
    std::string big = dir.file("big.txt"), small = dir.file("small.txt");
    Files() {
        kdx::test::write_setup_file(dir.file("kordavex.cfg"));
        kdx::test::write_text(big, lines(100000));
    }
    // Points over the working volume, as the library writes them.
    static std::string lines(int n) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> x(250, 1750), y(-172, 1327), z(200, 1200);
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i % 1000 == 999) {
                s += "illegal\r\n";
                continue;
            }
            s += kdx::format_fixed6(x(rng)) + ' ' + kdx::format_fixed6(y(rng)) + ' ' + kdx::format_fixed6(z(rng)) + "\r\n";
        }
        return s;
    }
};

Files &files() {
    static Files f;
    return f;
}

// From the call to the window showing it: read, parse, uncertainties, the
// table, and the first paint of all four views.
void BM_Open100kPoints(benchmark::State &state) {
    Files &f = files();
    for (auto _ : state) {
        ScriptedViewPrompts prompts;
        ViewWindow w(prompts);
        w.resize(1200, 760);
        w.show();
        w.openFile(QString::fromStdString(f.big));
        const QImage img = w.grab().toImage();
        benchmark::DoNotOptimize(img.width());
        if (w.document().set.entries().size() != 100000) state.SkipWithError("not all lines read");
    }
}
BENCHMARK(BM_Open100kPoints)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The most the view keeps: a million points, opened and shown.  CPU time is
// the benchmark's own; the peak resident memory over the open (MiB) is the
// whole process's, the window and the points together (the window alone
// before the open: window_MiB).
void BM_Open1MPoints(benchmark::State &state) {
    Files &f = files();
    const std::string path = f.dir.file("million.txt");
    if (!std::filesystem::exists(path)) kdx::test::write_text(path, Files::lines(1000000));
    double peak_mib = -1, before_mib = -1;
    for (auto _ : state) {
        ScriptedViewPrompts prompts;
        ViewWindow w(prompts);
        w.resize(1200, 760);
        w.show();
        const bool reset = kdx::test::reset_peak_rss();
        const long before = kdx::test::peak_rss_kb();
        w.openFile(QString::fromStdString(path));
        const QImage img = w.grab().toImage();
        benchmark::DoNotOptimize(img.width());
        const long after = kdx::test::peak_rss_kb();
        if (reset && before > 0 && after > 0) {
            peak_mib = after / 1024.0;
            before_mib = before / 1024.0;
        }
        if (w.document().set.entries().size() != 1000000) state.SkipWithError("not all lines read");
    }
    state.counters["peak_MiB"] = peak_mib;
    state.counters["window_MiB"] = before_mib; // the process before the open
}
BENCHMARK(BM_Open1MPoints)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// From the write of a line (as the library writes and flushes it) until a
// paint of the views shows it; the window runs its own event loop.
void BM_AppendedLineShows(benchmark::State &state) {
    Files &f = files();
    kdx::test::write_text(f.small, Files::lines(static_cast<int>(state.range(0))));
    ScriptedViewPrompts prompts;
    ViewWindow w(prompts);
    w.resize(1200, 760);
    w.show();
    w.openFile(QString::fromStdString(f.small));
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    ProjectionView *top = w.view(ProjectionView::Kind::Top);
    const int fd = ::open(f.small.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::mt19937 rng(9);
    for (auto _ : state) {
        // Lines land at random moments against the poll.
        const auto idle_until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20000);
        while (std::chrono::steady_clock::now() < idle_until) QApplication::processEvents(QEventLoop::AllEvents, 1);
        const std::size_t before = top->paintedEntries();
        const std::string line = "1000.000000 577.000000 800.000000\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
        while (top->paintedEntries() == before) QApplication::processEvents(QEventLoop::AllEvents, 1);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    ::close(fd);
}
// Argument: points already in the file.
BENCHMARK(BM_AppendedLineShows)->Arg(100)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(5)->ReportAggregatesOnly(true);

// The wrong file: 200 MiB of random bytes opened in the window and read to
// the end.  Reports the growth of peak memory over the open (MiB) and the
// unreadable lines counted.
void BM_OpenRandom200MiB(benchmark::State &state) {
    Files &f = files();
    const std::string path = f.dir.file("random.bin");
    if (!std::filesystem::exists(path) && !kdx::test::write_random_file(path, 200u << 20))
        state.SkipWithError("cannot write the random file");
    double grew_mib = -1, counted = 0;
    for (auto _ : state) {
        ScriptedViewPrompts prompts;
        ViewWindow w(prompts);
        w.resize(1200, 760);
        w.show();
        const bool reset = kdx::test::reset_peak_rss();
        const long before = kdx::test::peak_rss_kb();
        w.openFile(QString::fromStdString(path));
        w.pollNow();
        const QImage img = w.grab().toImage();
        benchmark::DoNotOptimize(img.width());
        const long after = kdx::test::peak_rss_kb();
        if (reset && before > 0 && after > 0) grew_mib = (after - before) / 1024.0;
        counted = static_cast<double>(w.document().set.bad_count());
    }
    state.counters["peak_growth_MiB"] = grew_mib;
    state.counters["unreadable_lines"] = counted;
}
BENCHMARK(BM_OpenRandom200MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
