// Pieces shared by the operator program's benchmarks: the built library
// over a rig link of this process's own, a probe that keeps moving, the
// windows, and the delay of posted events.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <exception>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RigLink.h"
#include "Unit1.h"
#include "Unit2.h"
#include "encodercard.h"

namespace kdx::bench {

namespace fs = std::filesystem;

struct Setup {
    EncoderCard card;
    kdx::RigLink link;
    fs::path dir;
};

inline Setup *g_setup = nullptr;

// Loads the library over a rig link of this process's own, and sets it up
// so that every live point can be computed: 0.1 mm per count, a 1000 mm
// equilateral base triangle, 800 mm top cords.
inline void load_and_set_up(Setup &s) {
    s.dir = fs::temp_directory_path() / ("kdx-operator-bench-" + std::to_string(getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    fs::current_path(s.dir);
    const std::string link_path = (s.dir / "rig-link").string();
    setenv("KORDAVEX_RIG", link_path.c_str(), 1);
    unsetenv("KORDAVEX_CARD");
    if (s.link.open(link_path) != kdx::RigLink::Status::Ok) throw std::runtime_error("cannot open the rig link");
    const kdx::BindResult r = kdx::bind_encoder_card(s.card, {KDX_LIBRARY_PATH}, false);
    if (!r.ok) throw std::runtime_error(r.error);

    const EncoderCard &k = s.card;
    s.link.set_positions(0, 0, 0);
    k.configure_encoders("768", "1000");
    for (int c = 1; c <= 3; ++c) {
        s.link.set_position(c, 10000);
        k.calibrate_encoder(c);
        s.link.set_position(c, 0);
    }
    s.link.set_positions(10000, 10000, 10000);
    Vector3 d{};
    k.cord_length(&d);
    s.link.set_positions(2000, 2000, 2000);
    k.init_top_cords("800", "800", "800");
}

// Moves the probe a little on every channel, continuously, so that every
// live point differs from the last shown one.
class Mover {
public:
    explicit Mover(kdx::RigLink &link) : link_(link) {
        thread_ = std::thread([this] {
            int64_t i = 0;
            while (!stop_.load(std::memory_order_relaxed)) {
                const int64_t d = i++ % 200;
                link_.set_positions(2000 + d, 2000 + d, 2000 + d);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    ~Mover() {
        stop_ = true;
        thread_.join();
    }

private:
    kdx::RigLink &link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The operator program's windows, the dialog shown or not.
struct Windows {
    kdx::ui::OperatorWindows w;
    explicit Windows(bool dialog_visible) {
        w = kdx::ui::open_operator_windows(g_setup->card);
        if (dialog_visible) w.dialog->show();
        QCoreApplication::processEvents();
    }
    ~Windows() { kdx::ui::close_operator_windows(w); }
    uint64_t updates() const { return w.form->MonitorThread->iterations(); }
};

inline void run_loop_for(std::chrono::milliseconds ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Posted events and timers while the monitor runs with the dialog visible
// and the probe moving: the delay from posting to delivery, and how late a
// 2 ms precise timer fires.
class Receiver : public QObject {
public:
    std::vector<double> delays_ms;

    // Each event carries its own posting time: one delivered late must not
    // be timed from a later post.
    void post() { QCoreApplication::postEvent(this, new Stamped); }

protected:
    struct Stamped : QEvent {
        Stamped() : QEvent(QEvent::User) {}
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };
    void customEvent(QEvent *e) override {
        const auto at = static_cast<Stamped *>(e)->at;
        delays_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    }
};

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

// The whole main of an operator-program benchmark: the application, the
// library over the rig link, the benchmarks, and the folder removed after.
inline int run_operator_benchmarks(const char *name, int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Setup setup;
    try {
        load_and_set_up(setup);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    g_setup = &setup;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(setup.dir);
    return 0;
}

} // namespace kdx::bench
