// A worker clock that the test moves on one sleep at a time: every sleep
// waits until the test grants it, so a test waits on outcomes, never on
// wall-clock time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "uithread.h"
#include "worker_clock.h"

namespace kdx::test {

struct SteppedTime {
    std::mutex mu;
    std::condition_variable cv;
    int64_t now = 0;
    int granted = 0;
    int waiting = 0;
    bool interrupted = false;

    // Lets `n` sleeps pass, serving the worker's UI requests, and returns
    // once it sits in its next sleep.
    void step(int n) {
        {
            std::lock_guard<std::mutex> lock(mu);
            granted += n;
        }
        cv.notify_all();
        kdx::ui::wait_serving_ui(
            [&] {
                std::lock_guard<std::mutex> lock(mu);
                return granted == 0 && waiting == 1;
            },
            std::chrono::milliseconds(1));
    }
};

class SteppedClock final : public kdx::WorkerClock {
public:
    explicit SteppedClock(SteppedTime &t) : t_(t) {}
    double now_ms() override {
        std::lock_guard<std::mutex> lock(t_.mu);
        return static_cast<double>(t_.now);
    }
    void sleep_until(double t) override {
        std::unique_lock<std::mutex> lock(t_.mu);
        ++t_.waiting;
        t_.cv.notify_all();
        t_.cv.wait(lock, [&] { return t_.granted > 0 || t_.interrupted; });
        --t_.waiting;
        if (t_.interrupted) return;
        --t_.granted;
        t_.now = std::max(t_.now, static_cast<int64_t>(std::llround(t)));
    }
    void interrupt() override {
        std::lock_guard<std::mutex> lock(t_.mu);
        t_.interrupted = true;
        t_.cv.notify_all();
    }

private:
    SteppedTime &t_;
};

} // namespace kdx::test
