// Module state of the library.  Internal code takes a LibraryState& so that
// tests build their own instance; the exports use the one in api.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace kdx {

struct BaseTriangle {
    double d12 = 0.0;        // mm, base 1 to base 2
    double d23 = 0.0;        // mm, base 2 to base 3
    double d31 = 0.0;        // mm, base 3 to base 1
    double p3x = 0.0;        // mm, x of base 3 in the measuring frame
    double p3y = 0.0;        // mm, y of base 3 (>= 0)
    double p3ySquared = 0.0; // mm^2, p3y squared as derived before the root
};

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
