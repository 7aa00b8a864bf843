// Grabs the setup window as a PNG, with counts in the readings and a
// restored setup in the fields.
// Usage: kdx-screenshots OUT.png [SCALE]; runs offscreen unless told otherwise.
#include <QPushButton>

#include "Unit1.h"
#include "shot_main.h"

namespace {
void counts(CountTriple *c) { *c = CountTriple{{14353, 28705, 57410}}; }
void nothing(const char *, const char *) {}
int32_t restored(ParameterBlock *b) {
    *b = ParameterBlock{{0.069673, 0.0348365, 0.01741825, 100, 200.5, 300, 1000, 1000, 1000}};
    return 0;
}
} // namespace

int main(int argc, char **argv) {
    static EncoderCard card; // outlives the window
    card.read_encoders_ = counts;
    card.configure_encoders = nothing;
    card.read_parameter = restored;
    static kdx::ui::ScriptedPrompts prompts;
    return kdx::tools::shot_main(argc, argv, [] {
        auto form = std::make_unique<TForm1>(card, &prompts);
        form->show();
        form->p_reinit->click();
        form->UpdateEncoderReadings();
        return form;
    });
}
