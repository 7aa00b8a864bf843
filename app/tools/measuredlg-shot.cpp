// Grabs the measurement dialog as a PNG, showing a count and a point.
// Usage: measuredlg-shot OUT.png [SCALE]; runs offscreen unless told otherwise.
#include "Unit2.h"
#include "shot_main.h"

namespace {
void still_counts(CountTriple *c) { *c = CountTriple{{2870, 2870, 2870}}; }
void a_point(Vector3 *p, CountTriple *c) {
    still_counts(c);
    *p = Vector3{{500, 288.675134594813, 816.496580927726}};
}
} // namespace

int main(int argc, char **argv) {
    static EncoderCard card; // outlives the window
    card.read_encoders_ = still_counts;
    card.measure = a_point;
    card.take_measurement = a_point;
    return kdx::tools::shot_main(argc, argv, [] {
        auto dlg = std::make_unique<Tmeasuredlg>(card);
        dlg->show();
        for (int i = 0; i < 3; ++i) dlg->RecordMeasurement();
        return dlg;
    });
}
