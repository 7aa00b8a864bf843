// The operator program in a locale whose decimal separator is a comma: ctest
// runs this program with LC_ALL=de_DE.UTF-8 and a German locale it builds
// first (app_comma_locale_build), since a fresh machine has none.  The library reads '.' only, so
// a number shown in a field that goes back to it must keep '.'.
#include <QLabel>
#include <gmock/gmock.h>

#include "Unit2.h"
#include "setup_support.h"

namespace {

using kdx::test::RealLibrary;

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        lib = &RealLibrary::get();
        kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { kdx::ui::close_operator_windows(w); }

    RealLibrary *lib = nullptr;
    kdx::ui::ScriptedPrompts prompts;
    kdx::ui::OperatorWindows w;
};

TEST_F(CommaLocale, ReinitialiseThenAcceptKeepsTheTopCordsFractions) {
    ASSERT_EQ(QLocale::system().decimalPoint(), ",") << "run with LC_ALL=de_DE.UTF-8";
    // A saved setup: 1 mm per count on every cord, a 1000 mm base triangle
    // and top cords with fractions.
    w = kdx::ui::open_operator_windows(lib->card, &prompts);
    lib->card.configure_encoders("768", "1000");
    for (int ch = 1; ch <= 3; ++ch) {
        lib->link.set_position(ch, lib->link.position(ch) + 1000);
        lib->card.calibrate_encoder(ch);
    }
    lib->card.reset_encoders_();
    for (int ch = 1; ch <= 3; ++ch) lib->link.set_position(ch, lib->link.position(ch) + 1000);
    Vector3 lengths{};
    lib->card.cord_length(&lengths);
    lib->card.init_top_cords("30.5", "30.25", "29.75");
    ParameterBlock saved{};
    ASSERT_EQ(lib->card.read_parameter(&saved), 0);
    ASSERT_EQ(saved.p[3], 30.5);

    // Restore it in the window and accept the top cords as shown.
    w.form->p_reinit->click();
    EXPECT_EQ(w.form->top1->text(), "30.5");
    EXPECT_EQ(w.form->top2->text(), "30.25");
    EXPECT_EQ(w.form->top3->text(), "29.75");
    w.form->acceptcords->setEnabled(true);
    w.form->acceptcords->click();

    ParameterBlock again{};
    ASSERT_EQ(lib->card.read_parameter(&again), 0);
    EXPECT_EQ(again.p[3], 30.5);
    EXPECT_EQ(again.p[4], 30.25);
    EXPECT_EQ(again.p[5], 29.75);
    // The other fields the window shows go back the same way.
    for (QLineEdit *e : {w.form->Countsbar1, w.form->Base12, w.form->Cardaddress, w.form->Barlength})
        EXPECT_FALSE(e->text().contains(',')) << e->objectName().toStdString() << " " << e->text().toStdString();
}

TEST_F(CommaLocale, TheMeasurementDialogShowsTheLocalesSeparator) {
    ASSERT_EQ(QLocale::system().decimalPoint(), ",") << "run with LC_ALL=de_DE.UTF-8";
    w = kdx::ui::open_operator_windows(lib->card, &prompts);
    lib->card.configure_encoders("768", "1000");
    for (int ch = 1; ch <= 3; ++ch) {
        lib->link.set_position(ch, lib->link.position(ch) + 1000);
        lib->card.calibrate_encoder(ch);
    }
    lib->card.reset_encoders_();
    for (int ch = 1; ch <= 3; ++ch) lib->link.set_position(ch, lib->link.position(ch) + 1000);
    Vector3 lengths{};
    lib->card.cord_length(&lengths);
    lib->card.init_top_cords("0", "0", "0");
    lib->link.set_positions(lib->link.position(1) - 300, lib->link.position(2) - 300, lib->link.position(3) - 300);
    w.dialog->TakemClick();
    // A read-only display: the operator's own notation.
    EXPECT_TRUE(w.dialog->yvalue->text().contains(QChar(0x2c))) << w.dialog->yvalue->text().toStdString();
}

} // namespace
