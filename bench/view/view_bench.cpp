// kordavex-view: opening a 100,000-point and a 1,000,000-point file, how
// soon an appended line shows in the views, following a face, refitting
// with a 50,000-point face, selecting 50,000 points, and opening 200 MiB
// of random bytes.  Offscreen, the real window.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <optional>
#include <algorithm>
#include <random>
#include <string>
#include <unistd.h>

#include "ViewWindow.h"
#include "window_thread.h"
#include "kdxseam/numfmt.h"
#include "kdxtest/setup_file.h"
#include "kdxtest/point_file.h"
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
    // Points over the working volume, as the library writes them, with a gap now and then.
    static std::string lines(int n) { return kdx::test::random_points_file(n, 1000); }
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

// A window on a face of `n` points written anew at `path`, with a plane
// defined on the face's `numbers`, as a user types them: a selection of
// 50,000 rows is slow to make in the table, and not what is measured.
struct FaceWindow {
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    FaceWindow(const std::string &path, int n, const QString &numbers) {
        kdx::test::write_text(path, kdx::bench::face_lines(n));
        std::filesystem::remove(path + ".kdxf.json");
        w.resize(1200, 760);
        w.show();
        w.openFile(QString::fromStdString(path));
        w.document().setSelection({0, 1, 2, 250, 251, 252});
        w.measurement().fitSelection(kdx::features::Kind::Plane);
        w.measurement().setPoints(0, numbers);
    }
};

// Following a file that grows by 50 points a second, a face of 50,000
// points already in it, with ten features defined (the face on its growing
// numbers, nine small ones on its first lines).  One iteration is one poll
// every 20 ms, with one new line: the time on the window's thread from the
// poll to the refit done (its 99th percentile: p99_ms; of the thread's own
// CPU time, without what other programs took of the core: p99_cpu_ms); between polls the
// window runs its event loop, where the face's minimum zone arrives from a
// worker.  zone_age_ms: the longest the zone shown lagged the points
// shown, from the refit of the points it is of to the moment looked at.
// turn_p99_ms, turn_max_ms: the turns of the window's loop, from waking
// to sleeping (the polls, the workers' answers, paints); zones_shown: how
// many zones came in the ten seconds.
void BM_FollowFaceWithTenFeatures(benchmark::State &state) {
    Files &f = files();
    const std::string path = f.dir.file("face.txt");
    using kdx::bench::face_line;
    const int n0 = 50000;
    FaceWindow face(path, n0, QStringLiteral("1-1000000"));
    ViewWindow &w = face.w;
    Measurement &m = w.measurement();
    for (int k = 0; k < 9; ++k) {
        std::vector<int> part;
        for (int i = k * 100; i < k * 100 + 100; ++i) part.push_back(i);
        w.document().setSelection(part);
        m.fitSelection(kdx::features::Kind::Plane);
    }
    if (m.features().items().size() != 10) state.SkipWithError("not ten features");
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> handler_ms, handler_cpu_ms;
    using kdx::bench::thread_cpu_ms;
    std::map<quint64, Clock::time_point> refitted; // generation -> when its points were shown
    double worst_age_ms = 0;
    int zones_shown = 0;
    // The zone shown lags by the time since the points it is of were shown;
    // looked at on every poll and just before a new one is shown.
    quint64 shown_gen = m.zoneGenerations(0).second;
    auto look = [&](quint64 shown, quint64 gen) {
        if (refitted.empty()) return;
        const auto it = refitted.find(shown);
        const auto of = it == refitted.end() ? refitted.begin()->second : it->second;
        if (gen != shown) worst_age_ms = std::max(worst_age_ms, ms(Clock::now() - of));
    };
    // Every turn of the window's loop: the answers of the workers, paints,
    // and the polls themselves.
    std::optional<kdx::bench::Turns> turns(std::in_place);
    const QMetaObject::Connection c3 = QObject::connect(&m, &Measurement::zoneShown, [&](int i) {
        if (i != 0) return;
        look(shown_gen, shown_gen + 1); // the zone replaced: how old it was
        shown_gen = m.zoneGenerations(0).second;
        ++zones_shown;
    });
    int k = n0;
    auto next_poll = Clock::now();
    for (auto _ : state) {
        next_poll += std::chrono::milliseconds(20);
        const std::string line = face_line(k++);
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write");
        const double c0 = thread_cpu_ms();
        const auto t0 = Clock::now();
        w.pollNow();
        m.refitPending();
        const auto t1 = Clock::now();
        handler_cpu_ms.push_back(thread_cpu_ms() - c0);
        handler_ms.push_back(ms(t1 - t0));
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        const auto [gen, shown] = m.zoneGenerations(0);
        refitted[gen] = t1;
        look(shown, gen);
        // The window's own loop until the next poll, asleep when there is
        // nothing to do: paints, the workers' answers.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_poll - Clock::now());
        if (wait.count() > 0) {
            QEventLoop loop;
            QTimer::singleShot(wait, Qt::PreciseTimer, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    const std::vector<double> turn_ms = std::move(turns->wall_ms);
    turns.reset();
    QObject::disconnect(c3);
    ::close(fd);
    using kdx::bench::p99;
    if (!handler_ms.empty()) {
        state.counters["p99_ms"] = p99(handler_ms);
        std::sort(handler_ms.begin(), handler_ms.end());
        state.counters["median_ms"] = handler_ms[handler_ms.size() / 2];
        state.counters["max_ms"] = handler_ms.back();
        state.counters["p99_cpu_ms"] = p99(handler_cpu_ms);
    }
    if (!turn_ms.empty()) {
        state.counters["turn_p99_ms"] = p99(turn_ms);
        state.counters["turn_max_ms"] = *std::max_element(turn_ms.begin(), turn_ms.end());
    }
    state.counters["zones_shown"] = zones_shown;
    state.counters["zone_age_ms"] = worst_age_ms;
    state.counters["points"] = double(m.features().items()[0].f.n);
    // What else the machine was doing: the numbers above depend on it.
    double load[1] = {-1};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}
// 500 polls: ten seconds of following.
BENCHMARK(BM_FollowFaceWithTenFeatures)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500)->Repetitions(3);

// Refitting every feature at once, as after a definition, the file or the
// setup changed, with a face of 50,000 points defined: the time
// on the window's thread from the call to its return (what the window
// stands still for; cpu_ms: of the thread's own CPU time).  Between
// iterations the workers' answers are taken in; result_ms: from the call
// until the face's least-squares result and zone are shown again.
void BM_RefitAllWithAFiftyThousandPointFace(benchmark::State &state) {
    Files &f = files();
    FaceWindow face(f.dir.file("refit-face.txt"), 50000, QStringLiteral("1-50000"));
    Measurement &m = face.w.measurement();
    m.settle();
    if (m.features().items().size() != 1 || m.features().items()[0].f.n != 50000) state.SkipWithError("not the face");
    using Clock = std::chrono::steady_clock;
    using kdx::bench::thread_cpu_ms;
    double result_ms = 0, cpu_ms = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_ms();
        const auto t0 = Clock::now();
        m.refitNow();
        const auto t1 = Clock::now();
        cpu_ms += thread_cpu_ms() - c0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Until the face's least-squares result and zone are shown (its
        // form's noise follows later).
        while (!m.features().items()[0].ok || m.features().items()[0].zone_pending) {
            if (m.zonesRunning() == 0) {
                state.SkipWithError("the face has no result");
                break;
            }
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        result_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        m.settle();
    }
    state.counters["result_ms"] = benchmark::Counter(result_ms, benchmark::Counter::kAvgIterations);
    state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RefitAllWithAFiftyThousandPointFace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

// Selecting points of a 50,000-point file: from the selection made to the
// window painted with it (the selection's text, the table, the marks in
// all four views); handlers_ms: the part before the paints.  "table": the
// rows picked in the table, as a click and a Shift+click on the last row
// do; "document": set as a feature's points or a click in the views set
// it.  Argument: how many points are selected.
struct SelectWindow {
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    SelectWindow() {
        Files &f = files();
        const std::string path = f.dir.file("select.txt");
        if (!std::filesystem::exists(path)) kdx::test::write_text(path, Files::lines(50000));
        w.resize(1200, 760);
        w.show();
        w.openFile(QString::fromStdString(path));
    }
};

// Counts the paints of the views, to be sure each iteration paints them.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        paints += e->type() == QEvent::Paint;
        return false;
    }
};

void BM_SelectPoints(benchmark::State &state, bool in_table) {
    SelectWindow sw;
    ViewWindow &w = sw.w;
    const int n = int(state.range(0));
    QAbstractItemModel *m = w.table()->model();
    const QItemSelection rows(m->index(0, 0), m->index(n - 1, m->columnCount() - 1));
    std::vector<int> entries(std::size_t(n), 0);
    for (int i = 0; i < n; ++i) entries[std::size_t(i)] = i;
    PaintCounter counter;
    for (const auto k : {ProjectionView::Kind::Top, ProjectionView::Kind::Orbit, ProjectionView::Kind::Front,
                         ProjectionView::Kind::Side})
        w.view(k)->installEventFilter(&counter);
    // The window's loop until all four views have painted.
    auto painted = [&] {
        const int before = counter.paints;
        for (int k = 0; k < 10000 && counter.paints < before + 4; ++k) QApplication::processEvents();
        return counter.paints - before;
    };
    painted();
    int paints = 0;
    double handlers_ms = 0;
    for (auto _ : state) {
        w.document().clearSelection();
        painted();
        const auto t0 = std::chrono::steady_clock::now();
        if (in_table) w.table()->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        else w.document().setSelection(entries);
        handlers_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        paints += painted();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (w.document().selection().size() != std::size_t(n)) state.SkipWithError("not all selected");
    }
    // Of the time: the selection's handlers alone, before the paints.
    state.counters["handlers_ms"] = benchmark::Counter(handlers_ms, benchmark::Counter::kAvgIterations);
    state.counters["view_paints"] = benchmark::Counter(paints, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_SelectPoints, table, true)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SelectPoints, document, false)->Arg(5000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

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
