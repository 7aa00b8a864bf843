// kordavex-view with a part's model: redrawing a 1,000,000-triangle model in
// the 3D view (shaded, with its edges) and in a 2D view (its edges and
// silhouette), from the mesh simplified for display; the simplification
// itself, which runs on the loading worker; and the window's thread while
// the model is read, the points aligned and their deviations computed.
// Offscreen.
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "DeviationsPanel.h"
#include "Document.h"
#include "Inspection.h"
#include "ProjectionView.h"
#include "displaymesh.h"
#include "kdxtest/point_file.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_file.h"
#include "setup.h"
#include "window_thread.h"

using namespace kdx::view;

namespace {

// A binary STL of a sphere of radius 100 mm about `centre` in `lat` x `lon`
// x 2 triangles.
void write_sphere(const std::string &path, int lat, int lon, const Eigen::Vector3f &centre = Eigen::Vector3f::Zero()) {
    std::ofstream out(path, std::ios::binary);
    char header[80] = {};
    out.write(header, 80);
    const std::uint32_t n = std::uint32_t(lat) * std::uint32_t(lon) * 2;
    out.write(reinterpret_cast<const char *>(&n), 4);
    const auto at = [&](int i, int j) -> Eigen::Vector3f {
        const double th = M_PI * i / lat, ph = 2 * M_PI * j / lon;
        return centre + Eigen::Vector3f(float(100 * std::sin(th) * std::cos(ph)),
                                        float(100 * std::sin(th) * std::sin(ph)), float(100 * std::cos(th)));
    };
    const auto tri = [&](const Eigen::Vector3f &a, const Eigen::Vector3f &b, const Eigen::Vector3f &c) {
        float f[12] = {0, 0, 0, a.x(), a.y(), a.z(), b.x(), b.y(), b.z(), c.x(), c.y(), c.z()};
        out.write(reinterpret_cast<const char *>(f), sizeof f);
        const std::uint16_t attr = 0;
        out.write(reinterpret_cast<const char *>(&attr), 2);
    };
    for (int i = 0; i < lat; ++i)
        for (int j = 0; j < lon; ++j) {
            // Counter-clockwise from outside; the poles' slivers are kept
            // degenerate-free by the reader's own check.
            tri(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            tri(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
}

struct Loaded {
    kdx::test::Scratch dir;
    Document doc;
    Inspection ins{doc};
    Loaded() {
        const std::string stl = dir.file("sphere.stl");
        write_sphere(stl, 500, 1000); // 1,000,000 triangles
        ins.openModel(QString::fromStdString(stl));
        ins.waitIdle();
    }
};

Loaded &loaded() {
    static Loaded l;
    return l;
}

void redraw(benchmark::State &state, ProjectionView::Kind kind) {
    Loaded &l = loaded();
    if (!l.ins.hasModel()) {
        state.SkipWithError("the model was not read");
        return;
    }
    ProjectionView v(l.doc, kind);
    v.setInspection(&l.ins);
    v.resize(800, 600);
    QImage img(v.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        v.orbit(3, 0); // a new picture every time
        v.render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
    state.counters["model_triangles"] = double(l.ins.displayMesh().source_triangles);
    state.counters["drawn_triangles"] = double(l.ins.displayMesh().triangles.size());
}

void BM_Redraw1MTriangles3D(benchmark::State &state) { redraw(state, ProjectionView::Kind::Orbit); }
void BM_Redraw1MTriangles2D(benchmark::State &state) { redraw(state, ProjectionView::Kind::Top); }

void BM_DisplayMesh1MTriangles(benchmark::State &state) {
    Loaded &l = loaded();
    if (!l.ins.hasModel()) {
        state.SkipWithError("the model was not read");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(display_mesh(l.ins.model()->triangulation()).triangles.size());
}

// The window's thread while inspection work runs on workers: 100,000
// measured points (with their uncertainties) on a sphere of 1,000,000
// triangles, the Deviations panel listening.  Argument 0: the deviations
// recomputed; 1: a best fit from the measuring frame, then the deviations;
// 2: the model read again, then the deviations.  Every event the window's
// thread handles meanwhile is timed (the request, the workers' progress
// and answers, what the panel does with them): handler_p99_ms,
// handler_max_ms, and the same of the thread's own CPU time, without what
// other programs took of the core (cpu_p99_ms, cpu_max_ms).
struct Working {
    kdx::test::Scratch dir;
    Document doc;
    Inspection ins{doc};
    DeviationsPanel panel{ins, doc};
    std::string stl = dir.file("ball.stl");
    QString load_error;
    Working() {
        QObject::connect(&ins, &Inspection::loadFinished, [this](bool ok, const QString &e) {
            if (!ok) load_error = e;
        });
        const Eigen::Vector3f centre(1000, 580, 600);
        write_sphere(stl, 500, 1000, centre);
        kdx::test::write_setup_file(dir.file("kordavex.cfg"));
        doc.set.set_setup(kdx::points::load_setup(dir.file("kordavex.cfg")));
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> th(0.1, 1.5), ph(0, 2 * M_PI), bump(-0.05, 0.05);
        std::vector<kdx::points::NumberedLine> lines;
        for (long k = 1; k <= 100000; ++k) {
            const double t = th(rng), f = ph(rng), r = 100 + bump(rng);
            std::string text = kdx::test::measurement_line(centre.x() + r * std::sin(t) * std::cos(f),
                                                           centre.y() + r * std::sin(t) * std::sin(f),
                                                           centre.z() + r * std::cos(t));
            text.resize(text.size() - 2); // the follower hands lines over without CR LF
            lines.push_back({k, std::move(text)});
        }
        doc.set.add(lines);
        doc.notifyReset();
        ins.openModel(QString::fromStdString(stl));
        ins.waitIdle();
        ins.setPose({}, QStringLiteral("measuring frame"));
        ins.waitIdle();
    }
};

void BM_WindowThreadDuringModelWork(benchmark::State &state) {
    static Working w;
    const auto &es = w.doc.set.entries();
    if (!w.ins.hasModel() || es.size() != 100000 || !es[0].q.known) {
        const std::string why = !w.ins.hasModel() ? "the model was not read: " + w.load_error.toStdString()
                                : es.size() != 100000 ? std::to_string(es.size()) + " points read of 100000"
                                                      : "the points have no uncertainty: " + w.doc.set.setup().why;
        state.SkipWithError(why.c_str());
        return;
    }
    kdx::bench::Handlers handlers;
    const auto busy = [&] { return w.ins.loading() || w.ins.aligning() || w.ins.computing(); };
    for (auto _ : state) {
        // The request, as a handler of the window's makes it.
        QTimer::singleShot(0, [&] {
            switch (state.range(0)) {
            case 0: w.ins.recompute(); break;
            case 1: w.ins.align(Inspection::Start::Identity, Eigen::Isometry3d::Identity()); break;
            default: w.ins.openModel(QString::fromStdString(w.stl)); break;
            }
        });
        // Then the window's loop, as it runs, until the answers are in.
        // (Inspection::waitIdle would run a job that has not started on
        // this thread.)
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
        while (busy()) {
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
        }
        if (w.ins.deviations().points.size() != 100000) state.SkipWithError("not every point has a deviation");
    }
    if (handlers.wall_ms.empty()) return;
    const auto most = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
    state.counters["handler_p99_ms"] = kdx::bench::p99(handlers.wall_ms);
    state.counters["handler_max_ms"] = most(handlers.wall_ms);
    state.counters["cpu_p99_ms"] = kdx::bench::p99(handlers.cpu_ms);
    state.counters["cpu_max_ms"] = most(handlers.cpu_ms);
    state.counters["handlers"] = double(handlers.wall_ms.size());
    double load[1] = {-1};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

} // namespace

BENCHMARK(BM_WindowThreadDuringModelWork)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Redraw1MTriangles3D)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Redraw1MTriangles2D)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DisplayMesh1MTriangles)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true);
