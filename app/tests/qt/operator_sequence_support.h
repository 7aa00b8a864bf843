// Pieces of the whole-sequence test: a rig that moves in real time while the
// UI thread is busy inside a handler, and a watchdog that turns a hang into a
// failure that names the step it hung in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CounterTree.h"
#include "RigModel.h"
#include "RigLink.h"

namespace kdx::test {

// The rig model on the steady clock, written to the rig link (and to a
// counter tree, when given) every couple of milliseconds by a thread of its
// own.  Because the positions come from the clock, a late write still shows
// where the cords are at that moment.
class RealTimeRig {
public:
    explicit RealTimeRig(RigLink &link, CounterTree *tree = nullptr) : link_(link), tree_(tree), model_(clock_) {
        write_locked();
        thread_ = std::thread([this] { run(); });
    }
    ~RealTimeRig() { stop(); }
    RealTimeRig(const RealTimeRig &) = delete;
    RealTimeRig &operator=(const RealTimeRig &) = delete;

    void stop() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Changes the mode `delay` from now (the operator needs a moment too).
    void set_mode(rig::Mode m, int bar_cord = 1, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        later(delay, [m, bar_cord](rig::RigModel &r) { r.set_mode(m, bar_cord); });
    }
    void move_probe(rig::Vec3 p, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        later(delay, [p](rig::RigModel &r) { r.move_probe(p); });
    }

    // Runs `act` on the model now, between two writes: settings, paths.
    void apply(const std::function<void(rig::RigModel &)> &act) {
        std::lock_guard<std::mutex> l(mu_);
        act(model_);
    }

    // Nothing pending, every motion over, and the link shows where the
    // cords have come to rest.
    bool at_rest() {
        std::lock_guard<std::mutex> l(mu_);
        return pending_.empty() && !model_.moving() && written_ == model_.exact_positions();
    }
    rig::RigParams params() {
        std::lock_guard<std::mutex> l(mu_);
        return model_.params();
    }
    std::optional<rig::Vec3> probe_in_measuring_frame() {
        std::lock_guard<std::mutex> l(mu_);
        return model_.probe_in_measuring_frame();
    }
    void set_setup(rig::SetupPreset p, uint32_t seed) {
        std::lock_guard<std::mutex> l(mu_);
        model_.set_setup(p, seed);
    }
    std::array<double, 3> top_cords_to_type() {
        std::lock_guard<std::mutex> l(mu_);
        return model_.top_cords_to_type();
    }
    std::vector<rig::Vec3> bar_pose_tour(int rounds) {
        std::lock_guard<std::mutex> l(mu_);
        return model_.bar_pose_tour(rounds);
    }
    // The centre of the base triangle, on the floor.
    rig::Vec3 centre() {
        std::lock_guard<std::mutex> l(mu_);
        const auto &b = model_.params().base;
        return (b[0] + b[1] + b[2]) * (1.0 / 3.0);
    }

private:
    struct Pending {
        int64_t at_ms;
        std::function<void(rig::RigModel &)> act;
    };

    void later(std::chrono::milliseconds delay, std::function<void(rig::RigModel &)> act) {
        {
            std::lock_guard<std::mutex> l(mu_);
            pending_.push_back({clock_.now_ms() + delay.count(), std::move(act)});
        }
        cv_.notify_all();
    }

    void write_locked() {
        written_ = model_.positions();
        link_.set_positions(written_[0], written_[1], written_[2]);
        if (tree_ != nullptr) tree_->set_positions(written_[0], written_[1], written_[2]);
    }

    void run() {
        std::unique_lock<std::mutex> l(mu_);
        while (!stop_) {
            const int64_t now = clock_.now_ms();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->at_ms <= now) {
                    it->act(model_);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            write_locked();
            cv_.wait_for(l, std::chrono::milliseconds(2));
        }
    }

    RigLink &link_;
    CounterTree *tree_;
    rig::SteadyClock clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    rig::RigModel model_;
    std::vector<Pending> pending_;
    std::array<int64_t, 3> written_{};
    bool stop_ = false;
    std::thread thread_;
};

// Ends the process with the name of the current step if the test has not
// finished within `limit`: a capture that never sees its cord move waits
// forever inside the click handler, where no test timeout can reach it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> l(mu_);
            if (!cv_.wait_for(l, limit, [this] { return done_; })) {
                std::fprintf(stderr, "operator sequence: no progress within %lld s, stuck at: %s\n",
                             static_cast<long long>(limit.count()), step_.load());
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void step(const char *name) { step_.store(name); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<const char *> step_{"start"};
    std::thread thread_;
};

} // namespace kdx::test
