// A million points opened as the points view opens them (read, parse and
// each point's uncertainty), with the setup's share in every point's 95%
// radius and without it (the setup taken as exact); and each point's
// uncertainty alone, both ways.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "follower.h"
#include "kdxtest/point_file.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_file.h"
#include "pointset.h"
#include "quality.h"
#include "setup.h"

using namespace kdx::points;

namespace {

struct Files {
    kdx::test::Scratch dir;
    std::string cfg = dir.file("kordavex.cfg"), million = dir.file("million.txt");
    Files() {
        kdx::test::write_setup_file(cfg);
        kdx::test::write_text(million, kdx::test::random_points_file(1000000, 1000));
    }
};

Files &files() {
    static Files f;
    return f;
}

// 0: the setup as exact; 1: with its uncertainty (here from its tolerances:
// a calibration file gives another matrix, the same work).
Setup setup_for(int with) {
    Setup s = load_setup(files().cfg);
    if (!with) s.term = SetupTerm();
    return s;
}

void BM_Open1MPoints(benchmark::State &state) {
    const Setup s = setup_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FileFollower f(files().million);
        PointSet set;
        set.set_setup(s);
        feed(f, set);
        if (set.point_count() != 999000) state.SkipWithError("not all points read");
        benchmark::DoNotOptimize(set.entries().back().q.radius95);
    }
}
BENCHMARK(BM_Open1MPoints)->ArgName("with_setup")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_Uncertainty1MPoints(benchmark::State &state) {
    const Setup s = setup_for(static_cast<int>(state.range(0)));
    std::vector<Vec3> pts;
    {
        FileFollower f(files().million);
        PointSet set;
        feed(f, set);
        for (const Entry &e : set.entries())
            if (!e.illegal) pts.push_back(e.p);
    }
    for (auto _ : state) {
        double sum = 0;
        for (const Vec3 &p : pts) sum += assess(s, p).radius95;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_Uncertainty1MPoints)->ArgName("with_setup")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);

} // namespace
