#include "auto_worker.h"

#include <cstdlib>

namespace kdx {

bool is_still(const CountTriple &a, const CountTriple &b) {
    for (int i = 0; i < 3; ++i) {
        // Counts run modulo 2^24: the movement is the shorter way round, so
        // a cord jittering about its zero (0 <-> 16777215) stands still.
        const uint32_t fwd = (static_cast<uint32_t>(a.c[i]) - static_cast<uint32_t>(b.c[i])) & 0xFFFFFFu;
        const int32_t d = fwd >= 0x800000u ? static_cast<int32_t>(fwd) - 0x1000000 : static_cast<int32_t>(fwd);
        if (d >= 28 || d <= -28) return false;
    }
    return true;
}

void RealTimeWait::wait(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, ms, [this] { return interrupted_; });
}

void RealTimeWait::interrupt() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        interrupted_ = true;
    }
    cv_.notify_all();
}

measure_thread_type::measure_thread_type(Hooks hooks, std::unique_ptr<WorkerWait> wait)
    : hooks_(std::move(hooks)), wait_(wait ? std::move(wait) : std::make_unique<RealTimeWait>()) {
    thread_ = std::thread([this] { Execute(); });
}

measure_thread_type::~measure_thread_type() {
    Terminate();
    WaitFor();
}

void measure_thread_type::Resume() { gate_.resume(); }

bool measure_thread_type::Suspended() const { return gate_.paused(); }

void measure_thread_type::Terminate() {
    gate_.request_stop();
    wait_->interrupt();
}

bool measure_thread_type::Finished() const { return finished_.load(std::memory_order_acquire); }

void measure_thread_type::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

bool measure_thread_type::sleep(std::chrono::milliseconds ms) {
    if (gate_.stop_requested()) return false;
    wait_->wait(ms);
    return !gate_.stop_requested();
}

CountTriple measure_thread_type::read() const {
    CountTriple c{};
    hooks_.read(&c);
    return c;
}

void measure_thread_type::Execute() {
    struct MarkFinished {
        measure_thread_type *self;
        ~MarkFinished() { self->finished_.store(true, std::memory_order_release); }
    } mark{this};

    if (!gate_.wait_while_paused()) return;
    for (;;) {
        // A: wait for movement, judged against a fixed reference.
        CountTriple reference = read();
        CountTriple current{};
        int polls = 0;
        for (;;) {
            if (!sleep(kMovePoll)) return;
            current = read();
            ++polls;
            if (polls > kMovePollLimit) {
                // Paused before "Start" is enabled, so that a click on the
                // enabled button always finds a paused worker to resume.
                gate_.pause();
                hooks_.run_on_ui(hooks_.enable_start);
                if (!gate_.wait_while_paused()) return;
                reference = read();
                if (!sleep(kMovePoll)) return;
                current = read();
                polls = 0;
            }
            if (!is_still(reference, current)) break;
        }

        // B: wait for rest, judged poll to poll.
        current = read();
        int rest = 0;
        while (rest < kRestPolls) {
            const CountTriple previous = current;
            if (!sleep(kRestPoll)) return;
            current = read();
            rest = is_still(previous, current) ? rest + 1 : 0;
        }

        // C
        hooks_.run_on_ui(hooks_.record_measurement);
    }
}

} // namespace kdx
