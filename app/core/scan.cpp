#include "scan.h"

#include <algorithm>
#include <cmath>

#include "auto_worker.h"

namespace kdx {

namespace {

// Wakes this long after a predicted crossing of d, so that the check made
// then finds it crossed: 0.3 ms is 6 micrometres at 20 mm/s.
constexpr double kCrossingMarginMs = 0.3;

} // namespace

ScanSettings clamp_scan_settings(ScanSettings s) {
    if (std::isnan(s.distance_mm)) s.distance_mm = kScanDefaultDistanceMm;
    s.distance_mm = std::clamp(s.distance_mm, kScanMinDistanceMm, kScanMaxDistanceMm);
    s.interval_ms = std::clamp(s.interval_ms, kScanMinIntervalMs, kScanMaxIntervalMs);
    return s;
}

bool counts_moved(const CountTriple &a, const CountTriple &b, int counts) {
    for (int i = 0; i < 3; ++i) {
        const uint32_t fwd = (static_cast<uint32_t>(a.c[i]) - static_cast<uint32_t>(b.c[i])) & 0xFFFFFFu;
        const int32_t d = fwd >= 0x800000u ? static_cast<int32_t>(fwd) - 0x1000000 : static_cast<int32_t>(fwd);
        if (d >= counts || d <= -counts) return true;
    }
    return false;
}

DistanceCheck check_distance(const Vector3 &last, const Vector3 &now, double d_mm) {
    const double dx = now.v[0] - last.v[0], dy = now.v[1] - last.v[1], dz = now.v[2] - last.v[2];
    DistanceCheck c;
    c.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    c.due = c.distance >= d_mm;
    return c;
}

std::optional<double> predict_crossing_ms(double t0, double d0, double t1, double d1, double d_mm) {
    if (!(t1 > t0) || !(d1 > d0)) return std::nullopt;
    const double rate = (d1 - d0) / (t1 - t0);
    return t1 + std::max(0.0, d_mm - d1) / rate;
}

ScanWorker::ScanWorker(const ScanSettings &settings, Hooks hooks, std::unique_ptr<WorkerClock> timer)
    : settings_(clamp_scan_settings(settings)), hooks_(std::move(hooks)),
      timer_(timer ? std::move(timer) : std::make_unique<RealClock>()) {
    thread_ = std::thread([this] { Execute(); });
}

ScanWorker::~ScanWorker() {
    RequestStop();
    Join();
}

void ScanWorker::RequestStop() {
    stop_.store(true, std::memory_order_release);
    timer_->interrupt();
}

void ScanWorker::Join() {
    if (thread_.joinable()) thread_.join();
}

bool ScanWorker::SleepUntil(double t_ms) {
    if (StopRequested()) return false;
    timer_->sleep_until(t_ms);
    return !StopRequested();
}

CountTriple ScanWorker::Read() const {
    CountTriple c{};
    hooks_.read(&c);
    return c;
}

bool ScanWorker::OnUi(const std::function<void()> &fn) {
    if (StopRequested()) return false;
    bool ran = false;
    hooks_.run_on_ui([&] {
        // A stop asked for while this request waited in the queue wins.
        if (StopRequested()) return;
        fn();
        ran = true;
    });
    return ran && !StopRequested();
}

ScanRecord ScanWorker::Record() {
    // The caller is on the UI thread (inside OnUi).
    const ScanRecord r = hooks_.record();
    ++recorded_;
    illegal_run_ = r.legal ? 0 : illegal_run_ + 1;
    return r;
}

void ScanWorker::CountGap() {
    ++gaps_;
    if (hooks_.gaps_changed) hooks_.gaps_changed(gaps_);
}

void ScanWorker::Execute() {
    struct MarkFinished {
        ScanWorker *self;
        ~MarkFinished() { self->finished_.store(true, std::memory_order_release); }
    } mark{this};
    if (settings_.mode == ScanMode::Distance)
        RunDistance();
    else
        RunTime();
}

void ScanWorker::RunDistance() {
    const double d = settings_.distance_mm;
    const double min_gap = kScanMinIntervalMs;
    // The last recorded point, and the counts and time of the last line.
    std::optional<Vector3> ref;
    CountTriple rec_counts{};
    double rec_t = -1e300;
    // The last located distance from `ref`, for the prediction.
    double prev_t = 0.0, prev_d = 0.0;
    bool have_prev = false;

    // Every line goes through here: on the UI thread, the line is written
    // and the reference taken from what was written.
    // With `only_if_due`, the probe is located first and the line written
    // only when it is d from the reference; `located` then tells how far it
    // was (negative: no point).
    auto record = [&](bool only_if_due, bool *wrote_out = nullptr,
                      double *located = nullptr) -> bool {
        bool wrote = false;
        const bool ran = OnUi([&] {
            if (only_if_due) {
                const std::optional<Vector3> here = hooks_.locate();
                const DistanceCheck dc = here && ref ? check_distance(*ref, *here, d) : DistanceCheck{-1.0, false};
                if (located != nullptr) *located = dc.distance;
                if (!dc.due) return;
            }
            const ScanRecord r = Record();
            if (r.legal) {
                if (ref && check_distance(*ref, r.point, d).distance > kScanGapSteps * d) CountGap();
                ref = r.point;
            }
            rec_counts = r.counts;
            wrote = true;
        });
        if (!ran) return false;
        if (wrote_out != nullptr) *wrote_out = wrote;
        if (wrote) {
            rec_t = timer_->now_ms();
            // Distances now count from the new reference: 0 at rec_t.
            prev_t = rec_t;
            prev_d = 0.0;
            have_prev = ref.has_value();
            if (illegal_run_ > kScanMaxIllegalRun) {
                OnUi([&] { hooks_.ended(ScanEnd::IllegalRun); });
                return false;
            }
        }
        return true;
    };

    // The first point: where the scan starts.
    CountTriple seen = Read();
    if (!record(false)) return;
    double next = timer_->now_ms();
    for (;;) {
        next += kScanPollMs;
        const double now0 = timer_->now_ms();
        if (next < now0) next = now0;
        if (!SleepUntil(next)) return;
        const CountTriple c = Read();
        if (!counts_moved(c, seen, 1)) continue; // nothing moved: no UI request at rest
        seen = c;
        std::optional<Vector3> here;
        DistanceCheck chk;
        if (!OnUi([&] {
                here = hooks_.locate();
                if (here && ref) chk = check_distance(*ref, *here, d);
            }))
            return;
        double t = timer_->now_ms();
        if (!here) {
            // No point here: an "illegal" line each time the cords have moved
            // on by the automatic measurement's tolerance.
            have_prev = false;
            if (!is_still(c, rec_counts) && t - rec_t >= min_gap && !record(false)) return;
            continue;
        }
        if (!ref) {
            if (t - rec_t >= min_gap && !record(false)) return;
            continue;
        }
        double when = -1.0;
        if (chk.due) {
            when = t;
        } else if (have_prev) {
            const std::optional<double> tc = predict_crossing_ms(prev_t, prev_d, t, chk.distance, d);
            if (tc && *tc < next + kScanPollMs) when = *tc + kCrossingMarginMs;
        }
        const double t_poll = t, d_poll = chk.distance;
        prev_t = t;
        prev_d = chk.distance;
        have_prev = true;
        // Until the line is written: at the predicted crossing (never faster
        // than the file and the dialog keep up with), checked on the UI
        // thread; if the probe is not quite there yet, predicted again from
        // that check, at least a millisecond later, up to the next poll.
        bool check = !chk.due;
        while (when >= 0.0) {
            when = std::max(when, rec_t + min_gap);
            if (when > t) {
                if (!SleepUntil(when)) return;
                check = true;
            }
            bool wrote = false;
            double dist = -1.0;
            if (!record(check, &wrote, &dist)) return;
            if (wrote || dist < 0.0) break;
            // Rated against this poll's sample: close samples may show no
            // growth within the encoders' resolution.
            const double now = timer_->now_ms();
            const std::optional<double> tc = predict_crossing_ms(t_poll, d_poll, now, dist, d);
            t = now;
            when = tc ? std::max(*tc + kCrossingMarginMs, now + 1.0) : now + 1.0;
            if (when >= next + kScanPollMs) break;
        }
    }
}

void ScanWorker::RunTime() {
    const double t_ms = settings_.interval_ms;
    // Movement is judged against the counts of the last line written, not
    // the previous tick's: a line written late (the UI thread busy) already
    // holds the movement that tick saw.  Before the first line, against
    // where the scan started.
    CountTriple ref = Read();
    double rec_t = 0.0;
    bool have_line = false, rested = false;
    double next = timer_->now_ms() + t_ms;
    for (;;) {
        if (!SleepUntil(next)) return;
        const double now = timer_->now_ms();
        next += t_ms;
        if (next <= now) next = now + t_ms; // ticks missed while the UI was busy are skipped
        const CountTriple c = Read();
        if (!counts_moved(ref, c, kScanMoveCounts)) {
            rested = true;
            continue;
        }
        ScanRecord r;
        if (!OnUi([&] {
                r = Record();
                // More than two ticks since the last line, and the probe moving
                // at every tick seen: the scan fell behind it.
                if (have_line && !rested && timer_->now_ms() - rec_t > kScanGapSteps * t_ms) CountGap();
            }))
            return;
        ref = r.counts;
        rec_t = timer_->now_ms();
        have_line = true;
        rested = false;
        // Never two lines within the file's and the dialog's pace.
        next = std::max(next, rec_t + kScanMinIntervalMs);
        if (illegal_run_ > kScanMaxIllegalRun) {
            OnUi([&] { hooks_.ended(ScanEnd::IllegalRun); });
            return;
        }
    }
}

} // namespace kdx
