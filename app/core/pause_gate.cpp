/*
 * Keeps two flags, paused and stop, under one mutex, with a condition variable to wake the waiting
 * worker when either changes in its favour.
 */
#include "pause_gate.h"

namespace kdx {

void PauseGate::resume() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!paused_) return;
        paused_ = false;
    }
    cv_.notify_all();
}

void PauseGate::pause() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
}

bool PauseGate::paused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paused_;
}

void PauseGate::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool PauseGate::stop_requested() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
}

bool PauseGate::wait_while_paused() {
    std::unique_lock<std::mutex> lock(mu_);
    // The flags are tested before sleeping, so an earlier resume or stop is not missed.
    cv_.wait(lock, [this] { return !paused_ || stop_; });
    return !stop_;
}

} // namespace kdx
