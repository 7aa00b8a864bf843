// The setup window over a scripted card: layout, enabling chain, prompts.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>

#include "Unit2.h"
#include "kordavex_version.h"
#include "setup_support.h"

namespace {

using kdx::test::FakeCard;
using kdx::ui::ScriptedPrompts;
using Kind = ScriptedPrompts::Shown::Kind;

class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        FakeCard::get().reset();
        FakeCard::get().window_visible = [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->isVisible()) return true;
            return false;
        };
        card = FakeCard::card();
        form = std::make_unique<TForm1>(card, &prompts);
    }
    void TearDown() override {
        delete dialog;
        form.reset();
    }
    void attach_dialog() {
        dialog = new Tmeasuredlg(card, form.get());
        form->setMeasureDialog(dialog);
    }
    // Replays readings through the capture and keeps the card in step, so
    // that calibrate_encoder sees the last of them.
    void script_capture(std::vector<CountTriple> reads) {
        script = std::move(reads);
        next = 0;
        form->setCaptureReader([this] {
            if (next >= script.size()) throw std::runtime_error("script exhausted");
            const CountTriple c = script[next++];
            FakeCard::get().set_counts(c.c[0], c.c[1], c.c[2]);
            return c;
        });
        form->setCaptureSleep([this](std::chrono::milliseconds) { ++sleeps; });
    }
    std::vector<std::string> calls_without(const char *prefix) {
        std::vector<std::string> out;
        for (auto &c : FakeCard::get().log())
            if (c.rfind(prefix, 0) != 0) out.push_back(c);
        return out;
    }
    std::vector<QString> enabled_buttons() {
        std::vector<QString> out;
        for (auto *b : form->findChildren<QPushButton *>())
            if (b->isEnabled()) out.push_back(b->objectName());
        std::sort(out.begin(), out.end());
        return out;
    }

    EncoderCard card;
    ScriptedPrompts prompts;
    std::unique_ptr<TForm1> form;
    Tmeasuredlg *dialog = nullptr;
    std::vector<CountTriple> script;
    std::size_t next = 0;
    int sleeps = 0;
};

CountTriple ct(int a, int b, int c) { return CountTriple{{a, b, c}}; }

struct Control {
    const char *name;
    const char *kind;
    const char *parent;
    QRect geometry;
    const char *text;
    bool readOnly;
    bool enabled;
};

TEST_F(SetupWindow, ControlsAsDesigned) {
    const Control table[] = {
        {"GroupBox1", "QGroupBox", "Form1", {7, 7, 130, 137}, "Parameters 1", false, true},
        {"Label1", "QLabel", "GroupBox1", {13, 20, 89, 13}, "Card address (dec)", false, true},
        {"Label2", "QLabel", "GroupBox1", {13, 59, 73, 13}, "Bar length (mm)", false, true},
        {"Cardaddress", "QLineEdit", "Form1", {20, 39, 98, 24}, "768", false, true},
        {"Barlength", "QLineEdit", "Form1", {20, 78, 98, 24}, "696.73", false, true},
        {"accept_address", "QPushButton", "Form1", {39, 111, 61, 20}, "Accept", false, true},
        {"GroupBox2", "QGroupBox", "Form1", {150, 7, 156, 137}, "Counts for Calibration Bar", false, true},
        {"Countsbar1", "QLineEdit", "Form1", {156, 20, 131, 24}, "", true, true},
        {"Countsbar2", "QLineEdit", "Form1", {156, 52, 131, 24}, "", true, true},
        {"countsbar3", "QLineEdit", "Form1", {156, 85, 131, 24}, "", false, true},
        {"setup_counts", "QPushButton", "GroupBox2", {39, 111, 61, 20}, "Setup", false, false},
        {"GroupBox3", "QGroupBox", "Form1", {312, 7, 183, 137}, "Base Distances", false, true},
        {"Base12", "QLineEdit", "Form1", {319, 20, 124, 24}, "", false, true},
        {"Base23", "QLineEdit", "Form1", {319, 52, 124, 24}, "", false, true},
        {"base31", "QLineEdit", "Form1", {319, 85, 124, 24}, "", false, true},
        {"Label4", "QLabel", "GroupBox3", {143, 20, 27, 13}, "1 to 2", false, true},
        {"Label5", "QLabel", "GroupBox3", {143, 52, 27, 13}, "2 to 3", false, true},
        {"Label6", "QLabel", "GroupBox3", {143, 85, 27, 13}, "3 to 1", false, true},
        {"accept_dist", "QPushButton", "GroupBox3", {20, 111, 98, 20}, "Accept distances", false, false},
        {"GroupBox4", "QGroupBox", "Form1", {7, 182, 98, 144}, "Top cords (mm)", false, true},
        {"top1", "QLineEdit", "Form1", {13, 202, 79, 24}, "", false, true},
        {"top2", "QLineEdit", "Form1", {13, 234, 79, 24}, "", false, true},
        {"top3", "QLineEdit", "Form1", {13, 267, 79, 24}, "", false, true},
        {"acceptcords", "QPushButton", "GroupBox4", {13, 117, 61, 20}, "Accept", false, false},
        {"GroupBox5", "QGroupBox", "Form1", {130, 163, 176, 202}, "Encoder readings", false, true},
        {"enc_read_1", "QLineEdit", "Form1", {143, 195, 144, 24}, "", true, true},
        {"enc_read_2", "QLineEdit", "Form1", {143, 234, 144, 24}, "", true, true},
        {"enc_read_3", "QLineEdit", "Form1", {143, 273, 144, 24}, "", true, true},
        {"reset_encoder", "QPushButton", "Form1", {156, 312, 111, 33}, "Reset Encoders", false, true},
        {"start_measure_button", "QPushButton", "Form1", {325, 195, 163, 40}, "Start automatic measurements", false,
         false},
        {"p_reinit", "QPushButton", "Form1", {325, 273, 163, 40}, "Reinitialise Parameter", false, true},
    };
    form->show();
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        auto *w = form->findChild<QWidget *>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), c.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), c.parent);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->isEnabled(), c.enabled);
        if (auto *l = qobject_cast<QLabel *>(w)) {
            // Labels grow to their text like auto-sized ones, never shrink.
            EXPECT_EQ(w->pos(), c.geometry.topLeft());
            EXPECT_EQ(w->height(), c.geometry.height());
            EXPECT_GE(w->width(), c.geometry.width());
            EXPECT_EQ(l->text(), c.text);
        } else {
            EXPECT_EQ(w->geometry(), c.geometry);
        }
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            EXPECT_EQ(e->text(), c.text);
            EXPECT_EQ(e->isReadOnly(), c.readOnly);
        }
        if (auto *b = qobject_cast<QPushButton *>(w)) {
            EXPECT_EQ(b->text(), c.text);
        }
        if (auto *g = qobject_cast<QGroupBox *>(w)) {
            EXPECT_EQ(g->title(), c.text);
        }
    }
    EXPECT_EQ(form->objectName(), "Form1");
    EXPECT_EQ(form->windowTitle(), "Kordavex Measurements (Win95/98)");
    EXPECT_EQ(form->size(), QSize(627, 492));
    EXPECT_EQ(form->font().pixelSize(), 10);
    EXPECT_EQ(form->GroupBox5->font().pixelSize(), 16);
    EXPECT_EQ(form->Cardaddress->font().pixelSize(), 10);
}

TEST_F(SetupWindow, ControlsOverGroupBoxesAreOnTop) {
    form->show();
    for (QWidget *w : {(QWidget *)form->Cardaddress, (QWidget *)form->Barlength, (QWidget *)form->accept_address,
                       (QWidget *)form->Countsbar1, (QWidget *)form->countsbar3, (QWidget *)form->Base12,
                       (QWidget *)form->base31, (QWidget *)form->top1, (QWidget *)form->top3,
                       (QWidget *)form->enc_read_1, (QWidget *)form->enc_read_3, (QWidget *)form->reset_encoder}) {
        QWidget *hit = form->childAt(w->geometry().center());
        EXPECT_TRUE(hit == w || w->isAncestorOf(hit)) << w->objectName().toStdString();
    }
}

TEST_F(SetupWindow, TabOrderAsDesigned) {
    // The designed order with each group box (which takes no focus) standing
    // for the button inside it.
    const std::vector<QString> designed{
        "Cardaddress", "Barlength", "enc_read_1", "enc_read_2", "enc_read_3", "reset_encoder", "Base12",
        "Base23", "base31", "accept_address", "Countsbar1", "Countsbar2", "countsbar3", "setup_counts",
        "accept_dist", "top1", "top2", "top3", "acceptcords", "start_measure_button", "p_reinit"};
    std::vector<QString> chain;
    QWidget *w = form->Cardaddress;
    do {
        if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w->objectName());
        w = w->nextInFocusChain();
    } while (w != form->Cardaddress && chain.size() < 100);
    EXPECT_EQ(chain, designed);
}

TEST_F(SetupWindow, CreationConfiguresTheCardFromTheFieldsAndStartsThePausedMonitor) {
    EXPECT_THAT(FakeCard::get().log(), testing::ElementsAre("configure_encoders 768 696.73"));
    EXPECT_FALSE(FakeCard::get().visible_at_configure); // before the window is shown
    ASSERT_NE(form->MonitorThread, nullptr);
    EXPECT_TRUE(form->MonitorThread->Suspended());
}

TEST_F(SetupWindow, EnablingChainStepByStep) {
    using V = std::vector<QString>;
    EXPECT_EQ(enabled_buttons(), (V{"accept_address", "p_reinit", "reset_encoder"}));

    form->accept_address->click();
    EXPECT_EQ(calls_without("x").back(), "configure_encoders 768 696.73");
    EXPECT_EQ(enabled_buttons(), (V{"accept_address", "p_reinit", "reset_encoder", "setup_counts"}));

    script_capture({ct(0, 0, 0), ct(5, 0, 0), ct(10, 0, 0), ct(10, 0, 0), ct(10, 0, 0), ct(10, 0, 0),
                    ct(10, 0, 0), ct(10, 7, 0), ct(10, 20, 0), ct(10, 20, 0), ct(10, 20, 0), ct(10, 20, 0),
                    ct(10, 20, 0), ct(10, 20, 30), ct(10, 20, 30), ct(10, 20, 30), ct(10, 20, 30), ct(10, 20, 30)});
    form->setup_counts->click();
    EXPECT_EQ(next, script.size());
    EXPECT_EQ(enabled_buttons(), (V{"accept_address", "accept_dist", "p_reinit", "reset_encoder", "setup_counts"}));

    form->accept_dist->click();
    EXPECT_EQ(enabled_buttons(),
              (V{"accept_address", "accept_dist", "acceptcords", "p_reinit", "reset_encoder", "setup_counts"}));

    form->acceptcords->click();
    EXPECT_EQ(enabled_buttons(), (V{"accept_address", "accept_dist", "acceptcords", "p_reinit", "reset_encoder",
                                    "setup_counts", "start_measure_button"}));
    EXPECT_EQ(prompts.shown.size(), 0u);
}

TEST_F(SetupWindow, SetupFillsTheThreeFieldsWithTheLastReadings) {
    // Cord 1 pulled and released, cord 2 jittering, cord 3 moved while
    // cord 2 is captured; every cord ends at rest.
    script_capture({// channel 1: reference, move, current, a change, then three equal
                    ct(0, 0, 0), ct(3, 0, 0), ct(4000, 0, 0), ct(9999, 0, 0), ct(9999, 0, 0), ct(9999, 0, 0),
                    ct(9999, 0, 0),
                    // channel 2: cord 3 moves first, which is ignored
                    ct(9999, 0, 0), ct(9999, 0, 50), ct(9999, 1, 50), ct(9999, 12000, 50), ct(9999, 12000, 50),
                    ct(9999, 12001, 50), ct(9999, 12001, 50), ct(9999, 12001, 50), ct(9999, 12001, 50),
                    // channel 3
                    ct(9999, 12001, 50), ct(9999, 12001, 8000), ct(9999, 12001, 8000), ct(9999, 12001, 8000),
                    ct(9999, 12001, 8000), ct(9999, 12001, 8000)});
    form->accept_address->click();
    form->setup_counts->click();
    EXPECT_EQ(next, script.size());
    EXPECT_EQ(sleeps, 4 + 5 + 3);
    EXPECT_EQ(form->Countsbar1->text(), "9999");
    EXPECT_EQ(form->Countsbar2->text(), "12001");
    EXPECT_EQ(form->countsbar3->text(), "8000");
    EXPECT_TRUE(form->accept_dist->isEnabled());
    EXPECT_THAT(calls_without("configure"),
                testing::ElementsAre("calibrate_encoder 1", "calibrate_encoder 2", "calibrate_encoder 3"));
    EXPECT_EQ(prompts.shown.size(), 0u);
}

TEST_F(SetupWindow, CordBackAtZeroEndsTheCaptureWithAStopMessage) {
    script_capture({ct(0, 0, 0), ct(0, 0, 0), ct(500, 0, 0), ct(500, 0, 0), ct(500, 0, 0), ct(500, 0, 0),
                    ct(500, 0, 0),
                    // cord 2 pulled, then let back to zero where it rests
                    ct(500, 0, 0), ct(500, 300, 0), ct(500, 0, 0), ct(500, 0, 0), ct(500, 0, 0), ct(500, 0, 0)});
    form->accept_address->click();
    form->setup_counts->click();
    EXPECT_EQ(next, script.size());
    EXPECT_EQ(form->Countsbar1->text(), "500");
    EXPECT_EQ(form->Countsbar2->text(), "wait for measurement");
    EXPECT_EQ(form->countsbar3->text(), "");
    EXPECT_FALSE(form->accept_dist->isEnabled());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].kind, Kind::Stop);
    EXPECT_TRUE(prompts.shown[0].text.contains("Cord 2")) << prompts.shown[0].text.toStdString();
    // The program carries on: the window still answers.
    form->accept_address->click();
    EXPECT_EQ(FakeCard::get().log().back(), "configure_encoders 768 696.73");
}

TEST_F(SetupWindow, AcceptDistancesShowsTheLengthsOrReportsAFailure) {
    FakeCard::get().cord = Vector3{{1000.0, 1.0 / 3.0, 696.73}};
    form->accept_dist->setEnabled(true);
    form->accept_dist->click();
    EXPECT_EQ(form->Base12->text(), "1000");
    EXPECT_EQ(form->Base23->text(), kdx::ui::format_number(1.0 / 3.0));
    EXPECT_EQ(form->base31->text(), kdx::ui::format_number(696.73));
    EXPECT_TRUE(form->acceptcords->isEnabled());

    form->acceptcords->setEnabled(false);
    form->Base12->setText("typed");
    FakeCard::get().cord_throws = true;
    form->accept_dist->click();
    EXPECT_FALSE(form->acceptcords->isEnabled());
    EXPECT_EQ(form->Base12->text(), "typed");
    ASSERT_EQ(prompts.count(Kind::Stop), 1);
}

TEST_F(SetupWindow, TextsReachTheLibraryAsSingleBytesCutAt255) {
    form->top1->setText("100.5");
    form->top2->setText(QString::fromUtf8("2\u00e9")); // e-acute is one Latin-1 byte
    form->top3->setText(QString(300, QChar('7')));
    form->acceptcords->setEnabled(true);
    form->acceptcords->click();
    const std::string expected = "init_top_cords 100.5 2\xe9 " + std::string(255, '7');
    EXPECT_EQ(FakeCard::get().log().back(), expected);
    EXPECT_TRUE(form->start_measure_button->isEnabled());
}

TEST_F(SetupWindow, ResetEncodersOnlyOnOk) {
    prompts.answers = {false, true};
    form->reset_encoder->click();
    EXPECT_THAT(calls_without("configure"), testing::IsEmpty());
    form->reset_encoder->click();
    EXPECT_THAT(calls_without("configure"), testing::ElementsAre("reset_encoders_"));
    ASSERT_EQ(prompts.shown.size(), 2u);
    for (const auto &s : prompts.shown) {
        EXPECT_EQ(s.kind, Kind::Question);
        EXPECT_EQ(s.title, "Warning");
        EXPECT_EQ(s.text, "Are all cords in zero position");
    }
}

TEST_F(SetupWindow, ReinitialiseWithoutAFileChangesNothing) {
    form->Countsbar1->setText("123");
    prompts.answers = {false, true};
    form->p_reinit->click(); // cancelled: no library call
    EXPECT_THAT(calls_without("configure"), testing::IsEmpty());
    form->p_reinit->click();
    EXPECT_THAT(calls_without("configure"), testing::ElementsAre("read_parameter"));
    ASSERT_EQ(prompts.shown.size(), 3u);
    EXPECT_EQ(prompts.shown[1].title, "Warning");
    EXPECT_EQ(prompts.shown[1].text, "Are you sure to reinitialise the parameters?");
    EXPECT_EQ(prompts.shown[2].kind, Kind::Message);
    EXPECT_EQ(prompts.shown[2].title, "Message");
    // The message names the file it looked for, in the working directory.
    const QString cfg = QDir::current().absoluteFilePath("kordavex.cfg");
    EXPECT_EQ(prompts.shown[2].text, "Not initialised\n\nThere is no setup file " + cfg + ".");
    EXPECT_FALSE(form->start_measure_button->isEnabled());
    EXPECT_EQ(form->Countsbar1->text(), "123");
    EXPECT_EQ(form->top1->text(), "");

    // A file that is there but not read as a setup (here: cut short).
    QFile cut(cfg);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(QByteArray(20, '\0'));
    cut.close();
    form->p_reinit->click();
    ASSERT_EQ(prompts.shown.size(), 5u);
    EXPECT_EQ(prompts.shown[4].text, "Not initialised\n\n" + cfg + " does not hold a complete setup.");
}

TEST_F(SetupWindow, NumbersShowTheirStartInNarrowFields) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const auto shows_start = [](QLineEdit *e) {
        SCOPED_TRACE(e->objectName().toStdString() + " " + e->text().toStdString());
        EXPECT_EQ(e->cursorPosition(), 0);
        e->grab(); // lays the text out for the cursor's place
        EXPECT_LT(e->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), e->width() / 4);
    };
    auto &f = FakeCard::get();
    f.cord = Vector3{{2000.01435286519, 1999.96435250637, 1999.96435250637}};
    form->accept_dist->setEnabled(true);
    form->accept_dist->click();
    for (QLineEdit *e : {form->Base12, form->Base23, form->base31}) shows_start(e);

    // A workshop setup after refinement: top cords of 15 digits in fields
    // 79 px wide.
    f.read_parameter_result = 0;
    f.block = ParameterBlock{{0.0249983216754321, 0.025000123456789, 0.0250041234567891, 29.9185993417754,
                              30.4476123456789, 29.6543219876543, 2000.01435286519, 1999.96435250637,
                              1999.96435250637}};
    form->p_reinit->click();
    for (QLineEdit *e : {form->top1, form->top2, form->top3})
        ASSERT_GT(e->fontMetrics().horizontalAdvance(e->text()), e->width()) << "the case needs a number wider than its field";
    for (QLineEdit *e : {form->Countsbar1, form->Countsbar2, form->countsbar3, form->top1, form->top2, form->top3,
                         form->Base12, form->Base23, form->base31})
        shows_start(e);
}

TEST_F(SetupWindow, AboutShowsTheVersionAndTheSetupFile) {
    auto actions = form->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(form->contextMenuPolicy(), Qt::ActionsContextMenu);
    actions[0]->trigger();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].kind, Kind::Message);
    EXPECT_THAT(prompts.shown[0].text.toStdString(),
                testing::HasSubstr("kordavexinterface " KORDAVEX_VERSION_STRING "\n"));
    EXPECT_THAT(prompts.shown[0].text.toStdString(),
                testing::HasSubstr(QDir::current().absoluteFilePath("kordavex.cfg").toStdString()));
}

TEST_F(SetupWindow, ReinitialiseWithAFileShowsScalesTopCordsAndDistances) {
    auto &f = FakeCard::get();
    f.read_parameter_result = 0;
    f.block = ParameterBlock{{0.069673, 0.07, 0.0001, 100, 200.5, 300, 1000, 1100, 1200.25}};
    form->Cardaddress->setText("800");
    form->p_reinit->click();
    EXPECT_TRUE(form->start_measure_button->isEnabled());
    const std::pair<QLineEdit *, const char *> expected[] = {
        {form->Countsbar1, "0.069673"}, {form->Countsbar2, "0.07"}, {form->countsbar3, "0.0001"},
        {form->top1, "100"},           {form->top2, "200.5"},       {form->top3, "300"},
        {form->Base12, "1000"},        {form->Base23, "1100"},      {form->base31, "1200.25"}};
    for (const auto &[edit, text] : expected)
        EXPECT_EQ(edit->text(), kdx::ui::format_number(QString(text).toDouble())) << text;
    EXPECT_EQ(form->Countsbar1->text().remove(QLocale::system().decimalPoint()), "0069673");
    EXPECT_EQ(form->Cardaddress->text(), "800");
    EXPECT_EQ(form->Barlength->text(), "696.73");
    EXPECT_EQ(prompts.count(Kind::Message), 0);
}

TEST_F(SetupWindow, CancelledSaveDialogOpensNothing) {
    attach_dialog();
    form->start_measure_button->setEnabled(true);
    prompts.saveAnswers = {QString()};
    form->start_measure_button->click();
    EXPECT_THAT(calls_without("configure"), testing::IsEmpty());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(prompts.shown.size(), 1u);
}

TEST_F(SetupWindow, UnopenableMeasurementFileShowsNothing) {
    attach_dialog();
    FakeCard::get().create_result = -1;
    prompts.saveAnswers = {"/no/such/dir/points.txt"};
    bool shown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (dialog->isVisible()) {
            shown = true;
            dialog->done(0);
        }
    });
    watch.start(5);
    form->start_measure_button->setEnabled(true);
    form->start_measure_button->click();
    EXPECT_FALSE(shown);
    EXPECT_THAT(calls_without("configure"), testing::ElementsAre("create_mfile /no/such/dir/points.txt"));
    EXPECT_EQ(prompts.shown.size(), 1u); // the save dialog only
}

TEST_F(SetupWindow, MeasurementDialogRunsModallyWithThePathInItsCaption) {
    attach_dialog();
    const QString path = QDir::current().filePath("points one.txt");
    prompts.saveAnswers = {path, path + "2"};
    QString captionWhileShown;
    bool modal = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (dialog->isVisible()) {
            captionWhileShown = dialog->windowTitle();
            modal = QApplication::activeModalWidget() == dialog;
            dialog->done(0);
        }
    });
    watch.start(5);
    form->start_measure_button->setEnabled(true);
    form->start_measure_button->click();
    EXPECT_EQ(captionWhileShown, "Automatic Measurement: " + path);
    EXPECT_TRUE(modal);
    EXPECT_EQ(dialog->windowTitle(), "Automatic Measurement");
    // The dialog itself may call the library while it is shown.
    const auto calls = calls_without("configure");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "create_mfile " + QFile::encodeName(path).toStdString());
    EXPECT_EQ(calls.back(), "close_mfile");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close_mfile"), 1);
    EXPECT_EQ(form->SaveDialog1FileName, path);

    // The next run proposes the name chosen last.
    form->start_measure_button->click();
    ASSERT_EQ(prompts.count(Kind::SaveDialog), 2);
    EXPECT_EQ(prompts.shown[1].text, path);
    EXPECT_EQ(form->SaveDialog1FileName, path + "2");
}

TEST_F(SetupWindow, OverlongPathIsRefusedNotCut) {
    attach_dialog();
    // 300 characters, and 135 characters that take 265 bytes: the limit
    // counts bytes, and the message says so.
    prompts.saveAnswers = {"/tmp/" + QString(300, QChar('a')), "/tmp/" + QString(130, QChar(0xE9))};
    form->start_measure_button->setEnabled(true);
    form->start_measure_button->click();
    if (QFile::encodeName(QString(QChar(0xE9))).size() == 2) form->start_measure_button->click();
    EXPECT_THAT(calls_without("configure"), testing::IsEmpty());
    EXPECT_GE(prompts.count(Kind::Message), 1);
    for (const auto &s : prompts.shown) {
        if (s.kind == Kind::Message) {
            EXPECT_TRUE(s.text.contains("255 bytes")) << s.text.toStdString();
        }
    }
}

TEST_F(SetupWindow, NativeWindowDestroyedEndsTheProgramAfterClosingTheFile) {
    // Another X client destroys the setup window while the measurement
    // dialog runs: the dialog's loop ends, the file is closed, the program's
    // loop returns.
    attach_dialog();
    form->show();
    prompts.saveAnswers = {QDir::current().filePath("points.txt")};
    form->start_measure_button->setEnabled(true);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (dialog->isVisible()) {
            watch.stop();
            form->NativeWindowDestroyed();
        }
    });
    watch.start(5);
    QTimer::singleShot(0, form.get(), [&] { form->start_measure_button->click(); });
    QTimer::singleShot(10000, [] { QApplication::exit(99); }); // a hang fails instead
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(dialog->isVisible());
    const auto calls = calls_without("configure");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "close_mfile");
}

TEST_F(SetupWindow, UpdateEncoderReadingsShowsDecimalCounts) {
    FakeCard::get().set_counts(0, 16777215, 42);
    form->UpdateEncoderReadings();
    EXPECT_EQ(form->enc_read_1->text(), "0");
    EXPECT_EQ(form->enc_read_2->text(), "16777215");
    EXPECT_EQ(form->enc_read_3->text(), "42");
}

} // namespace
