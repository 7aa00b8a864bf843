// Scan capture: points recorded while the probe moves, every d millimetres
// or every t milliseconds.  Qt-free; the reads, the clock, the sleeps and the
// hand-off to the UI thread are injected, so that the loop runs over
// scripted counts and under ThreadSanitizer with plain threads.
//
// Threads: the worker reads the counts on its own thread.  Everything that
// calls the library's computing or file functions (locating the probe,
// recording a point) runs on the UI thread, by a request the worker waits
// on; the worker's own state is handed over only through those waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "kordavex.h"
#include "worker_clock.h"

namespace kdx {

enum class ScanMode { Distance, Time };

struct ScanSettings {
    ScanMode mode = ScanMode::Distance;
    double distance_mm = 2.0; // Distance: spacing from the last recorded point
    int interval_ms = 100;    // Time: one point per interval while moving
};

// Limits.  Each point is a line that reaches the disk before the next one
// (fdatasync), written on the UI thread: at most one point per
// kScanMinIntervalMs keeps both the disk and the dialog ahead (see the
// README's performance section).  Below kScanMinDistanceMm a point would
// differ from the last by little more than the encoders' resolution.
constexpr double kScanDefaultDistanceMm = 2.0;
constexpr double kScanMinDistanceMm = 0.5;
constexpr double kScanMaxDistanceMm = 1000.0;
constexpr int kScanDefaultIntervalMs = 100;
constexpr int kScanMinIntervalMs = 20;
constexpr int kScanMaxIntervalMs = 60000;
// Distance mode: how often the counts are read.  The crossing of d is
// predicted from the last two polls, so the spacing stays within a few
// micrometres of d at hand speeds.
constexpr int kScanPollMs = 10;
// Time mode: the probe counts as moving when a channel changed by this many
// counts or more since the last line written (a count flickering on an
// encoder edge is still).
constexpr int kScanMoveCounts = 2;
// A run of more than this many "illegal" lines ends the scan.
constexpr int kScanMaxIllegalRun = 10;

// The settings within the limits; a NaN distance becomes the default.
ScanSettings clamp_scan_settings(ScanSettings s);

// True when some channel moved by `counts` or more, modulo 2^24 the shorter
// way round.
bool counts_moved(const CountTriple &a, const CountTriple &b, int counts);

// Distance mode's decision for one located point: how far the probe is from
// the last recorded point, and whether a point is due.
struct DistanceCheck {
    double distance = 0.0;
    bool due = false;
};
DistanceCheck check_distance(const Vector3 &last_recorded, const Vector3 &now, double d_mm);

// When the distance from the last recorded point, growing from `d0` at `t0`
// to `d1` at `t1` (ms), reaches `d_mm`, on a straight extrapolation; empty
// when it is not growing.
std::optional<double> predict_crossing_ms(double t0, double d0, double t1, double d1, double d_mm);

enum class ScanEnd { Asked, IllegalRun };

// One recorded line: a point, or "illegal", and the counts it was computed
// from.
struct ScanRecord {
    bool legal = false;
    Vector3 point{};
    CountTriple counts{};
};

// A scan that falls behind the probe leaves a hole: two lines more than
// this many steps apart (by distance: mm between points; by time: ms while
// the probe never rested).
constexpr double kScanGapSteps = 2.0;

// One scan run, from construction (the thread starts at once) to Stop.
class ScanWorker {
public:
    struct Hooks {
        // Reads the three counts; called on the worker's thread.
        std::function<void(CountTriple *)> read;
        // Runs `fn` on the UI thread and returns once it has run.
        std::function<void(const std::function<void()> &fn)> run_on_ui;
        // UI operations, run through run_on_ui:
        // the probe now (the library's `measure`), empty when no point can be
        // computed;
        std::function<std::optional<Vector3>()> locate;
        // records one line (the library's `take_measurement`) and shows it;
        std::function<ScanRecord()> record;
        // the scan ended by itself; `ended` must not wait for the worker.
        std::function<void(ScanEnd)> ended;
        // Optional, run on the UI thread right after the line that closed a
        // hole: the holes so far.
        std::function<void(int gaps)> gaps_changed;
    };

    // `timer` defaults to real time.
    ScanWorker(const ScanSettings &settings, Hooks hooks, std::unique_ptr<WorkerClock> timer = nullptr);
    // Stops and joins; the owner must serve UI requests until Finished()
    // first when a request may be pending (see Stop).
    ~ScanWorker();
    ScanWorker(const ScanWorker &) = delete;
    ScanWorker &operator=(const ScanWorker &) = delete;

    // Asks the worker to stop, from the UI thread: wakes it from a sleep at
    // once, and every UI operation not yet begun is skipped, so that no
    // point is recorded after this call.  A point being written is never
    // cut: it is written on the UI thread, which is here.
    void RequestStop();
    bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
    // True once the thread function has returned; Join then cannot block.
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    void Join();

    const ScanSettings &settings() const { return settings_; }
    // Lines recorded by this scan, and the holes among them (see
    // kScanGapSteps); read on the UI thread.
    int recorded() const { return recorded_; }
    int gaps() const { return gaps_; }

private:
    void Execute();
    void RunDistance();
    void RunTime();
    // On the UI thread: one line, counted.
    ScanRecord Record();
    void CountGap();
    // Runs `fn` on the UI thread unless a stop was requested before it began.
    bool OnUi(const std::function<void()> &fn);
    bool SleepUntil(double t_ms);
    CountTriple Read() const;

    const ScanSettings settings_;
    Hooks hooks_;
    std::unique_ptr<WorkerClock> timer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    // Touched only inside UI operations, or after Join.
    int recorded_ = 0;
    int gaps_ = 0;
    int illegal_run_ = 0;
    std::thread thread_;
};

} // namespace kdx
