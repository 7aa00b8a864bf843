// Grabs the setup window as a PNG, with counts in the readings and a
// restored setup in the fields.
// Usage: kdx-screenshots OUT.png [SCALE]; runs offscreen unless told otherwise.
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>

#include "Unit1.h"

namespace {
void counts(CountTriple *c) { *c = CountTriple{{14353, 28705, 57410}}; }
void nothing(const char *, const char *) {}
int32_t restored(ParameterBlock *b) {
    *b = ParameterBlock{{0.069673, 0.0348365, 0.01741825, 100, 200.5, 300, 1000, 1000, 1000}};
    return 0;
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
    card.read_encoders_ = counts;
    card.configure_encoders = nothing;
    card.read_parameter = restored;
    kdx::ui::ScriptedPrompts prompts;
    TForm1 form(card, &prompts);
    form.show();
    form.p_reinit->click();
    form.UpdateEncoderReadings();
    app.processEvents();
    const QPixmap shot = form.grab();
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
