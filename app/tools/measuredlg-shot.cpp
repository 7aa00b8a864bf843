// Grabs the measurement dialog as a PNG, showing a count and a point.
// Usage: measuredlg-shot OUT.png [SCALE]; runs offscreen unless told otherwise.
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "Unit2.h"

namespace {
void still_counts(CountTriple *c) { *c = CountTriple{{2870, 2870, 2870}}; }
void a_point(Vector3 *p, CountTriple *c) {
    still_counts(c);
    *p = Vector3{{500, 288.675134594813, 816.496580927726}};
}
} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [SCALE]\n", argv[0]);
        return 2;
    }
    // Both read when the application starts.
    if (argc > 2) qputenv("QT_SCALE_FACTOR", argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    EncoderCard card;
    card.read_encoders_ = still_counts;
    card.measure = a_point;
    card.take_measurement = a_point;
    Tmeasuredlg dlg(card);
    dlg.show();
    for (int i = 0; i < 3; ++i) dlg.RecordMeasurement();
    app.processEvents();
    const QPixmap shot = dlg.grab();
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
