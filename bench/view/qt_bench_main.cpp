// The points view's benchmarks need a QApplication; offscreen unless told.
// Its events are timed one by one while a kdx::bench::Handlers lives.
#include <QApplication>

#include <benchmark/benchmark.h>
#include <chrono>

#include "window_thread.h"

namespace {

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        kdx::bench::Handlers *h = kdx::bench::Handlers::current();
        if (!h || depth_ > 0) return QApplication::notify(receiver, event);
        ++depth_;
        const double c0 = kdx::bench::thread_cpu_ms();
        const auto t0 = std::chrono::steady_clock::now();
        const bool done = QApplication::notify(receiver, event);
        h->wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        h->cpu_ms.push_back(kdx::bench::thread_cpu_ms() - c0);
        --depth_;
        return done;
    }

private:
    int depth_ = 0; // an event sent from a handler is part of that handler's time
};

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
