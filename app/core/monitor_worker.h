// The live monitor's loop, free of any UI toolkit: the two UI requests are
// injected and each is expected to return only once the UI has served it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "pause_gate.h"

namespace kdx {

class MonitorWorker {
public:
    struct Hooks {
        std::function<bool()> dialog_visible;   // read on the worker thread
        std::function<void()> show_live_point;  // run on the UI, waits for it
        std::function<void()> update_readings;  // run on the UI, waits for it
    };

    // Starts the thread, paused.
    explicit MonitorWorker(Hooks hooks);
    // Stops and joins; the owner must have served pending UI requests first
    // (see request_stop / finished) if the hooks wait on the UI.
    ~MonitorWorker();
    MonitorWorker(const MonitorWorker &) = delete;
    MonitorWorker &operator=(const MonitorWorker &) = delete;

    // Takes effect between two iterations; resuming a running worker and
    // pausing a paused one do nothing.
    void resume();
    void pause();
    bool paused() const;

    // Asks the loop to end and wakes it if paused.  Does not wait.
    void request_stop();
    // True once the loop has ended (the thread is then about to exit).
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // request_stop, then wait for the thread.
    void join();

    // Completed iterations, for tests and the benchmark.
    uint64_t iterations() const { return iterations_.load(std::memory_order_relaxed); }

private:
    void run();

    Hooks hooks_;
    PauseGate gate_{true};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> iterations_{0};
    std::thread thread_;
};

} // namespace kdx
