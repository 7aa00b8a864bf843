// Automatic measurement worker: records a point each time the probe has been
// moved and has come to rest.  Qt-free; the reads, the waits and the hand-off
// to the UI thread are injected so that the logic runs over scripted counts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "kordavex.h"
#include "pause_gate.h"
#include "worker_clock.h"

namespace kdx {

// True when every channel differs by less than 28 counts, the difference
// taken modulo 2^24 the shorter way round (within +-2^23).
bool is_still(const CountTriple &a, const CountTriple &b);

class measure_thread_type {
public:
    static constexpr std::chrono::milliseconds kMovePoll{300};
    static constexpr int kMovePollLimit = 40;
    static constexpr std::chrono::milliseconds kRestPoll{200};
    static constexpr int kRestPolls = 8;

    struct Hooks {
        // Reads the three counts; called on the worker's thread.
        std::function<void(CountTriple *)> read;
        // Runs `fn` on the UI thread and returns once it has run.
        std::function<void(const std::function<void()> &fn)> run_on_ui;
        // UI operations, run through run_on_ui.
        std::function<void()> record_measurement;
        std::function<void()> enable_start;
    };

    // Starts the thread, paused.  `clock` defaults to real time.
    explicit measure_thread_type(Hooks hooks, std::unique_ptr<WorkerClock> clock = nullptr);
    // Stops and joins if the owner has not done so; the owner must make
    // sure no UI request can be left pending then (see Terminate/Finished).
    ~measure_thread_type();
    measure_thread_type(const measure_thread_type &) = delete;
    measure_thread_type &operator=(const measure_thread_type &) = delete;

    // Resumes a paused worker; does nothing to a running one.
    void Resume();
    bool Suspended() const;
    // Asks the worker to stop: wakes it from a pause or a wait at once.
    void Terminate();
    // True once the thread function has returned; WaitFor then cannot block.
    bool Finished() const;
    // Joins the thread.  The caller keeps serving UI requests until
    // Finished() before calling it from the UI thread.
    void WaitFor();

private:
    void Execute();
    // One poll interval; false when asked to stop.
    bool sleep(std::chrono::milliseconds ms);
    CountTriple read() const;

    Hooks hooks_;
    std::unique_ptr<WorkerClock> clock_;
    PauseGate gate_{true};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace kdx
