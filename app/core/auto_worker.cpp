/*
 * Polls the three counts on a worker thread: it waits until they leave a fixed reference, waits
 * until they settle, has the UI thread record a point, then starts over. The gate holds the worker
 * at the start and after a long spell without movement, and a stop request ends the loop at its
 * next sleep or gate wait.
 */
#include "auto_worker.h"

#include "scan.h"

namespace kdx {

bool is_still(const CountTriple &a, const CountTriple &b) { return !counts_moved(a, b, 28); }

measure_thread_type::measure_thread_type(Hooks hooks, std::unique_ptr<WorkerClock> clock)
    : hooks_(std::move(hooks)), clock_(clock ? std::move(clock) : std::make_unique<RealClock>()) {
    // Started last, because Execute uses the hooks, the clock and the gate from its first moment.
    thread_ = std::thread([this] { Execute(); });
}

measure_thread_type::~measure_thread_type() {
    Terminate();
    WaitFor();
}

void measure_thread_type::Resume() { gate_.resume(); }

bool measure_thread_type::Suspended() const { return gate_.paused(); }

void measure_thread_type::Terminate() {
    // The stop flag goes up before the interrupt, so that a sleep cut short finds it set and
    // returns false.
    gate_.request_stop();
    clock_->interrupt();
}

bool measure_thread_type::Finished() const { return finished_.load(std::memory_order_acquire); }

void measure_thread_type::WaitFor() {
    if (thread_.joinable()) thread_.join();
}

bool measure_thread_type::sleep(std::chrono::milliseconds ms) {
    if (gate_.stop_requested()) return false;
    clock_->sleep_for(static_cast<double>(ms.count()));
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
            // The 41st poll, after about 12.3 s of 300 ms waits, pauses the worker even if that
            // poll saw movement.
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
            // With the reference fixed, slow drift adds up: 10 counts per poll reach 30 on the
            // third and end the wait.
            if (!is_still(reference, current)) break;
        }

        // B: wait for rest, judged poll to poll.
        current = read();
        int rest = 0;
        while (rest < kRestPolls) {
            const CountTriple previous = current;
            if (!sleep(kRestPoll)) return;
            current = read();
            // One moving poll restarts the run, so rest takes eight still intervals in a row,
            // about 1.6 s.
            rest = is_still(previous, current) ? rest + 1 : 0;
        }

        // C
        hooks_.run_on_ui(hooks_.record_measurement);
    }
}

} // namespace kdx
