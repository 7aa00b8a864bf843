// What the view's benchmarks measure of the window's thread: its own CPU
// time, the turns of its event loop, and the face of points they follow.
#pragma once

#include <QAbstractEventDispatcher>
#include <QObject>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "kdxtest/point_file.h"

namespace kdx::bench {

// The calling thread's own CPU time, without what other programs took of the core.
inline double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// The 99th percentile of `v`; 0 for none.
inline double p99(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::size_t(0.99 * double(v.size() - 1))];
}

// Every turn of this thread's event loop while it lives, from waking to
// sleeping again: the longest is how long the window stood still.
class Turns {
public:
    Turns() {
        QAbstractEventDispatcher *events = QAbstractEventDispatcher::instance();
        awake_ = QObject::connect(events, &QAbstractEventDispatcher::awake, [this] {
            if (!up_) {
                woke_ = Clock::now();
                woke_cpu_ = thread_cpu_ms();
            }
            up_ = true;
        });
        asleep_ = QObject::connect(events, &QAbstractEventDispatcher::aboutToBlock, [this] {
            if (up_) {
                wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - woke_).count());
                cpu_ms.push_back(thread_cpu_ms() - woke_cpu_);
            }
            up_ = false;
        });
    }
    ~Turns() {
        QObject::disconnect(awake_);
        QObject::disconnect(asleep_);
    }
    Turns(const Turns &) = delete;
    Turns &operator=(const Turns &) = delete;

    std::vector<double> wall_ms, cpu_ms;

private:
    using Clock = std::chrono::steady_clock;
    QMetaObject::Connection awake_, asleep_;
    Clock::time_point woke_;
    double woke_cpu_ = 0;
    bool up_ = false;
};

// Every event the window's thread handles while it lives, each timed from
// its delivery to its return (a handler, a paint, a worker's answer), with
// the thread's own CPU time: what no turn count can miss.  Needs the
// benchmarks' TimedApplication (qt_bench_main.cpp); one at a time.
class Handlers {
public:
    Handlers() { current() = this; }
    ~Handlers() { current() = nullptr; }
    Handlers(const Handlers &) = delete;
    Handlers &operator=(const Handlers &) = delete;

    std::vector<double> wall_ms, cpu_ms;

    static Handlers *&current() {
        static Handlers *h = nullptr;
        return h;
    }
};

// Line k of a gently wavy face, 250 points a row 2 mm apart, at z about 400.
inline std::string face_line(int k) {
    return kdx::test::measurement_line(900 + (k % 250) * 2.0, 300 + (k / 250) * 2.0,
                                       400 + 0.01 * std::sin(1.7 * k) + 0.005 * std::cos(0.37 * k));
}

inline std::string face_lines(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += face_line(k);
    return s;
}

} // namespace kdx::bench
