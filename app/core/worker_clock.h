// The workers' time line and their sleeps, injected so that the loops run on
// a virtual clock in tests.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kdx {

// `interrupt` is sticky: once called (by a stop request, from any thread)
// every running and later sleep returns at once, so a stop never waits out
// a poll interval.
class WorkerClock {
public:
    virtual ~WorkerClock() = default;
    virtual double now_ms() = 0;
    virtual void sleep_until(double t_ms) = 0;
    virtual void interrupt() = 0;
    void sleep_for(double ms) { sleep_until(now_ms() + ms); }
};

// The steady clock, sleeping on a condition variable.
class RealClock final : public WorkerClock {
public:
    double now_ms() override;
    void sleep_until(double t_ms) override;
    void interrupt() override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool interrupted_ = false;
};

} // namespace kdx
