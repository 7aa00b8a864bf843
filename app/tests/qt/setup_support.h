// Shared pieces of the setup window tests: a scripted card, the real
// library with its own rig link and working directory, and small helpers.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "CounterTree.h"
#include "RigLink.h"
#include "Unit1.h"
#include "encodercard.h"

namespace kdx::test {

// A card whose answers the test sets.  Every call but the reads is logged
// with its arguments; all calls come from the UI thread.
struct FakeCard {
    std::mutex mu;
    CountTriple counts{};
    int reads = 0;
    std::vector<std::string> calls;
    bool visible_at_configure = false;
    std::function<bool()> window_visible; // asked during configure_encoders
    int32_t read_parameter_result = -1;
    ParameterBlock block{};
    int32_t create_result = 0;
    Vector3 cord{};
    bool cord_throws = false;

    static FakeCard &get() {
        static FakeCard f;
        return f;
    }
    void reset() {
        std::lock_guard<std::mutex> l(mu);
        counts = CountTriple{};
        reads = 0;
        calls.clear();
        visible_at_configure = false;
        window_visible = nullptr;
        read_parameter_result = -1;
        block = ParameterBlock{};
        create_result = 0;
        cord = Vector3{};
        cord_throws = false;
    }
    void log(std::string s) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }
    void set_counts(int a, int b, int c) {
        std::lock_guard<std::mutex> l(mu);
        counts = CountTriple{{a, b, c}};
    }

    static EncoderCard card() {
        EncoderCard c;
        c.read_encoders_ = [](CountTriple *out) {
            auto &f = get();
            std::lock_guard<std::mutex> l(f.mu);
            ++f.reads;
            *out = f.counts;
        };
        c.configure_encoders = [](const char *a, const char *b) {
            auto &f = get();
            if (f.window_visible) f.visible_at_configure = f.window_visible();
            f.log(std::string("configure_encoders ") + a + " " + b);
            f.set_counts(0, 0, 0);
        };
        c.reset_encoders_ = [] {
            get().log("reset_encoders_");
            get().set_counts(0, 0, 0);
        };
        c.calibrate_encoder = [](int32_t ch) {
            auto &f = get();
            int count = 0;
            {
                std::lock_guard<std::mutex> l(f.mu);
                count = f.counts.c[ch - 1];
            }
            f.log("calibrate_encoder " + std::to_string(ch));
            if (count == 0) throw MeasurementFailure(MeasurementFailure::kFloatingPointFault);
        };
        c.cord_length = [](Vector3 *out) {
            auto &f = get();
            f.log("cord_length");
            if (f.cord_throws) throw MeasurementFailure(MeasurementFailure::kNegativeRoot);
            *out = f.cord;
        };
        c.measure = [](Vector3 *p, CountTriple *k) {
            get().log("measure");
            *p = Vector3{};
            *k = CountTriple{};
        };
        c.init_top_cords = [](const char *a, const char *b, const char *d) {
            get().log(std::string("init_top_cords ") + a + " " + b + " " + d);
        };
        c.read_parameter = [](ParameterBlock *out) {
            auto &f = get();
            f.log("read_parameter");
            if (f.read_parameter_result == 0) *out = f.block;
            return f.read_parameter_result;
        };
        c.create_mfile = [](const char *path) {
            get().log(std::string("create_mfile ") + path);
            return get().create_result;
        };
        c.close_mfile = [] { get().log("close_mfile"); };
        c.take_measurement = [](Vector3 *p, CountTriple *k) {
            get().log("take_measurement");
            *p = Vector3{};
            *k = CountTriple{};
        };
        return c;
    }
};

// What the process writes on stderr while `f` runs (the library writes
// there).
inline std::string stderr_of(const std::function<void()> &f) {
    std::fflush(stderr);
    std::FILE *tmp = std::tmpfile();
    const int saved = dup(2);
    if (tmp == nullptr || saved < 0 || dup2(fileno(tmp), 2) < 0) throw std::runtime_error("cannot capture stderr");
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(tmp);
    for (int c; (c = std::fgetc(tmp)) != EOF;) text += static_cast<char>(c);
    std::fclose(tmp);
    std::fputs(text.c_str(), stderr); // still shown
    return text;
}

// The real library, loaded once per process after its rig link and working
// directory are set.  ctest runs every test in a process of its own.  Built
// with KDX_TEST_COUNTER_TREE, the library reads kernel counters
// (KORDAVEX_CARD=counter) from a stand-in counter tree instead of the link;
// with KDX_TEST_COUNTER_DRIVER set, from that driver's tree as it stands at
// boot, found by looking, and `said` holds what the library said on loading.
struct RealLibrary {
    std::filesystem::path dir;
    std::string link_path;
    RigLink link;
    CounterTree tree;
    EncoderCard card;
    std::string said;

    // Where the encoders go besides the link: the counter tree when the
    // library reads it, else nowhere.
    CounterTree *counter_tree() { return tree.is_open() ? &tree : nullptr; }

    static RealLibrary &get() {
        static RealLibrary r;
        return r;
    }
    CountTriple read() {
        CountTriple c{};
        card.read_encoders_(&c);
        return c;
    }

    // Leaves nothing behind in the temporary directory.
    ~RealLibrary() {
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
        std::filesystem::remove_all(dir, ec);
    }

private:
    RealLibrary() {
        dir = std::filesystem::temp_directory_path() / ("kdx-app-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        link_path = (dir / "rig-link").string();
        setenv("KORDAVEX_RIG", link_path.c_str(), 1);
#ifdef KDX_TEST_COUNTER_TREE
        CounterDriver driver = CounterDriver::Ready;
        if (const char *d = std::getenv("KDX_TEST_COUNTER_DRIVER"); d != nullptr && !parse_counter_driver(d, driver))
            throw std::runtime_error(std::string("no such counter driver: ") + d);
        if (!tree.open((dir / "counters").string(), driver)) throw std::runtime_error("cannot write the counter tree");
        setenv("KORDAVEX_CARD", "counter", 1);
        setenv("KORDAVEX_COUNTER",
               (driver == CounterDriver::Ready ? tree.device_path() : tree.devices_path()).c_str(), 1);
#else
        unsetenv("KORDAVEX_CARD");
#endif
        if (link.open(link_path) != RigLink::Status::Ok) throw std::runtime_error("cannot open the rig link");
        kdx::BindResult r{};
        said = stderr_of([&] { r = bind_encoder_card(card, {KDX_LIBRARY_PATH}, false); });
        if (!r.ok) throw std::runtime_error(r.error);
    }
};

// A fresh working directory for one test.
inline std::filesystem::path fresh_workdir(const std::string &name) {
    const auto d = std::filesystem::temp_directory_path() / ("kdx-app-" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    std::filesystem::current_path(d);
    return d;
}

// Serves events until `done` or the time is up.  The limits are margins for
// a loaded machine (a load of 12 on two cores), not timings: a test that
// passes returns as soon as `done` holds.
inline bool spin_until(const std::function<bool()> &done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace kdx::test
