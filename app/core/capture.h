// Calibration capture: for each cord, wait for it to move, wait for it to
// rest, then let the library take its scale.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kordavex.h"

namespace kdx {

struct CaptureIo {
    std::function<CountTriple()> read;                       // read_encoders_
    std::function<void(std::chrono::milliseconds)> sleep;    // blocking wait
    std::function<void(int32_t channel)> calibrate;          // may throw MeasurementFailure
    std::function<void(int channel, const std::string &)> set_field;
    std::function<void()> repaint;                           // whole window, at once
};

inline constexpr const char *kWaitForMeasurement = "wait for measurement";
inline constexpr std::chrono::milliseconds kRestInterval{800};
inline constexpr int kRestIntervals = 3;

// Captures channel `channel` (1..3).
void capture_channel(const CaptureIo &io, int channel);

// Captures channels 1, 2, 3 in turn.  A MeasurementFailure from
// `calibrate` propagates at once: that channel's field keeps "wait for
// measurement" and the later channels are not captured.
void run_calibration_capture(const CaptureIo &io);

} // namespace kdx
