// The workers' pause/resume/stop gate, across threads (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pause_gate.h"

namespace {

using namespace std::chrono_literals;

TEST(PauseGate, APausedGateHoldsItsWorkerUntilResumed) {
    kdx::PauseGate gate; // paused
    EXPECT_TRUE(gate.paused());
    auto passed = std::async(std::launch::async, [&] { return gate.wait_while_paused(); });
    // Still held after a while (a gate that let it through fails here).
    EXPECT_EQ(passed.wait_for(50ms), std::future_status::timeout);
    gate.resume();
    EXPECT_TRUE(passed.get());
    EXPECT_FALSE(gate.paused());
    // A running gate lets every wait through at once; resuming it again
    // changes nothing.
    gate.resume();
    EXPECT_TRUE(gate.wait_while_paused());
    gate.pause();
    gate.pause();
    EXPECT_TRUE(gate.paused());
}

TEST(PauseGate, StopWakesEveryWaiterAndIsSticky) {
    kdx::PauseGate gate;
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [&] { return gate.wait_while_paused(); }));
    gate.request_stop();
    for (auto &w : waiters) EXPECT_FALSE(w.get());
    EXPECT_TRUE(gate.stop_requested());
    gate.resume(); // a resume after the stop does not undo it
    EXPECT_FALSE(gate.wait_while_paused());
    kdx::PauseGate running(false);
    running.request_stop();
    EXPECT_FALSE(running.wait_while_paused());
}

TEST(PauseGate, AWorkerLoopFollowsPausesResumesAndTheStop) {
    kdx::PauseGate gate;
    std::atomic<long> iterations{0};
    std::thread worker([&] {
        while (gate.wait_while_paused()) iterations.fetch_add(1, std::memory_order_relaxed);
    });
    // Two controllers toggle the gate at once, as the UI and a stop would.
    std::thread toggler([&] {
        for (int i = 0; i < 2000; ++i) {
            if (i % 2) gate.pause();
            else gate.resume();
        }
    });
    toggler.join();
    gate.resume();
    const long before = iterations.load();
    while (iterations.load() < before + 100) std::this_thread::yield();
    gate.pause();
    gate.request_stop();
    worker.join(); // returns: the stop reached a paused worker too
    EXPECT_GE(iterations.load(), before + 100);
}

} // namespace
