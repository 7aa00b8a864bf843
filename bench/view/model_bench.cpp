// kordavex-view with a part's model: redrawing a 1,000,000-triangle model in
// the 3D view (shaded, with its edges) and in a 2D view (its edges and
// silhouette), from the mesh simplified for display; and the simplification
// itself, which runs on the loading worker.  Offscreen.
#include <QApplication>
#include <QImage>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "Document.h"
#include "Inspection.h"
#include "ProjectionView.h"
#include "displaymesh.h"
#include "kdxtest/scratch.h"

using namespace kdx::view;

namespace {

// A binary STL of a sphere of radius 100 mm in `lat` x `lon` x 2 triangles.
void write_sphere(const std::string &path, int lat, int lon) {
    std::ofstream out(path, std::ios::binary);
    char header[80] = {};
    out.write(header, 80);
    const std::uint32_t n = std::uint32_t(lat) * std::uint32_t(lon) * 2;
    out.write(reinterpret_cast<const char *>(&n), 4);
    const auto at = [&](int i, int j) {
        const double th = M_PI * i / lat, ph = 2 * M_PI * j / lon;
        return Eigen::Vector3f(float(100 * std::sin(th) * std::cos(ph)), float(100 * std::sin(th) * std::sin(ph)),
                               float(100 * std::cos(th)));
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

} // namespace

BENCHMARK(BM_Redraw1MTriangles3D)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Redraw1MTriangles2D)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DisplayMesh1MTriangles)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3)->ReportAggregatesOnly(true);
