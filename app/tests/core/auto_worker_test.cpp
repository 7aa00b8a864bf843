// The automatic measurement worker over scripted counts and a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "auto_worker.h"

namespace {

using namespace std::chrono_literals;
using kdx::measure_thread_type;

CountTriple ct(int32_t a, int32_t b, int32_t c) { return CountTriple{{a, b, c}}; }

// Counts as a function of virtual time: each entry holds from its time on.
using Script = std::map<int64_t, CountTriple>;

// Everything the worker sees and does, on a virtual clock in milliseconds.
struct Rig {
    std::mutex mu;
    std::condition_variable cv;
    int64_t now = 0;
    Script script{{0, ct(0, 0, 0)}};
    std::function<CountTriple(int64_t)> counts_at; // overrides script when set
    int reads = 0;
    std::vector<int64_t> records;      // virtual times of RecordMeasurement
    std::vector<int64_t> start_enables; // virtual times of the re-enabled "Start"

    // Gate: when `gated`, each wait blocks until the test grants it.
    bool gated = false;
    int granted = 0;
    int waiting = 0; // waits entered and not yet granted
    bool interrupted = false;

    CountTriple read_locked() {
        ++reads;
        if (counts_at) return counts_at(now);
        return std::prev(script.upper_bound(now))->second;
    }

    measure_thread_type::Hooks hooks() {
        measure_thread_type::Hooks h;
        h.read = [this](CountTriple *out) {
            std::lock_guard<std::mutex> lock(mu);
            *out = read_locked();
        };
        h.run_on_ui = [](const std::function<void()> &fn) { fn(); };
        h.record_measurement = [this] {
            std::lock_guard<std::mutex> lock(mu);
            records.push_back(now);
            cv.notify_all();
        };
        h.enable_start = [this] {
            std::lock_guard<std::mutex> lock(mu);
            start_enables.push_back(now);
            cv.notify_all();
        };
        return h;
    }

    // Waits until `pred` holds (under the lock); the worker's hooks notify.
    template <typename P> void await(P pred) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return pred(); });
    }

    // Lets `n` gated waits pass and returns once the worker sits in the next.
    void step(int n) {
        std::unique_lock<std::mutex> lock(mu);
        granted += n;
        cv.notify_all();
        cv.wait(lock, [&] { return granted == 0 && waiting == 1; });
    }
};

class VirtualWait final : public kdx::WorkerClock {
public:
    explicit VirtualWait(Rig &rig) : rig_(rig) {}
    double now_ms() override {
        std::lock_guard<std::mutex> lock(rig_.mu);
        return static_cast<double>(rig_.now);
    }
    void sleep_until(double t) override {
        std::unique_lock<std::mutex> lock(rig_.mu);
        if (rig_.gated) {
            ++rig_.waiting;
            rig_.cv.notify_all();
            rig_.cv.wait(lock, [&] { return rig_.granted > 0 || rig_.interrupted; });
            --rig_.waiting;
            if (rig_.granted > 0) --rig_.granted;
            rig_.cv.notify_all();
            if (rig_.interrupted) return;
        }
        rig_.now = std::max(rig_.now, static_cast<int64_t>(std::llround(t)));
    }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(rig_.mu);
        rig_.interrupted = true;
        rig_.cv.notify_all();
    }

private:
    Rig &rig_;
};

std::unique_ptr<measure_thread_type> make_worker(Rig &rig) {
    return std::make_unique<measure_thread_type>(rig.hooks(), std::make_unique<VirtualWait>(rig));
}

TEST(IsStill, ToleranceIs28CountsOnEveryChannel) {
    struct Case {
        CountTriple a, b;
        bool still;
    } cases[] = {
        {ct(0, 0, 0), ct(0, 0, 0), true},
        {ct(100, 100, 100), ct(127, 73, 127), true},
        {ct(100, 100, 100), ct(128, 100, 100), false},
        {ct(100, 100, 100), ct(100, 72, 100), false},
        {ct(100, 100, 100), ct(100, 100, 128), false},
        // Counts run modulo 2^24: the difference is the shorter way round.
        {ct(0, 0, 0), ct(16777215, 0, 0), true},          // one count back across the wrap
        {ct(0, 16777215, 0), ct(1, 0, 16777215), true},
        {ct(16777200, 0, 0), ct(10, 0, 0), true},         // 26 across the wrap
        {ct(16777200, 0, 0), ct(12, 0, 0), false},        // 28 across the wrap
        {ct(0, 0, 16777188), ct(0, 0, 0), false},         // 28 back across the wrap
        {ct(0, 0, 0), ct(0x800000, 0, 0), false},         // half a turn either way
        {ct(INT32_MIN, 0, 0), ct(INT32_MAX, 0, 0), true}, // outside 24 bits: 0 and 16777215
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kdx::is_still(c.a, c.b), c.still) << c.a.c[0] << "," << c.a.c[1] << "," << c.a.c[2] << " vs "
                                                     << c.b.c[0] << "," << c.b.c[1] << "," << c.b.c[2];
        EXPECT_EQ(kdx::is_still(c.b, c.a), c.still);
    }
}

TEST(AutoWorker, CreatedPausedAndReadsNothingUntilResumed) {
    Rig rig;
    rig.gated = true;
    auto w = make_worker(rig);
    EXPECT_TRUE(w->Suspended());
    std::this_thread::sleep_for(20ms); // a worker that ran would have read by now
    std::lock_guard<std::mutex> lock(rig.mu);
    EXPECT_EQ(rig.reads, 0);
}

TEST(AutoWorker, StillnessTimesOutOnThe41stPollThenPauses) {
    Rig rig;
    auto w = make_worker(rig);
    w->Resume();
    rig.await([&] { return rig.start_enables.size() == 1; });
    EXPECT_TRUE(w->Suspended());
    {
        std::lock_guard<std::mutex> lock(rig.mu);
        EXPECT_EQ(rig.start_enables[0], 41 * 300);
        EXPECT_TRUE(rig.records.empty());
        EXPECT_EQ(rig.reads, 1 + 41);
    }
    // Paused without busy waiting: no reads, no time passes.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard<std::mutex> lock(rig.mu);
        EXPECT_EQ(rig.reads, 42);
        EXPECT_EQ(rig.now, 41 * 300);
    }
    // Resumed: new reference, one 300 ms wait, then 41 more polls.
    w->Resume();
    rig.await([&] { return rig.start_enables.size() == 2; });
    std::lock_guard<std::mutex> lock(rig.mu);
    EXPECT_EQ(rig.start_enables[1], 41 * 300 + 300 + 41 * 300);
    EXPECT_EQ(rig.reads, 42 + 2 + 41);
    EXPECT_TRUE(rig.records.empty());
}

TEST(AutoWorker, MovementOnThe41stPollStillTimesOut) {
    Rig rig;
    rig.script = {{0, ct(0, 0, 0)}, {41 * 300, ct(500, 0, 0)}};
    auto w = make_worker(rig);
    w->Resume();
    rig.await([&] { return rig.start_enables.size() == 1; });
    // After the resume the new reference already holds the moved counts.
    w->Resume();
    rig.await([&] { return rig.start_enables.size() == 2; });
    std::lock_guard<std::mutex> lock(rig.mu);
    EXPECT_TRUE(rig.records.empty());
}

TEST(AutoWorker, OneMoveThenRestRecordsExactlyOnePoint) {
    Rig rig;
    // Moving from 1000 to 1500 ms, at rest from 1500 ms on.
    rig.script = {{0, ct(0, 0, 0)}, {1000, ct(200, 0, 0)}, {1500, ct(400, 10, 0)}};
    auto w = make_worker(rig);
    w->Resume();
    rig.await([&] { return rig.start_enables.size() == 1; });
    std::lock_guard<std::mutex> lock(rig.mu);
    ASSERT_EQ(rig.records.size(), 1u);
    // Seen at the 1200 ms poll; the 1600 ms poll still differs; eight still
    // 200 ms polls follow.
    EXPECT_EQ(rig.records[0], 1600 + 8 * 200);
    EXPECT_GE(rig.records[0] - 1500, 8 * 200);
    EXPECT_EQ(rig.start_enables[0], rig.records[0] + 41 * 300);
}

TEST(AutoWorker, SlowDriftCountsAsMovementAgainstTheFixedReference) {
    Rig rig;
    // 10 counts per 300 ms: never 28 between two polls, but 30 after three.
    rig.counts_at = [](int64_t t) { return ct(static_cast<int32_t>(t / 300 * 10), 0, 0); };
    auto w = make_worker(rig);
    w->Resume();
    rig.await([&] { return !rig.records.empty(); });
    std::lock_guard<std::mutex> lock(rig.mu);
    // Moved at 900 ms; at most 10 counts per 200 ms poll is rest.
    EXPECT_EQ(rig.records[0], 900 + 8 * 200);
}

TEST(AutoWorker, JitterBelow28IsRestAnd28RestartsTheRestCount) {
    // Moved at the 1200 ms poll, phase B from 1200 ms.  Channels jitter by
    // 27 counts from poll to poll; `channel` instead holds still and steps by
    // `step` at 2000 ms.  Without a restart the point is recorded at
    // 1200 + 8 * 200 = 2800 ms, with one at 2000 + 8 * 200 = 3600 ms.
    struct Case {
        int channel; // -1: all three jitter, no step
        int32_t step;
        int64_t record_at;
    } cases[] = {
        {-1, 0, 2800}, {0, 27, 2800}, {1, -27, 2800}, {2, 27, 2800},
        {0, 28, 3600}, {1, -28, 3600}, {2, 28, 3600}, {1, 1000, 3600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel + 1 << " step " << c.step);
        Rig rig;
        rig.counts_at = [c](int64_t t) {
            if (t < 1000) return ct(0, 0, 0);
            const int32_t j = (t / 200) % 2 ? 27 : 0;
            CountTriple v = ct(5000 + j, 6000 + j, 7000 + j);
            if (c.channel >= 0) v.c[c.channel] = 9000 + (t >= 2000 ? c.step : 0);
            return v;
        };
        auto w = make_worker(rig);
        w->Resume();
        rig.await([&] { return !rig.records.empty(); });
        std::lock_guard<std::mutex> lock(rig.mu);
        EXPECT_EQ(rig.records[0], c.record_at);
    }
}

TEST(AutoWorker, ACordJitteringAboutItsZeroComesToRest) {
    // Cord 1 rests at its zero with one count of jitter, reading 0 and
    // 16777215 in turn; the other two moved at 1000 ms and rest from there.
    Rig rig;
    rig.counts_at = [](int64_t t) {
        const int32_t c1 = (t / 200) % 2 ? 16777215 : 0;
        return t < 1000 ? ct(c1, 0, 0) : ct(c1, 500, 700);
    };
    auto w = make_worker(rig);
    w->Resume();
    // Bounded in virtual time: without rest, phase B would never end.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(rig.mu);
            if (!rig.records.empty() || rig.now >= 60000) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    w->Terminate();
    w->WaitFor();
    ASSERT_FALSE(rig.records.empty()) << "no rest seen across the counter wrap";
    EXPECT_EQ(rig.records[0], 1200 + 8 * 200);
}

TEST(AutoWorker, ResumeWhileRunningDoesNotRestart) {
    Rig rig;
    rig.gated = true;
    rig.script = {{0, ct(0, 0, 0)}, {1000, ct(300, 300, 300)}};
    auto w = make_worker(rig);
    w->Resume();
    rig.step(4); // polls at 300..1200 ms: moved; now in phase B
    rig.step(3);
    w->Resume(); // "Start" again while running
    EXPECT_FALSE(w->Suspended());
    rig.step(4);
    {
        std::lock_guard<std::mutex> lock(rig.mu);
        EXPECT_TRUE(rig.records.empty());
        EXPECT_EQ(rig.now, 1200 + 7 * 200);
    }
    rig.step(1); // eighth still poll
    std::lock_guard<std::mutex> lock(rig.mu);
    ASSERT_EQ(rig.records.size(), 1u);
    EXPECT_EQ(rig.records[0], 1200 + 8 * 200);
}

// Stopping in each state ends the thread without waiting out a poll.
TEST(AutoWorker, TerminateEndsPausedRunningAndTimedOutWorkers) {
    enum class State { NeverStarted, MidWait, PausedAfterTimeout };
    for (State s : {State::NeverStarted, State::MidWait, State::PausedAfterTimeout}) {
        SCOPED_TRACE(static_cast<int>(s));
        Rig rig;
        rig.gated = s == State::MidWait;
        auto w = make_worker(rig);
        if (s == State::MidWait) {
            w->Resume();
            rig.step(2);
        } else if (s == State::PausedAfterTimeout) {
            w->Resume();
            rig.await([&] { return !rig.start_enables.empty(); });
        }
        const int reads_before = [&] {
            std::lock_guard<std::mutex> lock(rig.mu);
            return rig.reads;
        }();
        w->Terminate();
        w->WaitFor();
        EXPECT_TRUE(w->Finished());
        std::lock_guard<std::mutex> lock(rig.mu);
        EXPECT_EQ(rig.reads, reads_before); // ended, not resumed into a poll
        EXPECT_TRUE(rig.records.empty());
    }
}

// A real-time wait stretched to an hour: only the interruption can end it.
class LongWait final : public kdx::WorkerClock {
public:
    double now_ms() override { return inner.now_ms(); }
    void sleep_until(double) override {
        entered = true;
        inner.sleep_for(3.6e6);
    }
    void interrupt() override { inner.interrupt(); }
    std::atomic<bool> entered{false};
    kdx::RealClock inner;
};

TEST(AutoWorker, StopWakesARealTimeWaitAtOnce) {
    Rig rig;
    auto wait = std::make_unique<LongWait>();
    LongWait *lw = wait.get();
    measure_thread_type w(rig.hooks(), std::move(wait));
    w.Resume();
    while (!lw->entered) std::this_thread::yield();
    w.Terminate();
    w.WaitFor(); // hangs if the wait is not woken
    EXPECT_TRUE(w.Finished());
}

TEST(RealClock, InterruptIsSticky) {
    kdx::RealClock clock;
    clock.interrupt();
    clock.sleep_for(3.6e6); // returns at once
    SUCCEED();
}

TEST(AutoWorker, DestructorStopsARunningWorker) {
    Rig rig;
    rig.gated = true;
    {
        auto w = make_worker(rig);
        w->Resume();
        rig.step(1);
    }
    SUCCEED();
}

} // namespace
