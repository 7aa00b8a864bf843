// The pause, resume and stop gate of a worker thread: the automatic
// measurement and the live monitor each run behind one.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kdx {

class PauseGate {
public:
    explicit PauseGate(bool paused = true) : paused_(paused) {}
    PauseGate(const PauseGate &) = delete;
    PauseGate &operator=(const PauseGate &) = delete;

    // Lets a paused worker go on; does nothing to a running one.
    void resume();
    // Takes effect where the worker next waits at the gate.
    void pause();
    bool paused() const;

    // Sticky: wakes a paused worker, and every later wait returns at once.
    void request_stop();
    bool stop_requested() const;

    // Blocks while paused; false once a stop has been requested.
    bool wait_while_paused();

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool paused_;
    bool stop_ = false;
};

} // namespace kdx
