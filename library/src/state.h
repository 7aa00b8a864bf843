// Module state of the library.  Internal code takes a LibraryState& so that
// tests build their own instance; the exports use the one in api.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "kdxseam/trilateration.h"

namespace kdx {

struct LibraryState {
    // I/O base address of the card; its low 16 bits form port numbers.
    // Atomic because the automatic worker reads it while the UI thread may
    // store it.
    std::atomic<int32_t> CardAddress{768};
    double BarLength = 0.0;               // mm, length of the calibration bar
    double Scale[3] = {0.0, 0.0, 0.0};    // mm per count, channels 1..3
    BaseTriangle Base;                    // mm, see above
    double TopCords[3] = {0.0, 0.0, 0.0}; // mm, t1..t3: cord length at count 0
    std::FILE *MeasurementFile = nullptr; // open measurement file, or none
};

} // namespace kdx
