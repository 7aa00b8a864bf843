#include "monitor_worker.h"

namespace kdx {

MonitorWorker::MonitorWorker(Hooks hooks) : hooks_(std::move(hooks)) {
    thread_ = std::thread([this] { run(); });
}

MonitorWorker::~MonitorWorker() { join(); }

void MonitorWorker::resume() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!paused_) return;
        paused_ = false;
    }
    cv_.notify_all();
}

void MonitorWorker::pause() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = true;
}

bool MonitorWorker::paused() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paused_;
}

void MonitorWorker::request_stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

void MonitorWorker::join() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void MonitorWorker::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !paused_ || stop_; });
            if (stop_) break;
        }
        if (hooks_.dialog_visible && hooks_.dialog_visible() && hooks_.show_live_point) hooks_.show_live_point();
        if (hooks_.update_readings) hooks_.update_readings();
        iterations_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
    }
    finished_.store(true, std::memory_order_release);
}

} // namespace kdx
