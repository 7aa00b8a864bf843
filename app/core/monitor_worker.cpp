/*
 * Repeats the UI requests on its own thread while the gate is open. Pause and stop are noticed
 * only between iterations, so one already begun runs to its end.
 */
#include "monitor_worker.h"

namespace kdx {

MonitorWorker::MonitorWorker(Hooks hooks) : hooks_(std::move(hooks)) {
    thread_ = std::thread([this] { run(); });
}

MonitorWorker::~MonitorWorker() { join(); }

void MonitorWorker::resume() { gate_.resume(); }

void MonitorWorker::pause() { gate_.pause(); }

bool MonitorWorker::paused() const { return gate_.paused(); }

void MonitorWorker::request_stop() { gate_.request_stop(); }

void MonitorWorker::join() {
    // Stopping first wakes a paused worker; without it the join would wait forever.
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void MonitorWorker::run() {
    while (gate_.wait_while_paused()) {
        if (hooks_.dialog_visible && hooks_.dialog_visible() && hooks_.show_live_point) hooks_.show_live_point();
        if (hooks_.update_readings) hooks_.update_readings();
        iterations_.fetch_add(1, std::memory_order_relaxed);
    }
    finished_.store(true, std::memory_order_release);
}

} // namespace kdx
