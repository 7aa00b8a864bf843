// kdx-live-session: a headless stand-in for the operator program during an
// automatic-measurement session, for demos and screenshots of the view.
//
// It binds libkordavex.so as the operator program does, sets the card up
// on the rig link (zero, bar, base distances, top cords, all as the rig's
// default geometry puts the cords), saves kordavex.cfg beside the output
// file, opens the measurement file and runs the operator program's own
// automatic-measurement worker on it.  The rig simulator then moves the
// probe: `kordavex-rig --script TOUR` on the same link.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "RigLink.h"
#include "RigModel.h"
#include "auto_worker.h"
#include "encodercard.h"
#include "kordavex_version.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

const char *const kUsage =
    "Usage: kdx-live-session --link PATH --out FILE [--seconds N]\n"
    "Sets the emulated card up on the rig link PATH (the rig's default geometry),\n"
    "saves kordavex.cfg beside FILE, and records points into FILE whenever the\n"
    "probe has moved and come to rest, for N seconds (default 120) or until\n"
    "SIGINT/SIGTERM.  Start `kordavex-rig --link PATH --script TOUR` afterwards.\n";

} // namespace

int main(int argc, char **argv) {
    std::string link_path, out;
    int seconds = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--link" && i + 1 < argc) link_path = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--version") {
            std::printf("kdx-live-session %s\n", KORDAVEX_VERSION_STRING);
            return 0;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kdx-live-session: unexpected '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (link_path.empty() || out.empty() || seconds <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    out = std::filesystem::absolute(out).string();
    // The library finds the link through the environment when it loads.
    ::setenv("KORDAVEX_RIG", link_path.c_str(), 1);

    kdx::RigLink link;
    if (link.open(link_path, false) != kdx::RigLink::Status::Ok) {
        std::fprintf(stderr, "kdx-live-session: cannot open the link %s: %s\n", link_path.c_str(), link.error().c_str());
        return 1;
    }
    static EncoderCard card;
    const kdx::BindResult bound = kdx::bind_encoder_card(card);
    if (!bound.ok) {
        std::fprintf(stderr, "kdx-live-session: %s\n", bound.error.c_str());
        return 1;
    }
    // kordavex.cfg goes to the working folder: make that the output's folder.
    if (::chdir(std::filesystem::path(out).parent_path().c_str()) != 0) {
        std::perror("kdx-live-session: chdir");
        return 1;
    }

    // Where the rig's cords stand in each mode, from the rig's own model.
    kdx::rig::ManualClock clock;
    kdx::rig::RigModel model(clock);
    auto settle = [&](kdx::rig::Mode m, int cord = 1) {
        model.set_mode(m, cord);
        clock.advance(2 * kdx::rig::kModeChangeMs);
        const auto p = model.exact_positions();
        link.set_positions(p[0], p[1], p[2]);
        // The card's emulation reads the link; give it a moment to see it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    settle(kdx::rig::Mode::ZeroPosition);
    card.configure_encoders("768", "696.73");
    try {
        for (int c = 1; c <= 3; ++c) {
            settle(kdx::rig::Mode::CalibrationBar, c);
            card.calibrate_encoder(c);
        }
        settle(kdx::rig::Mode::BaseDistances);
        Vector3 d{};
        card.cord_length(&d);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kdx-live-session: setup failed: %s\n", e.what());
        return 1;
    }
    settle(kdx::rig::Mode::ZeroPosition);
    card.init_top_cords("30", "30", "30");
    link.close(); // the rig simulator takes the link over

    if (card.create_mfile(out.c_str()) != 0) {
        std::fprintf(stderr, "kdx-live-session: cannot create %s\n", out.c_str());
        return 1;
    }
    std::printf("kdx-live-session: recording into %s (pid %d)\n", out.c_str(), static_cast<int>(::getpid()));
    std::fflush(stdout);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::mutex ui; // the worker's hand-offs run one at a time, as on a UI thread
    int taken = 0;
    kdx::measure_thread_type::Hooks hooks;
    hooks.read = [](CountTriple *c) { card.read_encoders_(c); };
    hooks.run_on_ui = [&](const std::function<void()> &fn) {
        std::lock_guard<std::mutex> lock(ui);
        fn();
    };
    hooks.record_measurement = [&] {
        Vector3 p{};
        CountTriple c{};
        card.take_measurement(&p, &c);
        std::printf("measurement %d: %.6f %.6f %.6f\n", ++taken, p.v[0], p.v[1], p.v[2]);
        std::fflush(stdout);
    };
    hooks.enable_start = [] {};
    kdx::measure_thread_type worker(hooks);
    worker.Resume();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // After 12 s without movement the worker pauses, as after "Start"; press it again.
        if (worker.Suspended()) worker.Resume();
    }
    worker.Terminate();
    worker.WaitFor();
    {
        std::lock_guard<std::mutex> lock(ui);
        card.close_mfile();
    }
    std::printf("kdx-live-session: %d measurements\n", taken);
    return 0;
}
