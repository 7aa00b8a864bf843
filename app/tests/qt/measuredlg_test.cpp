// The measurement dialog over a scripted card and a stepped worker clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Unit2.h"
#include "stepped_clock.h"
#include "uithread.h"

namespace {

using namespace std::chrono_literals;

// A card whose counts the test sets; measure returns the test's point, or
// fails after writing the counts and x, y as the library does.
struct FakeCard {
    // Guards the fields below: the worker thread polls read while the test's thread sets counts
    // and looks at the files. It is not recursive, so a function holding it must not call another
    // one that locks it.
    std::mutex mu;
    CountTriple counts{};
    Vector3 point{{1.5, -2.25, 3.0}};
    bool fail = false;
    // Counts calls of measure, failed ones and those made through take included.
    int measures = 0;
    // Counts calls of read only, not the counts that measure copies out; a test uses it to tell
    // how far the worker has got.
    int reads = 0;
    std::map<std::string, std::vector<std::string>> files;
    std::string open_file; // empty: none open

    // The card's entries are plain function pointers with no context argument, so read, measure
    // and the rest can reach their state only through one shared instance. That state outlives a
    // test, hence reset.
    static FakeCard &get() {
        static FakeCard c;
        return c;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mu);
        counts = CountTriple{};
        point = Vector3{{1.5, -2.25, 3.0}};
        fail = false;
        measures = 0;
        reads = 0;
        files.clear();
        open_file.clear();
    }
    // Sets all three counts under one lock, so a poll sees either the old triple or the new one,
    // not a mixture.
    void set_counts(int32_t a, int32_t b, int32_t c) {
        std::lock_guard<std::mutex> lock(mu);
        counts = CountTriple{{a, b, c}};
    }
    // Returns a copy made under the lock. A name never created gives an empty list, since
    // operator[] adds the entry.
    std::vector<std::string> lines(const std::string &f) {
        std::lock_guard<std::mutex> lock(mu);
        return files[f];
    }

    static void read(CountTriple *out) {
        std::lock_guard<std::mutex> lock(get().mu);
        ++get().reads;
        *out = get().counts;
    }
    static void measure(Vector3 *p, CountTriple *c) {
        FakeCard &k = get();
        std::lock_guard<std::mutex> lock(k.mu);
        ++k.measures;
        *c = k.counts;
        p->v[0] = k.point.v[0];
        p->v[1] = k.point.v[1];
        // Leaves v[2] at the caller's value. The call is already counted, and unwinding releases
        // the lock.
        if (k.fail) throw MeasurementFailure(MeasurementFailure::kNegativeRoot);
        p->v[2] = k.point.v[2];
    }
    // Records one line per call and lets no failure out: a throw from measure becomes the line
    // "illegal". The point 1.5, -2.25, 3 becomes "1.500000 -2.250000 3.000000", as %f prints six
    // decimals.
    static void take(Vector3 *p, CountTriple *c) {
        std::string line;
        try {
            measure(p, c);
            char buf[128];
            std::snprintf(buf, sizeof buf, "%f %f %f", p->v[0], p->v[1], p->v[2]);
            line = buf;
        } catch (...) {
            line = "illegal";
        }
        FakeCard &k = get();
        // Taken only now because measure locks the same mutex; locking before that call would
        // deadlock.
        std::lock_guard<std::mutex> lock(k.mu);
        // With no file open the line is dropped, yet the caller has its point all the same.
        if (!k.open_file.empty()) k.files[k.open_file].push_back(line);
    }
    static int32_t create(const char *path) {
        FakeCard &k = get();
        std::lock_guard<std::mutex> lock(k.mu);
        k.open_file = path;
        // Creating a file again under the same name starts it empty.
        k.files[path].clear();
        return 0;
    }
    static void close() {
        std::lock_guard<std::mutex> lock(get().mu);
        get().open_file.clear();
    }

    // Fills just the five entries these tests go through; the others stay as EncoderCard's own
    // construction leaves them.
    static EncoderCard card() {
        EncoderCard c;
        c.read_encoders_ = &read;
        c.measure = &measure;
        c.take_measurement = &take;
        c.create_mfile = &create;
        c.close_mfile = &close;
        return c;
    }
};

using Clock = kdx::test::SteppedTime;
using SteppedWait = kdx::test::SteppedClock;

class MeasureDialog : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCard::get().reset();
        card = FakeCard::card();
        // The dialog's worker waits on the fixture's clock, so time passes only when a test grants
        // polls.
        dlg = std::make_unique<Tmeasuredlg>(card, nullptr, std::make_unique<SteppedWait>(clock));
    }
    // Ends the worker while clock still exists, before the members are destroyed.
    void TearDown() override { dlg.reset(); }

    // Lets `n` polls pass, serving the worker's UI requests, and returns
    // once it sits in its next wait.
    void step(int n) { clock.step(n); }
    // From the first "Start" to a recorded point: still at the reference,
    // a move seen at the first poll, then eight still rest polls.
    void move_and_rest(int32_t to) {
        // The value must differ from the current counts, or the first poll sees no move and no
        // point is recorded. That is why repeated calls use 400, 800, 1200.
        FakeCard::get().set_counts(to, to, to);
        step(1 + 8);
    }
    // Waits for the worker's first wait after a resume.
    void settle() { step(0); }

    QString text(QLabel *l) const { return l->text(); }
    std::vector<QString> values() const { return {dlg->xvalue->text(), dlg->yvalue->text(), dlg->zvalue->text()}; }

    // Declared before dlg, so that it would also be destroyed after it: the worker uses this clock
    // until the dialog is gone.
    Clock clock;
    EncoderCard card;
    std::unique_ptr<Tmeasuredlg> dlg;
};

TEST_F(MeasureDialog, ControlsAsDesignedAt120PixelsPerInch) {
    EXPECT_EQ(dlg->objectName(), "measuredlg");
    EXPECT_EQ(dlg->windowTitle(), "Automatic Measurement");
    EXPECT_EQ(dlg->size(), QSize(534, 244));
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()); // not resizable

    struct Row {
        QWidget *w;
        const char *name;
        QRect designed;
        QString caption;
    } rows[] = {
        {dlg->Bevel1, "Bevel1", {10, 10, 479, 287}, {}},
        {dlg->m, "m", {25, 41, 282, 36}, "Measurements taken:"},
        {dlg->number, "number", {329, 41, 120, 35}, ""},
        {dlg->xvalue, "xvalue", {32, 105, 441, 48}, "xvalue"},
        {dlg->yvalue, "yvalue", {32, 169, 441, 48}, "yvalue"},
        {dlg->zvalue, "zvalue", {32, 233, 441, 48}, "zvalue"},
        {dlg->start_measurements, "start_measurements", {505, 25, 144, 32}, "Start"},
        {dlg->Takem, "Takem", {504, 72, 145, 57}, "Take Measurement"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.w, nullptr);
        EXPECT_EQ(r.w->objectName(), r.name);
        EXPECT_EQ(dlg->findChild<QWidget *>(r.name), r.w);
        const QRect g = r.w->geometry();
        // The design is for 120 pixels per inch and the window for 96, a ratio of 1.25. A top of
        // 41 becomes 32.8, which whole pixels can miss by up to half; a width has two rounded
        // edges, hence the tolerance of 1 below.
        EXPECT_NEAR(g.left(), r.designed.left() / 1.25, 0.5);
        EXPECT_NEAR(g.top(), r.designed.top() / 1.25, 0.5);
        if (r.w != dlg->m) { // "m" sizes itself to its caption
            EXPECT_NEAR(g.width(), r.designed.width() / 1.25, 1.0);
            EXPECT_NEAR(g.height(), r.designed.height() / 1.25, 1.0);
        }
        if (auto *l = qobject_cast<QLabel *>(r.w)) {
            EXPECT_EQ(l->text(), r.caption);
            EXPECT_NEAR(QFontInfo(l->font()).pixelSize(), 24, 1);
        }
        if (auto *b = qobject_cast<QPushButton *>(r.w)) {
            EXPECT_EQ(b->text(), r.caption);
        }
    }
    // Points times dots per inch over 72 gives pixels: at 96 per inch, 8.4 points make 11.2
    // pixels.
    EXPECT_NEAR(dlg->font().pointSizeF() * dlg->logicalDpiY() / 72.0, 11.2, 0.01);
    EXPECT_NEAR(dlg->m->font().pointSizeF() * dlg->logicalDpiY() / 72.0, 24.0, 0.01);
    // "m" must be wide enough for its caption in the font in use, yet end before "number" begins.
    EXPECT_GE(dlg->m->width(), dlg->m->sizeHint().width());
    EXPECT_LE(dlg->m->geometry().right(), dlg->number->geometry().left());
    auto *bevel = dlg->Bevel1;
    EXPECT_EQ(bevel->frameShadow(), QFrame::Sunken);

    EXPECT_EQ(dlg->start_measurements->nextInFocusChain(), dlg->Takem);
    EXPECT_TRUE(dlg->start_measurements->isEnabled());
    const Qt::WindowFlags f = dlg->windowFlags();
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint));
}

TEST_F(MeasureDialog, CreatedWithAPausedWorkerAndNoCount) {
    EXPECT_EQ(dlg->MeasurementCount, 0);
    ASSERT_TRUE(dlg->MeasureThread);
    EXPECT_TRUE(dlg->MeasureThread->Suspended());
    EXPECT_EQ(dlg->number->text(), "");
    EXPECT_EQ(values(), (std::vector<QString>{"xvalue", "yvalue", "zvalue"}));
}

TEST_F(MeasureDialog, EscDoesNothingAndClosingOnlyHides) {
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    EXPECT_TRUE(*dlg->visibleFlag());
    // A plain QDialog would reject and hide itself on Esc.
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    // Gives the dialog a count and labels that hiding could lose. No file is open, so nothing is
    // recorded, but the count still becomes 1.
    dlg->TakemClick();
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(*dlg->visibleFlag());
    // Count, labels and worker survive for the next run.
    dlg->show();
    EXPECT_EQ(dlg->number->text(), "1");
    EXPECT_EQ(dlg->MeasurementCount, 1);
    EXPECT_TRUE(dlg->MeasureThread);
}

TEST_F(MeasureDialog, CentredFirstThenOpensWhereItWasLeft) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    dlg->show();
    EXPECT_NEAR(dlg->frameGeometry().center().x(), screen.center().x(), 1);
    EXPECT_NEAR(dlg->frameGeometry().center().y(), screen.center().y(), 1);
    // Two unequal offsets, so that neither a fresh centring nor swapped axes could give the same
    // position.
    const QPoint moved = dlg->pos() + QPoint(37, -21);
    dlg->move(moved);
    dlg->hide();
    dlg->show();
    EXPECT_EQ(dlg->pos(), moved);
}

TEST_F(MeasureDialog, TakeMeasurementCountsAndShowsThePoint) {
    // The labels show up to 15 significant digits without trailing zeros: 1/3 ends after fifteen
    // threes and 0.0 is "0". Exponents have a capital E with no plus sign or padding, so 1.5e20 is
    // "1.5E20".
    FakeCard::create("a.txt");
    struct Case {
        Vector3 p;
        std::vector<QString> shown;
    } cases[] = {
        {{{500, 288.675134594813, 816.496580927726}}, {"500", "288.675134594813", "816.496580927726"}},
        {{{-12.5, 0.0, 1.0 / 3.0}}, {"-12.5", "0", "0.333333333333333"}},
        {{{1e-5, 1.5e20, 696.73}}, {"1E-5", "1.5E20", "696.73"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        FakeCard::get().point = c.p;
        QTest::mouseClick(dlg->Takem, Qt::LeftButton);
        ++n;
        EXPECT_EQ(dlg->MeasurementCount, n);
        EXPECT_EQ(dlg->number->text(), QString::number(n));
        EXPECT_EQ(values(), c.shown);
    }
    EXPECT_EQ(FakeCard::get().lines("a.txt").size(), 3u);
}

TEST_F(MeasureDialog, IllegalLineShowsIllegalAndStillCounts) {
    FakeCard::create("a.txt");
    // measure now throws, so take writes "illegal" to the file; the count must rise all the same,
    // keeping it in step with the lines.
    FakeCard::get().fail = true;
    dlg->TakemClick();
    EXPECT_EQ(dlg->number->text(), "1");
    EXPECT_EQ(values(), (std::vector<QString>{"illegal", "illegal", "illegal"}));
    FakeCard::get().fail = false;
    dlg->TakemClick();
    EXPECT_EQ(dlg->number->text(), "2");
    EXPECT_EQ(values(), (std::vector<QString>{"1.5", "-2.25", "3"}));
    EXPECT_EQ(FakeCard::get().lines("a.txt"), (std::vector<std::string>{"illegal", "1.500000 -2.250000 3.000000"}));
}

TEST_F(MeasureDialog, LivePointOnlyWhenTheCountsChange) {
    // Zero counts at start: the captions stay although measure is called.
    dlg->ShowLivePoint();
    // LastShownCounts starts at zero as well, so the dialog finds no change, but it has to call
    // measure to learn that.
    EXPECT_EQ(FakeCard::get().measures, 1);
    EXPECT_EQ(values(), (std::vector<QString>{"xvalue", "yvalue", "zvalue"}));

    FakeCard::get().set_counts(10, 20, 30);
    dlg->ShowLivePoint();
    EXPECT_EQ(values(), (std::vector<QString>{"1.5", "-2.25", "3"}));
    EXPECT_EQ(dlg->LastShownCounts.c[2], 30);

    // Same counts: the labels are left alone even if the point would differ.
    FakeCard::get().point = Vector3{{7, 8, 9}};
    dlg->ShowLivePoint();
    // The third call shows that the counts are compared after measuring; unchanged counts save
    // only the label update.
    EXPECT_EQ(FakeCard::get().measures, 3);
    EXPECT_EQ(values(), (std::vector<QString>{"1.5", "-2.25", "3"}));

    // A failure shows "illegal"; the next reading is shown again.
    FakeCard::get().fail = true;
    // One count on one cord, 30 to 31, is enough to be a change.
    FakeCard::get().set_counts(10, 20, 31);
    dlg->ShowLivePoint();
    EXPECT_EQ(values(), (std::vector<QString>{"illegal", "illegal", "illegal"}));
    FakeCard::get().fail = false;
    // The counts must change again for the labels to be rewritten. The point shown is the 7, 8, 9
    // set earlier, which was held back while the counts stood still.
    FakeCard::get().set_counts(11, 20, 31);
    dlg->ShowLivePoint();
    EXPECT_EQ(values(), (std::vector<QString>{"7", "8", "9"}));
}

TEST_F(MeasureDialog, StartResumesAndTimeoutEnablesStartAgain) {
    dlg->start_measurementsClick();
    EXPECT_FALSE(dlg->MeasureThread->Suspended());
    EXPECT_FALSE(dlg->start_measurements->isEnabled());
    // The worker has to hold its reference and sit in its first wait, so that the polls granted
    // next are counted from there.
    settle();
    // Nothing moves in these forty polls, one short of the timeout.
    step(40);
    EXPECT_FALSE(dlg->start_measurements->isEnabled());
    // The 41st poll: "Start" enabled on the UI thread, worker paused.
    {
        // Granted by hand because step returns only when the worker sits in its next wait, and
        // after the timeout it pauses instead.
        std::lock_guard<std::mutex> lock(clock.mu);
        clock.granted += 1;
    }
    clock.cv.notify_all();
    // The worker's request to enable the button runs on this thread, so the wait must serve it.
    kdx::ui::wait_serving_ui([&] { return dlg->start_measurements->isEnabled(); }, 1ms);
    // A separate wait, since the button can be enabled before the worker has actually paused.
    kdx::ui::wait_serving_ui([&] { return dlg->MeasureThread->Suspended(); }, 1ms);
    EXPECT_EQ(dlg->MeasurementCount, 0);
    EXPECT_EQ(dlg->number->text(), "");
    // Pressed again: a new run.
    QTest::mouseClick(dlg->start_measurements, Qt::LeftButton);
    EXPECT_FALSE(dlg->MeasureThread->Suspended());
    EXPECT_FALSE(dlg->start_measurements->isEnabled());
}

TEST_F(MeasureDialog, MoveThenRestRecordsOnePoint) {
    FakeCard::create("a.txt");
    dlg->start_measurementsClick();
    settle();
    // A move of one cord alone counts as a move.
    FakeCard::get().set_counts(500, 0, 0);
    step(1 + 7);
    EXPECT_EQ(dlg->MeasurementCount, 0); // not before the eighth still poll
    EXPECT_EQ(dlg->number->text(), "");
    step(1);
    EXPECT_EQ(dlg->MeasurementCount, 1);
    EXPECT_EQ(dlg->number->text(), "1");
    EXPECT_EQ(values(), (std::vector<QString>{"1.5", "-2.25", "3"}));
    EXPECT_EQ(FakeCard::get().lines("a.txt").size(), 1u);
    // Twenty polls stay well below the timeout of 41, so the worker is still running and simply
    // sees no new move.
    step(20); // rest goes on: nothing more
    EXPECT_EQ(FakeCard::get().lines("a.txt").size(), 1u);
}

TEST_F(MeasureDialog, TakeMeasurementWhileRunningAddsALine) {
    FakeCard::create("a.txt");
    dlg->start_measurementsClick();
    settle();
    move_and_rest(400);
    ASSERT_EQ(dlg->MeasurementCount, 1);
    // Still at rest after the automatic point, so the second line can come only from the click.
    step(3);
    QTest::mouseClick(dlg->Takem, Qt::LeftButton);
    EXPECT_EQ(dlg->number->text(), "2");
    EXPECT_EQ(FakeCard::get().lines("a.txt").size(), 2u);
    EXPECT_FALSE(dlg->MeasureThread->Suspended());
}

TEST_F(MeasureDialog, StartWhileRunningResetsTheCountOnly) {
    FakeCard::create("a.txt");
    dlg->start_measurementsClick();
    settle();
    dlg->TakemClick();
    dlg->TakemClick();
    FakeCard::get().set_counts(300, 0, 0);
    step(1 + 4); // moved, four still rest polls so far
    // Called directly, as the button is disabled during a run and would ignore a mouse click.
    dlg->start_measurementsClick();
    EXPECT_EQ(dlg->MeasurementCount, 0);
    EXPECT_EQ(dlg->number->text(), "2"); // not rewritten until the next one
    EXPECT_FALSE(dlg->start_measurements->isEnabled());
    // Not restarted: the rest count goes on where it was.
    step(3);
    EXPECT_EQ(dlg->number->text(), "2");
    // The rest polls add up to 4 + 3 + 1 = 8, so the point is recorded here. The label goes from
    // "2" to "1" because the count restarted from 0; the file has two clicked lines and this one.
    step(1);
    EXPECT_EQ(dlg->number->text(), "1");
    EXPECT_EQ(FakeCard::get().lines("a.txt").size(), 3u);
}

TEST_F(MeasureDialog, ReopenedWithANewFileWhileRunningRecordsIntoIt) {
    FakeCard::create("first.txt");
    dlg->show();
    dlg->start_measurementsClick();
    settle();
    move_and_rest(400);
    dlg->close();
    FakeCard::close();
    // Closed: the worker goes on, but nothing is written anywhere.
    move_and_rest(800);
    // The count goes on without a file, which is why the next point is number 3 although each file
    // gets one line.
    EXPECT_EQ(dlg->MeasurementCount, 2);

    FakeCard::create("second.txt");
    dlg->show();
    EXPECT_FALSE(dlg->start_measurements->isEnabled());
    move_and_rest(1200);
    EXPECT_EQ(dlg->number->text(), "3");
    EXPECT_EQ(FakeCard::get().lines("first.txt").size(), 1u);
    EXPECT_EQ(FakeCard::get().lines("second.txt").size(), 1u);
}

// Destroying the dialog ends its worker in every state, serving a pending
// measurement so that the file gets its line.
TEST_F(MeasureDialog, DestroyEndsTheWorkerInEveryState) {
    enum class State { NeverStarted, TimedOut, MidWait, MeasurementPending };
    for (State s : {State::NeverStarted, State::TimedOut, State::MidWait, State::MeasurementPending}) {
        SCOPED_TRACE(static_cast<int>(s));
        // The old worker must be gone before the card is reset, or its reads could count towards
        // this round.
        dlg.reset();
        FakeCard::get().reset();
        // A fresh clock for each state, with no grants left over. It must outlive the dialog,
        // which is destroyed at the end of the round.
        Clock c2;
        dlg = std::make_unique<Tmeasuredlg>(card, nullptr, std::make_unique<SteppedWait>(c2));
        FakeCard::create("f.txt");
        // Unlike step, does not wait for the worker to return to a wait: after a timeout or with a
        // measurement pending it would not.
        auto grant = [&](int n) {
            {
                std::lock_guard<std::mutex> lock(c2.mu);
                c2.granted += n;
            }
            c2.cv.notify_all();
        };
        auto in_wait = [&] {
            std::lock_guard<std::mutex> lock(c2.mu);
            // Both conditions are needed: a worker may still be listed as waiting before it has
            // used its grants, and with the grants used it may still be busy with the last poll.
            return c2.granted == 0 && c2.waiting == 1;
        };
        // Gives the one line that the file holds in every state; only a pending measurement adds a
        // second.
        dlg->TakemClick();
        if (s != State::NeverStarted) {
            dlg->start_measurementsClick();
            kdx::ui::wait_serving_ui(in_wait, 1ms);
        }
        if (s == State::TimedOut) {
            grant(41);
            kdx::ui::wait_serving_ui([&] { return dlg->MeasureThread->Suspended(); }, 1ms);
        } else if (s == State::MidWait) {
            grant(2);
            kdx::ui::wait_serving_ui(in_wait, 1ms);
        } else if (s == State::MeasurementPending) {
            FakeCard::get().set_counts(900, 0, 0);
            // Nine waits make eleven reads: the reference was read before the first wait, and the
            // start of phase B reads again without one, so 1 + 1 + 1 + 8.
            grant(9);
            // Reference, moved, phase B start, eight rest polls: after the
            // eleventh read the worker asks for a measurement, not served here.
            for (;;) {
                {
                    // Locked in its own block, so that mu is free during the sleep; otherwise the
                    // worker's reads would be held up.
                    std::lock_guard<std::mutex> lock(FakeCard::get().mu);
                    if (FakeCard::get().reads == 11) break;
                }
                // A plain sleep instead of wait_serving_ui, which would carry out the request and
                // leave nothing pending for the destructor.
                std::this_thread::sleep_for(1ms);
            }
        }
        // The destructor has to serve the pending request itself, since this thread is the one the
        // worker is waiting for.
        dlg.reset();
        const size_t expected = s == State::MeasurementPending ? 2u : 1u;
        EXPECT_EQ(FakeCard::get().lines("f.txt").size(), expected);
    }
}

TEST(MeasureDialogRealTime, DestroyWhileRunningDoesNotWaitForTheTimeout) {
    FakeCard::get().reset();
    EncoderCard card = FakeCard::card();
    // No clock is passed, so the worker waits in real time. At 300 ms a poll, the 41 polls to the
    // timeout would take about 12 seconds.
    auto dlg = std::make_unique<Tmeasuredlg>(card);
    dlg->start_measurementsClick();
    QTest::qWait(450); // in the middle of the second 300 ms poll
    dlg.reset(); // a hang here fails the test by its time limit
    SUCCEED();
}

} // namespace
