#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "monitor_worker.h"

namespace {

using namespace std::chrono_literals;

// Counts the requests and lets a test wait until a number has been reached.
struct Counters {
    std::mutex mu;
    std::condition_variable cv;
    int updates = 0;
    int live_points = 0;
    std::atomic<bool> dialog{false};

    kdx::MonitorWorker::Hooks hooks() {
        return {[this] { return dialog.load(); },
                [this] {
                    std::lock_guard<std::mutex> l(mu);
                    ++live_points;
                },
                [this] {
                    {
                        std::lock_guard<std::mutex> l(mu);
                        ++updates;
                    }
                    cv.notify_all();
                    std::this_thread::yield();
                }};
    }
    void wait_updates(int n) {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return updates >= n; });
    }
    std::pair<int, int> snapshot() {
        std::lock_guard<std::mutex> l(mu);
        return {updates, live_points};
    }
};

TEST(MonitorWorker, CreatedPausedAndDoesNothing) {
    Counters c;
    kdx::MonitorWorker w(c.hooks());
    EXPECT_TRUE(w.paused());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.snapshot().first, 0);
    EXPECT_EQ(w.iterations(), 0u);
}

TEST(MonitorWorker, LivePointOnlyWhileTheDialogIsVisible) {
    Counters c;
    kdx::MonitorWorker w(c.hooks());
    w.resume();
    c.wait_updates(20);
    EXPECT_EQ(c.snapshot().second, 0);
    c.dialog = true;
    const int seen = c.snapshot().first;
    c.wait_updates(seen + 20);
    w.pause();
    const auto [updates, points] = c.snapshot();
    // Every iteration after the switch asked for the point before the counts.
    EXPECT_GE(points, 18);
    EXPECT_LE(points, updates);
}

TEST(MonitorWorker, PauseStopsTheRequestsAndResumeRestartsThem) {
    Counters c;
    kdx::MonitorWorker w(c.hooks());
    w.resume();
    w.resume(); // resuming a running worker does nothing
    c.wait_updates(10);
    w.pause();
    w.pause();
    // One iteration may still be under way when the pause is set.
    int frozen = c.snapshot().first;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        const int now = c.snapshot().first;
        if (now == frozen) break;
        frozen = now;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.snapshot().first, frozen);
    w.resume();
    c.wait_updates(frozen + 10);
}

TEST(MonitorWorker, StopsWhilePaused) {
    Counters c;
    kdx::MonitorWorker w(c.hooks());
    w.join();
    EXPECT_TRUE(w.finished());
    EXPECT_EQ(c.snapshot().first, 0);
}

TEST(MonitorWorker, StopsWhileRunningAfterTheCurrentIteration) {
    Counters c;
    c.dialog = true;
    kdx::MonitorWorker w(c.hooks());
    w.resume();
    c.wait_updates(5);
    w.request_stop();
    w.join();
    EXPECT_TRUE(w.finished());
    const auto [updates, points] = c.snapshot();
    EXPECT_EQ(static_cast<uint64_t>(updates), w.iterations());
    EXPECT_EQ(points, updates); // the loop never ends between its two steps
}

TEST(MonitorWorker, StopWaitsForARequestBeingServed) {
    // A slow UI: the stop is requested while a request is in progress and
    // only takes effect when it has been served.
    std::atomic<bool> in_request{false}, release{false};
    kdx::MonitorWorker w({nullptr, nullptr, [&] {
                              in_request = true;
                              while (!release) std::this_thread::sleep_for(1ms);
                          }});
    w.resume();
    while (!in_request) std::this_thread::sleep_for(1ms);
    w.request_stop();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(w.finished());
    release = true;
    w.join();
    EXPECT_TRUE(w.finished());
    EXPECT_EQ(w.iterations(), 1u);
}

TEST(MonitorWorker, DestructorStopsARunningWorker) {
    Counters c;
    {
        kdx::MonitorWorker w(c.hooks());
        w.resume();
        c.wait_updates(3);
    }
    SUCCEED();
}

} // namespace
