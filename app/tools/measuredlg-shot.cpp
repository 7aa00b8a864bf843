// Grabs the measurement dialog as a PNG, showing a count and a point.
// Usage: measuredlg-shot OUT.png [SCALE [scan]]; runs offscreen unless told
// otherwise.  With "scan", the dialog is grabbed in the middle of a scan by
// time, the probe going round a circle.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cmath>
#include <cstring>

#include "Unit2.h"
#include "shot_main.h"

namespace {
std::atomic<int> g_reads{0};
bool g_moving = false;

void counts(CountTriple *c) {
    const int n = g_moving ? g_reads.fetch_add(40) : 0;
    *c = CountTriple{{2870 + n, 2870, 2870}};
}
void a_point(Vector3 *p, CountTriple *c) {
    counts(c);
    const double a = (c->c[0] - 2870) * 1e-4;
    *p = Vector3{{500 + 50 * std::cos(a), 288.675134594813 + 50 * std::sin(a), 816.496580927726}};
}
} // namespace

int main(int argc, char **argv) {
    static EncoderCard card; // outlives the window
    card.read_encoders_ = counts;
    card.measure = a_point;
    card.take_measurement = a_point;
    const bool scan = argc > 3 && std::strcmp(argv[3], "scan") == 0;
    return kdx::tools::shot_main(argc, argv, [scan] {
        auto dlg = std::make_unique<Tmeasuredlg>(card);
        dlg->show();
        for (int i = 0; i < 3; ++i) dlg->RecordMeasurement();
        if (scan) {
            g_moving = true;
            dlg->setScanSettings({kdx::ScanMode::Time, 2.0, 100});
            dlg->StartScan();
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 1250) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return dlg;
    });
}
