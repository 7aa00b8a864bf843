#include "worker_clock.h"

#include <chrono>

namespace kdx {

double RealClock::now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void RealClock::sleep_until(double t_ms) {
    const auto until = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(t_ms)));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [this] { return interrupted_; });
}

void RealClock::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        interrupted_ = true;
    }
    cv_.notify_all();
}

} // namespace kdx
