// The measurement dialog's scan controls over a scripted card: where they
// are, what they hold, and how a scan ends.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <mutex>
#include <string>
#include <vector>

#include "Unit2.h"
#include "prompts.h"
#include "setup_support.h"

namespace {

using kdx::test::spin_until;

// Counts that move on every read; every point can be computed unless
// `illegal` is set, and each line is kept.
struct MovingCard {
    std::mutex mu;
    int32_t n = 0;
    bool illegal = false;
    size_t jump_at = 0; // the probe leaps 10 mm before this line (1-based); 0: never
    std::vector<std::string> lines;
    bool open = true;

    static MovingCard &get() {
        static MovingCard c;
        return c;
    }
    static void read(CountTriple *out) {
        std::lock_guard<std::mutex> l(get().mu);
        const int32_t v = (get().n += 40);
        *out = CountTriple{{v, v, v}};
    }
    static void measure(Vector3 *p, CountTriple *c) {
        read(c);
        std::lock_guard<std::mutex> l(get().mu);
        p->v[0] = c->c[0] * 0.025;
        p->v[1] = 0;
        if (get().illegal) throw MeasurementFailure(MeasurementFailure::kNegativeRoot);
        p->v[2] = 100;
    }
    static void take(Vector3 *p, CountTriple *c) {
        {
            std::lock_guard<std::mutex> l(get().mu);
            if (get().lines.size() + 1 == get().jump_at) get().n += 400;
        }
        std::string line;
        try {
            measure(p, c);
            line = std::to_string(p->v[0]);
        } catch (const MeasurementFailure &) {
            line = "illegal";
        }
        std::lock_guard<std::mutex> l(get().mu);
        if (get().open) get().lines.push_back(line);
    }
    static EncoderCard card() {
        EncoderCard c;
        c.read_encoders_ = &read;
        c.measure = &measure;
        c.take_measurement = &take;
        return c;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return lines.size();
    }
};

class ScanDialog : public ::testing::Test {
protected:
    void SetUp() override {
        auto &c = MovingCard::get();
        std::lock_guard<std::mutex> l(c.mu);
        c.n = 0;
        c.illegal = false;
        c.jump_at = 0;
        c.lines.clear();
        card = MovingCard::card();
        dlg = std::make_unique<Tmeasuredlg>(card);
        dlg->setPrompts(&prompts);
    }
    EncoderCard card;
    kdx::ui::ScriptedPrompts prompts;
    std::unique_ptr<Tmeasuredlg> dlg;
};

TEST_F(ScanDialog, ControlsSitInTheFreeColumnBelowTheButtons) {
    QWidget *added[] = {dlg->scan_mode, dlg->scan_step, dlg->scan, dlg->scanned, dlg->scan_gaps};
    const QRect column(dlg->Bevel1->geometry().right() + 1, dlg->Takem->geometry().bottom() + 1,
                       dlg->width() - dlg->Bevel1->geometry().right() - 1,
                       dlg->height() - dlg->Takem->geometry().bottom() - 1);
    for (QWidget *w : added) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(column.contains(w->geometry())) << "outside the free column";
        for (QWidget *designed : {static_cast<QWidget *>(dlg->Bevel1), static_cast<QWidget *>(dlg->start_measurements),
                                  static_cast<QWidget *>(dlg->Takem)})
            EXPECT_FALSE(w->geometry().intersects(designed->geometry()));
    }
    // After the designed tab order.
    EXPECT_EQ(dlg->start_measurements->nextInFocusChain(), dlg->Takem);
    EXPECT_EQ(dlg->scan->text(), "Start scan");
    EXPECT_EQ(dlg->scanned->text(), "Scanned: 0");
    EXPECT_EQ(dlg->scan_gaps->text(), "");
    EXPECT_FALSE(dlg->scanned->geometry().intersects(dlg->scan_gaps->geometry()));
    EXPECT_EQ(dlg->scan_mode->currentText(), "by distance");
    EXPECT_EQ(dlg->scan_step->value(), 2.0);
    EXPECT_EQ(dlg->scan_step->suffix(), " mm");

    // Each mode keeps its own step; the steps are held to the limits.
    dlg->scan_step->setValue(5.5);
    dlg->scan_mode->setCurrentIndex(1);
    EXPECT_EQ(dlg->scan_step->value(), 100.0);
    EXPECT_EQ(dlg->scan_step->suffix(), " ms");
    dlg->scan_step->setValue(1);
    EXPECT_EQ(dlg->scanSettings().interval_ms, kdx::kScanMinIntervalMs);
    dlg->scan_mode->setCurrentIndex(0);
    EXPECT_EQ(dlg->scan_step->value(), 5.5);
    EXPECT_EQ(dlg->scanSettings().mode, kdx::ScanMode::Distance);
    EXPECT_EQ(dlg->scanSettings().distance_mm, 5.5);
}

TEST_F(ScanDialog, StartShowsTheCountLiveAndStopEndsAtOnce) {
    dlg->show();
    dlg->setScanSettings({kdx::ScanMode::Time, 2.0, kdx::kScanMinIntervalMs});
    QTest::mouseClick(dlg->scan, Qt::LeftButton);
    EXPECT_EQ(dlg->scan->text(), "Stop scan");
    EXPECT_FALSE(dlg->scan_mode->isEnabled());
    EXPECT_FALSE(dlg->scan_step->isEnabled());
    ASSERT_TRUE(spin_until([&] { return MovingCard::get().count() >= 3; }));
    QTest::mouseClick(dlg->scan, Qt::LeftButton);
    const size_t n = MovingCard::get().count();
    EXPECT_FALSE(dlg->ScanThread);
    EXPECT_EQ(dlg->scan->text(), "Start scan");
    EXPECT_TRUE(dlg->scan_mode->isEnabled());
    EXPECT_EQ(dlg->scanned->text(), QString("Scanned: %1").arg(n));
    // Every scanned line is a measurement taken too.
    EXPECT_EQ(dlg->number->text(), QString::number(n));
    QTest::qWait(3 * kdx::kScanMinIntervalMs);
    EXPECT_EQ(MovingCard::get().count(), n);
}

// Typing a step and pressing Enter takes the step and nothing else.
TEST_F(ScanDialog, EnterInTheStepFieldTakesTheStepOnly) {
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    dlg->scan_mode->setCurrentIndex(1);
    dlg->activateWindow();
    dlg->scan_step->setFocus();
    dlg->scan_step->selectAll();
    QTest::keyClicks(dlg->scan_step, "40");
    QTest::keyClick(dlg->scan_step, Qt::Key_Return);
    EXPECT_EQ(dlg->scanSettings().interval_ms, 40);
    EXPECT_TRUE(dlg->MeasureThread->Suspended()) << "Enter started automatic measurement";
    EXPECT_TRUE(dlg->start_measurements->isEnabled());
    EXPECT_FALSE(dlg->ScanThread);
    EXPECT_EQ(MovingCard::get().count(), 0u);
}

TEST_F(ScanDialog, AHoleInTheScanIsShownUntilTheNextScan) {
    dlg->show();
    {
        std::lock_guard<std::mutex> l(MovingCard::get().mu);
        MovingCard::get().jump_at = 4;
    }
    dlg->setScanSettings({kdx::ScanMode::Distance, 2.0, 100});
    dlg->StartScan();
    ASSERT_TRUE(spin_until([&] { return MovingCard::get().count() >= 6; }));
    dlg->StopScan();
    EXPECT_EQ(dlg->scan_gaps->text(), "1 gap over 4 mm");
    EXPECT_TRUE(dlg->scan_gaps->isVisible());
    dlg->StartScan();
    EXPECT_EQ(dlg->scan_gaps->text(), "");
    dlg->StopScan();
}

TEST_F(ScanDialog, MoreThanTenIllegalLinesStopTheScanWithAMessage) {
    dlg->show();
    {
        std::lock_guard<std::mutex> l(MovingCard::get().mu);
        MovingCard::get().illegal = true;
    }
    dlg->setScanSettings({kdx::ScanMode::Time, 2.0, kdx::kScanMinIntervalMs});
    dlg->StartScan();
    ASSERT_TRUE(spin_until([&] { return !dlg->ScanThread; }));
    EXPECT_EQ(MovingCard::get().count(), 11u);
    EXPECT_EQ(dlg->scan->text(), "Start scan");
    EXPECT_EQ(dlg->xvalue->text(), "illegal");
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].kind, kdx::ui::ScriptedPrompts::Shown::Message);
    EXPECT_EQ(prompts.shown[0].title, "Scan");
    EXPECT_TRUE(prompts.shown[0].text.contains("more than 10 lines in a row were \"illegal\""))
        << prompts.shown[0].text.toStdString();
}

TEST_F(ScanDialog, ClosingAndDestroyingStopTheScan) {
    dlg->show();
    dlg->setScanSettings({kdx::ScanMode::Time, 2.0, kdx::kScanMinIntervalMs});
    dlg->StartScan();
    ASSERT_TRUE(spin_until([&] { return MovingCard::get().count() >= 2; }));
    dlg->close();
    EXPECT_FALSE(dlg->ScanThread);
    const size_t n = MovingCard::get().count();
    QTest::qWait(3 * kdx::kScanMinIntervalMs);
    EXPECT_EQ(MovingCard::get().count(), n);

    dlg->show();
    dlg->StartScan();
    ASSERT_TRUE(spin_until([&] { return MovingCard::get().count() >= n + 2; }));
    dlg.reset(); // a hang here fails by the test's time limit
    const size_t m = MovingCard::get().count();
    QTest::qWait(3 * kdx::kScanMinIntervalMs);
    EXPECT_EQ(MovingCard::get().count(), m);
}

} // namespace
