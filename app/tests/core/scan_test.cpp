// The scan worker on a virtual clock, with a UI thread of its own, over a
// probe whose counts are its coordinates in micrometres.  Also run under
// ThreadSanitizer (the tsan preset).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "scan.h"

namespace {

using kdx::ScanMode;
using kdx::ScanRecord;
using kdx::ScanSettings;
using kdx::ScanWorker;

constexpr double kPi = 3.14159265358979323846;

// A thread that runs what it is handed, one call at a time, and lets the
// caller wait for it: the UI thread's part.
class UiThread {
public:
    UiThread() : thread_([this] { loop(); }) {}
    ~UiThread() {
        {
            std::lock_guard<std::mutex> l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void run(const std::function<void()> &fn) {
        bool done = false;
        std::unique_lock<std::mutex> l(mu_);
        queue_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> g(mu_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        cv_.wait(l, [&] { return done; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            l.unlock();
            fn();
            l.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

// Virtual milliseconds: a sleep moves the clock on at once, except past
// `limit`, where the worker parks until it is interrupted.
struct VirtualTime {
    std::mutex mu;
    std::condition_variable cv;
    double now = 0;
    double limit = std::numeric_limits<double>::infinity();
    bool interrupted = false;
    bool parked = false;
};

class VirtualTimer final : public kdx::WorkerClock {
public:
    explicit VirtualTimer(VirtualTime &v) : v_(v) {}
    double now_ms() override {
        std::lock_guard<std::mutex> l(v_.mu);
        return v_.now;
    }
    void sleep_until(double t) override {
        std::unique_lock<std::mutex> l(v_.mu);
        if (v_.interrupted) return;
        if (t > v_.limit) {
            v_.parked = true;
            v_.cv.notify_all();
            v_.cv.wait(l, [&] { return v_.interrupted; });
            return;
        }
        v_.now = std::max(v_.now, t);
    }
    void interrupt() override {
        std::lock_guard<std::mutex> l(v_.mu);
        v_.interrupted = true;
        v_.cv.notify_all();
    }

private:
    VirtualTime &v_;
};

struct Line {
    double t;
    bool legal;
    Vector3 p;
};

// The probe as a function of virtual time; its counts are its coordinates
// in micrometres, and a point cannot be computed where `legal` says so.
struct Probe {
    std::function<Vector3(double)> at;
    std::function<bool(double)> legal = [](double) { return true; };
};

class Scan : public ::testing::Test {
protected:
    ScanWorker::Hooks hooks() {
        ScanWorker::Hooks h;
        h.read = [this](CountTriple *out) {
            *out = counts_of(probe.at(time.now_locked()));
            ++reads;
        };
        h.run_on_ui = [this](const std::function<void()> &fn) { ui.run(fn); };
        h.locate = [this]() -> std::optional<Vector3> {
            const double t = time.now_locked();
            if (!probe.legal(t)) return std::nullopt;
            return quantised(probe.at(t));
        };
        h.record = [this] {
            // Writing the line takes the UI thread `record_ms` (as a busy
            // dialog and a synced disk do); the line holds the probe as it is
            // once written.
            if (record_ms) {
                std::lock_guard<std::mutex> l(time.v.mu);
                time.v.now += record_ms(lines.size());
            }
            const double t = time.now_locked();
            const Vector3 at = probe.at(t);
            Line l{t, probe.legal(t), quantised(at)};
            lines.push_back(l);
            return ScanRecord{l.legal, l.p, counts_of(at)};
        };
        h.ended = [this](kdx::ScanEnd e) { ended.push_back(e); };
        h.gaps_changed = [this](int n) { gaps_shown.push_back(n); };
        return h;
    }
    static CountTriple counts_of(const Vector3 &p) {
        CountTriple c{};
        for (int i = 0; i < 3; ++i) c.c[i] = static_cast<int32_t>(std::lround(p.v[i] * 1000.0));
        return c;
    }
    static Vector3 quantised(Vector3 p) {
        for (double &v : p.v) v = std::round(v * 1000.0) / 1000.0;
        return p;
    }
    // Runs a scan until the worker parks at `until` (or ends by itself),
    // then stops it from the UI thread.
    void run(const ScanSettings &s, double until) {
        time.v.limit = until;
        ScanWorker w(s, hooks(), std::make_unique<VirtualTimer>(time.v));
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            std::unique_lock<std::mutex> l(time.v.mu);
            while (!time.v.parked && !w.Finished() && std::chrono::steady_clock::now() < deadline)
                time.v.cv.wait_for(l, std::chrono::milliseconds(5));
            ASSERT_TRUE(time.v.parked || w.Finished()) << "the worker neither parked nor ended";
        }
        ui.run([&] {
            w.RequestStop();
            recorded = w.recorded();
            gaps = w.gaps();
        });
    }

    struct Time {
        VirtualTime v;
        double now_locked() {
            std::lock_guard<std::mutex> l(v.mu);
            return v.now;
        }
    } time;
    UiThread ui;
    Probe probe;
    // Written on the UI thread only; read after the worker has ended.
    std::vector<Line> lines;
    std::vector<kdx::ScanEnd> ended;
    std::vector<int> gaps_shown;
    int recorded = 0, gaps = 0;
    // Virtual ms the UI thread takes to write line n; none when unset.
    std::function<double(size_t)> record_ms;
    std::atomic<int> reads{0};
};

// A horizontal circle of radius 50 mm about (1000, 500, 400), run once at
// 20 mm/s from t0; at rest before and after.
Vector3 on_circle(double t, double t0) {
    const double len = 2 * kPi * 50;
    const double s = std::clamp((t - t0) * 20.0 / 1000.0, 0.0, len);
    const double th = s / 50;
    return Vector3{{1000 + 50 * std::cos(th), 500 + 50 * std::sin(th), 400}};
}

TEST_F(Scan, ByDistanceAroundACircleEvery2mm) {
    probe.at = [](double t) { return on_circle(t, 500); };
    run({ScanMode::Distance, 2.0, 100}, 500 + 15708 + 2000);
    // The start, then one point every 2 mm of the 314 mm.
    ASSERT_GE(lines.size(), 155u);
    ASSERT_LE(lines.size(), 159u);
    EXPECT_EQ(recorded, static_cast<int>(lines.size()));
    EXPECT_EQ(lines.front().t, 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        const Vector3 &a = lines[i - 1].p, &b = lines[i].p;
        const double d = std::hypot(b.v[0] - a.v[0], b.v[1] - a.v[1], b.v[2] - a.v[2]);
        EXPECT_GE(d, 2.0) << i;
        EXPECT_LT(d, 2.02) << i; // the crossing is predicted, not waited for by a whole poll
    }
    // Nothing while at rest after the circle.
    EXPECT_LE(lines.back().t, 500 + 15708 + 1);
    EXPECT_TRUE(ended.empty());
}

TEST_F(Scan, ByDistanceNeverFasterThanTheCap) {
    // 1000 mm/s along x with 0.5 mm asked: 2000 points a second would be due.
    probe.at = [](double t) { return Vector3{{100 + t, 500, 400}}; };
    run({ScanMode::Distance, 0.5, 100}, 1000);
    ASSERT_GE(lines.size(), 40u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].t - lines[i - 1].t, kdx::kScanMinIntervalMs - 1e-9);
    EXPECT_LE(lines.size(), 1000u / kdx::kScanMinIntervalMs + 1);
}

TEST_F(Scan, ByTimeEveryIntervalWhileMovingAndNoneAtRest) {
    // At rest 1 s, along x at 20 mm/s for 2 s, at rest 1 s, moving 1 s more.
    probe.at = [](double t) {
        const double x = t < 1000 ? 0 : t < 3000 ? (t - 1000) * 0.02 : t < 4000 ? 40 : 40 + (t - 4000) * 0.02;
        return Vector3{{1000 + x, 500, 400}};
    };
    run({ScanMode::Time, 2.0, 100}, 5000);
    std::vector<double> ts;
    for (const Line &l : lines) ts.push_back(l.t);
    // Each tick that saw movement since the previous one: 1100..3000 and
    // 4100..5000 (ticks at 1000 and 4000 close still intervals).
    std::vector<double> expected;
    for (double t = 1100; t <= 3000; t += 100) expected.push_back(t);
    for (double t = 4100; t <= 5000; t += 100) expected.push_back(t);
    EXPECT_EQ(ts, expected);
}

// The probe as the rig window moved it: steps of 0.4 mm every 20 ms (at
// 20 mm/s), half a step out of phase with the scan's ticks, stopping at
// 1050 ms; and a UI thread that takes a while to write every other line.
// A line written late already holds the movement the next tick sees; a
// second line there would repeat it.
TEST_F(Scan, ByTimeNeitherRepeatsNorCrowdsLinesWhenTheUiIsLate) {
    for (const int interval : {20, 100}) {
        SCOPED_TRACE(interval);
        lines.clear();
        time.v.now = 0;
        time.v.interrupted = false;
        time.v.parked = false;
        probe.at = [](double t) {
            const double stepped = std::floor((std::min(t, 1050.0) + 10.0) / 20.0) * 20.0 - 10.0;
            return Vector3{{1000 + 0.02 * std::max(stepped, 0.0), 500, 400}};
        };
        record_ms = [interval](size_t n) { return n % 2 == 1 ? 0.6 * interval : 0.0; };
        run({ScanMode::Time, 2.0, interval}, 3000);
        ASSERT_GE(lines.size(), static_cast<size_t>(1050 / (1.6 * interval)) - 1);
        for (size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(lines[i].p.v[0], lines[i - 1].p.v[0]) << "a line repeated at " << lines[i].t << " ms";
            EXPECT_GE(lines[i].t - lines[i - 1].t, kdx::kScanMinIntervalMs - 1e-9);
        }
        EXPECT_EQ(gaps, 0);
    }
}

// A UI thread that stalls leaves a hole in the scan; a rest does not.
TEST_F(Scan, HolesOverTwoStepsAreCountedAsTheyHappen) {
    struct Case {
        const char *what;
        ScanSettings settings;
        std::map<size_t, double> stalls; // line -> ms the UI thread stalls before writing it
        int gaps;
    } cases[] = {
        {"by distance, 12 mm and 8 mm apart, 3 mm not", {ScanMode::Distance, 2.0, 100}, {{5, 500}, {12, 300}, {16, 50}}, 2},
        {"by time, 450 ms apart while moving", {ScanMode::Time, 2.0, 100}, {{5, 350}}, 1},
        {"by time, a short stall", {ScanMode::Time, 2.0, 100}, {{5, 50}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        gaps_shown.clear();
        time.v.now = 0;
        time.v.interrupted = false;
        time.v.parked = false;
        // Along x at 20 mm/s, at rest from 2 s to 3 s, then on again.
        probe.at = [](double t) {
            const double x = t < 2000 ? t * 0.02 : t < 3000 ? 40 : 40 + (t - 3000) * 0.02;
            return Vector3{{1000 + x, 500, 400}};
        };
        record_ms = [&c](size_t n) {
            const auto it = c.stalls.find(n);
            return it == c.stalls.end() ? 0.0 : it->second;
        };
        run(c.settings, 5000);
        EXPECT_EQ(gaps, c.gaps);
        std::vector<int> expected;
        for (int i = 1; i <= c.gaps; ++i) expected.push_back(i);
        EXPECT_EQ(gaps_shown, expected);
    }
}

TEST_F(Scan, AnIllegalRunLongerThanTenEndsTheScan) {
    struct Case {
        double illegal_from, illegal_to; // ms
        size_t lines;
        bool ended;
    } cases[] = {
        {0, 1e9, 11, true},          // in the base plane for good: the 11th illegal line ends it
        {1000, 2000, 31, false},     // ten illegal ticks, then points again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        lines.clear();
        ended.clear();
        time.v.now = 0;
        time.v.interrupted = false;
        time.v.parked = false;
        probe.at = [](double t) { return Vector3{{1000 + t * 0.02, 500, 400}}; };
        probe.legal = [c](double t) { return !(t > c.illegal_from && t <= c.illegal_to); };
        run({ScanMode::Time, 2.0, 100}, 3100);
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(ended.size(), c.ended ? 1u : 0u);
        if (c.ended) {
            EXPECT_EQ(ended[0], kdx::ScanEnd::IllegalRun);
        }
    }
}

TEST_F(Scan, ByDistanceRecordsIllegalLinesAsTheCordsMoveOn) {
    // Illegal everywhere: one line where the scan starts, then one each time
    // the cords have moved 28 counts (28 micrometres here), ten more, then the end.
    probe.at = [](double t) { return Vector3{{1000 + t * 0.02, 500, 400}}; };
    probe.legal = [](double) { return false; };
    run({ScanMode::Distance, 2.0, 100}, 60000);
    EXPECT_EQ(lines.size(), 11u);
    ASSERT_EQ(ended.size(), 1u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].t - lines[i - 1].t, kdx::kScanMinIntervalMs);
}

// Real time: a stop is seen at once, and a request that was still queued
// when the stop came records nothing.
TEST(ScanRealTime, StopsAtOnceAndRecordsNothingAfterTheStop) {
    UiThread ui;
    std::mutex mu;
    std::condition_variable cv;
    int requests = 0, records = 0;
    bool hold = true;
    ScanWorker::Hooks h;
    h.read = [](CountTriple *out) { *out = CountTriple{{1, 2, 3}}; };
    h.run_on_ui = [&](const std::function<void()> &fn) {
        {
            std::unique_lock<std::mutex> l(mu);
            ++requests;
            cv.notify_all();
            cv.wait(l, [&] { return !hold; });
        }
        ui.run(fn);
    };
    h.locate = [] { return std::optional<Vector3>(Vector3{}); };
    h.record = [&] {
        ++records;
        return ScanRecord{true, Vector3{}};
    };
    h.ended = [](kdx::ScanEnd) {};
    auto w = std::make_unique<ScanWorker>(ScanSettings{ScanMode::Distance, 2.0, 100}, h);
    {
        // The first point's request is queued, not yet served.
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return requests == 1; });
    }
    ui.run([&] { w->RequestStop(); });
    {
        std::lock_guard<std::mutex> l(mu);
        hold = false;
    }
    cv.notify_all();
    const auto t0 = std::chrono::steady_clock::now();
    w->Join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(w->Finished());
    ui.run([&] { EXPECT_EQ(records, 0); });

    // A time scan asleep in its 60 s interval ends at once too.
    auto slow = std::make_unique<ScanWorker>(ScanSettings{ScanMode::Time, 2.0, 60000}, h);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t1 = std::chrono::steady_clock::now();
    ui.run([&] { slow->RequestStop(); });
    slow->Join();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
}

TEST(ScanDecisions, SettingsCountsAndPrediction) {
    const ScanSettings low = kdx::clamp_scan_settings({ScanMode::Distance, 0.01, 1});
    EXPECT_EQ(low.distance_mm, kdx::kScanMinDistanceMm);
    EXPECT_EQ(low.interval_ms, kdx::kScanMinIntervalMs);
    const ScanSettings nan = kdx::clamp_scan_settings({ScanMode::Distance, std::nan(""), 100000});
    EXPECT_EQ(nan.distance_mm, kdx::kScanDefaultDistanceMm);
    EXPECT_EQ(nan.interval_ms, kdx::kScanMaxIntervalMs);

    struct Moved {
        CountTriple a, b;
        bool moved;
    } moved[] = {
        {{{0, 0, 0}}, {{1, -1, 1}}, false},
        {{{0, 0, 0}}, {{0, 2, 0}}, true},
        {{{0, 0, 16777215}}, {{0, 0, 0}}, false}, // across the counter's wrap: one count
        {{{0, 0, 16777214}}, {{0, 0, 0}}, true},
    };
    for (const Moved &m : moved) EXPECT_EQ(kdx::counts_moved(m.a, m.b, 2), m.moved);

    const kdx::DistanceCheck c = kdx::check_distance(Vector3{{0, 0, 0}}, Vector3{{1.2, 1.6, 0}}, 2.0);
    EXPECT_DOUBLE_EQ(c.distance, 2.0);
    EXPECT_TRUE(c.due);
    EXPECT_DOUBLE_EQ(*kdx::predict_crossing_ms(0, 1.0, 10, 1.2, 2.0), 50.0);
    EXPECT_FALSE(kdx::predict_crossing_ms(0, 1.2, 10, 1.2, 2.0)); // not growing
}

} // namespace
