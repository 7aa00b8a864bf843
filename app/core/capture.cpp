#include "capture.h"

namespace kdx {

void capture_channel(const CaptureIo &io, int channel) {
    const int i = channel - 1;
    io.set_field(channel, kWaitForMeasurement);
    io.repaint();

    // Movement: only this channel counts, and there is no pause between
    // reads so that even a short pull is seen.
    const CountTriple reference = io.read();
    while (io.read().c[i] == reference.c[i]) {
    }

    // Rest: the count must stay exactly the same over three consecutive
    // intervals; any change, even one count, starts over.
    CountTriple current = io.read();
    int rest = 0;
    while (rest < kRestIntervals) {
        const CountTriple previous = current;
        io.sleep(kRestInterval);
        current = io.read();
        rest = current.c[i] == previous.c[i] ? rest + 1 : 0;
    }

    io.calibrate(channel);
    // The program's own last reading; the library took its own a moment later.
    io.set_field(channel, std::to_string(current.c[i]));
    io.repaint();
}

void run_calibration_capture(const CaptureIo &io) {
    for (int channel = 1; channel <= 3; ++channel) capture_channel(io, channel);
}

} // namespace kdx
