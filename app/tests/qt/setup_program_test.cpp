// The program's start, live monitor and stop, against the real library and
// the emulated card moved through the rig link.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cmath>
#include <fstream>
#include <gmock/gmock.h>

#include "Unit2.h"
#include "setup_support.h"

namespace {

using kdx::test::RealLibrary;
using kdx::test::spin_until;
using kdx::ui::ScriptedPrompts;
using Kind = ScriptedPrompts::Shown::Kind;
using namespace std::chrono_literals;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        lib = &RealLibrary::get();
        kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { kdx::ui::close_operator_windows(w); }
    void start() { w = kdx::ui::open_operator_windows(lib->card, &prompts); }
    bool readings_are(const char *a, const char *b, const char *c) {
        return spin_until([&] {
            return w.form->enc_read_1->text() == a && w.form->enc_read_2->text() == b &&
                   w.form->enc_read_3->text() == c;
        });
    }
    // Runs "Setup" with the real card: each cord is pulled out to `counts`
    // right after the capture has taken its reference reading.
    void run_setup(const int counts[3]) {
        w.form->setCaptureReader([this, counts] {
            const CountTriple c = lib->read();
            QLineEdit *fields[3] = {w.form->Countsbar1, w.form->Countsbar2, w.form->countsbar3};
            for (int ch = 1; ch <= 3; ++ch)
                if (fields[ch - 1]->text() == "wait for measurement" && lib->link.position(ch) == base[ch - 1])
                    lib->link.set_position(ch, base[ch - 1] + counts[ch - 1]);
            return c;
        });
        w.form->setCaptureSleep([](std::chrono::milliseconds) {});
        for (int ch = 1; ch <= 3; ++ch) base[ch - 1] = lib->link.position(ch);
        w.form->setup_counts->click();
    }

    RealLibrary *lib = nullptr;
    ScriptedPrompts prompts;
    kdx::ui::OperatorWindows w;
    int64_t base[3] = {};
};

TEST_F(Program, StartConfiguresTheCardAndZeroesTheCounters) {
    lib->link.set_positions(1111, 2222, 3333);
    CountTriple before = lib->read();
    ASSERT_NE(before.c[0], 0); // the emulated card counts from power-up
    start();
    const CountTriple after = lib->read();
    EXPECT_EQ(after.c[0], 0);
    EXPECT_EQ(after.c[1], 0);
    EXPECT_EQ(after.c[2], 0);
    EXPECT_TRUE(w.form->isVisible());
    ASSERT_NE(w.dialog, nullptr);
    EXPECT_FALSE(w.dialog->isVisible());
    EXPECT_EQ(w.dialog->objectName(), "measuredlg");
    // The monitor was resumed at start-up and shows the zeroed counters.
    EXPECT_FALSE(w.form->MonitorThread->Suspended());
    EXPECT_TRUE(readings_are("0", "0", "0"));

    // The bar length in use is 696.73: a count of 10000 gives 0.069673 mm
    // per count, so the cord reads back as the bar length.
    lib->link.set_position(1, 1111 + 10000);
    lib->card.calibrate_encoder(1);
    Vector3 lengths{};
    try {
        lib->card.cord_length(&lengths); // cords 2 and 3 at 0: no triangle
    } catch (const MeasurementFailure &) {
    }
    EXPECT_NEAR(lengths.v[0], 696.73, 1e-9);
}

TEST_F(Program, MonitorFollowsTheCordsAndPausesWhenDeactivated) {
    start();
    ASSERT_TRUE(readings_are("0", "0", "0"));
    const int64_t p1 = lib->link.position(1), p2 = lib->link.position(2), p3 = lib->link.position(3);
    lib->link.set_positions(p1 + 5, p2 + 600, p3 + 70000);
    EXPECT_TRUE(readings_are("5", "600", "70000"));

    w.form->FormDeactivate();
    EXPECT_TRUE(w.form->MonitorThread->Suspended());
    spin_until([] { return false; }, 50); // an iteration under way ends
    const uint64_t frozen = w.form->MonitorThread->iterations();
    lib->link.set_positions(p1 + 1, p2 + 2, p3 + 3);
    spin_until([] { return false; }, 200);
    EXPECT_EQ(w.form->MonitorThread->iterations(), frozen);
    EXPECT_EQ(w.form->enc_read_1->text(), "5");

    w.form->FormActivate();
    EXPECT_TRUE(readings_are("1", "2", "3"));
}

TEST_F(Program, ApplicationStateChangesPauseAndResume) {
    start();
    ASSERT_TRUE(readings_are("0", "0", "0"));
    // Offscreen Qt never reports another program in front: send the change.
    QMetaObject::invokeMethod(qApp, "applicationStateChanged", Q_ARG(Qt::ApplicationState, Qt::ApplicationInactive));
    EXPECT_TRUE(w.form->MonitorThread->Suspended());
    QMetaObject::invokeMethod(qApp, "applicationStateChanged", Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
    EXPECT_FALSE(w.form->MonitorThread->Suspended());
}

TEST_F(Program, MonitorAsksForTheLivePointOnlyWhileTheDialogIsShown) {
    start();
    ASSERT_TRUE(readings_are("0", "0", "0"));
    EXPECT_FALSE(w.form->measureDialogVisible());
    w.dialog->show();
    EXPECT_TRUE(w.form->measureDialogVisible());
    const uint64_t n = w.form->MonitorThread->iterations();
    EXPECT_TRUE(spin_until([&] { return w.form->MonitorThread->iterations() > n + 10; }));
    w.dialog->hide();
    EXPECT_FALSE(w.form->measureDialogVisible());
}

// Closing must end promptly whatever the monitor is doing.
enum class MonitorState { Paused, Running, DialogShown, DialogModal };

std::string state_name(const ::testing::TestParamInfo<MonitorState> &info) {
    static const char *const names[] = {"Paused", "Running", "DialogShown", "DialogModal"};
    return names[static_cast<int>(info.param)];
}

class Closing : public Program, public ::testing::WithParamInterface<MonitorState> {};

TEST_P(Closing, EndsCleanly) {
    start();
    ASSERT_TRUE(readings_are("0", "0", "0"));
    bool modal_seen = false;
    switch (GetParam()) {
    case MonitorState::Paused:
        w.form->FormDeactivate();
        break;
    case MonitorState::Running:
        break;
    case MonitorState::DialogShown:
        w.dialog->show();
        break;
    case MonitorState::DialogModal:
        // The program is closed from inside the modal run: the dialog's
        // loop ends first, then the main loop.
        QTimer::singleShot(50, w.dialog, [&] {
            modal_seen = QApplication::activeModalWidget() == w.dialog;
            w.dialog->done(0);
            w.form->close();
        });
        prompts.saveAnswers = {QDir::current().filePath("points.txt")};
        QTimer::singleShot(0, w.form, [&] {
            w.form->start_measure_button->setEnabled(true);
            w.form->start_measure_button->click();
        });
        break;
    }
    if (GetParam() != MonitorState::DialogModal) QTimer::singleShot(50, w.form, [&] { w.form->close(); });
    QApplication::exec();
    kdx::ui::close_operator_windows(w);
    EXPECT_EQ(w.form, nullptr);
    if (GetParam() == MonitorState::DialogModal) {
        EXPECT_TRUE(modal_seen);
        EXPECT_TRUE(QFile::exists("points.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, Closing,
                         ::testing::Values(MonitorState::Paused, MonitorState::Running, MonitorState::DialogShown,
                                           MonitorState::DialogModal),
                         state_name);

TEST_F(Program, ClosingRightAfterStartUp) {
    start();
    QTimer::singleShot(0, w.form, [&] { w.form->close(); });
    QApplication::exec();
    kdx::ui::close_operator_windows(w);
    SUCCEED();
}

TEST_F(Program, ReinitialiseWithoutAParameterFile) {
    start();
    ASSERT_FALSE(QFile::exists("kordavex.cfg"));
    const int64_t p1 = lib->link.position(1);
    lib->link.set_position(1, p1 + 77);
    w.form->p_reinit->click();
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_TRUE(prompts.shown[1].text.startsWith("Not initialised\n")) << prompts.shown[1].text.toStdString();
    EXPECT_EQ(prompts.shown[1].kind, Kind::Message);
    EXPECT_FALSE(w.form->start_measure_button->isEnabled());
    EXPECT_EQ(lib->read().c[0], 77); // counters untouched
    EXPECT_EQ(w.form->Countsbar1->text(), "");
}

TEST_F(Program, FullSetupThenRestore) {
    start();
    w.form->accept_address->click();
    const int counts[3] = {10000, 20000, 40000};
    run_setup(counts);
    EXPECT_EQ(w.form->Countsbar1->text(), "10000");
    EXPECT_EQ(w.form->Countsbar2->text(), "20000");
    EXPECT_EQ(w.form->countsbar3->text(), "40000");
    ASSERT_TRUE(w.form->accept_dist->isEnabled()) << (prompts.shown.empty() ? "" : prompts.shown[0].text.toStdString());

    // Cords stretched between the bases: 1000 mm each, an equilateral base.
    lib->card.reset_encoders_();
    const int64_t p1 = lib->link.position(1), p2 = lib->link.position(2), p3 = lib->link.position(3);
    lib->link.set_positions(p1 + 14353, p2 + 28705, p3 + 57410);
    w.form->accept_dist->click();
    EXPECT_EQ(w.form->Base12->text(), kdx::ui::format_number(14353 * 0.069673));
    EXPECT_EQ(w.form->Base23->text(), kdx::ui::format_number(28705 * (696.73 / 20000)));
    ASSERT_TRUE(w.form->acceptcords->isEnabled());

    w.form->top1->setText("100");
    w.form->top2->setText("200.5");
    w.form->top3->setText("300");
    w.form->acceptcords->click();
    EXPECT_TRUE(w.form->start_measure_button->isEnabled());
    EXPECT_TRUE(QFile::exists("kordavex.cfg"));
    kdx::ui::close_operator_windows(w);

    // A new window restores the saved setup.
    start();
    EXPECT_FALSE(w.form->start_measure_button->isEnabled());
    w.form->p_reinit->click();
    EXPECT_TRUE(w.form->start_measure_button->isEnabled());
    EXPECT_EQ(w.form->Countsbar1->text(), kdx::ui::format_number(0.069673));
    EXPECT_EQ(w.form->Countsbar1->text().remove(QLocale::system().decimalPoint()), "0069673");
    EXPECT_EQ(w.form->top2->text(), kdx::ui::format_number(200.5));
    EXPECT_EQ(w.form->top3->text(), "300");
    EXPECT_EQ(w.form->Base12->text(), kdx::ui::format_number(14353 * 0.069673));
    EXPECT_EQ(prompts.count(Kind::Message), 0);
    EXPECT_EQ(prompts.count(Kind::Stop), 0);
}

TEST_F(Program, CalibrationFailureIsReportedAndTheProgramGoesOn) {
    start();
    w.form->accept_address->click();
    // Cord 1 is pulled, then let back to zero where it rests.
    int reads = 0;
    w.form->setCaptureReader([&] {
        const CountTriple c = lib->read();
        if (++reads == 2) lib->link.set_position(1, lib->link.position(1) + 300);
        if (reads == 4) lib->link.set_position(1, lib->link.position(1) - 300);
        return c;
    });
    w.form->setCaptureSleep([](std::chrono::milliseconds) {});
    w.form->setup_counts->click();
    EXPECT_EQ(w.form->Countsbar1->text(), "wait for measurement");
    EXPECT_FALSE(w.form->accept_dist->isEnabled());
    ASSERT_EQ(prompts.count(Kind::Stop), 1);
    EXPECT_TRUE(readings_are("0", "0", "0"));
}

TEST(ProgramBinary, MissingLibraryIsReportedAndNamed) {
    // The program alone in a directory: nothing beside it, nothing in ../lib.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString exe = dir.filePath("bin/kordavexinterface");
    QDir(dir.path()).mkpath("bin");
    ASSERT_TRUE(QFile::copy(KDX_PROGRAM_PATH, exe));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("LD_LIBRARY_PATH");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QFileInfo(KDX_LIBRARY_PATH).absolutePath()); // must not be searched
    p.start(exe, {});
    ASSERT_TRUE(p.waitForStarted());
    QByteArray err;
    QElapsedTimer t;
    t.start();
    while (!err.contains("system library path") && t.elapsed() < 10000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    err += p.readAllStandardError();
    // The message box now waits for the operator; the process is still alive
    // (no crash) until it is answered.
    EXPECT_EQ(p.state(), QProcess::Running);
    // Every place is named: beside the program, the installed library directory, ../lib.
    const QString so = QString::fromLatin1(kdx::kLibraryName);
    for (const std::string &place : kdx::library_candidates((dir.path() + "/bin/kordavexinterface").toStdString()))
        EXPECT_TRUE(err.contains(QByteArray::fromStdString(place + ": No such file"))) << err.toStdString();
    EXPECT_TRUE(err.contains((dir.path() + "/bin/" + so).toUtf8())) << err.toStdString();
    EXPECT_TRUE(err.contains((dir.path() + "/bin/../lib/" + so).toUtf8())) << err.toStdString();
    p.kill();
    p.waitForFinished();
}

TEST(ProgramBinary, ABrokenPipeDoesNotEndTheProgram) {
    // A measurement file may be a FIFO read by another program; when that
    // reader goes away, the next line must not kill the operator program.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KORDAVEX_CARD", "emulated");
    env.insert("KORDAVEX_RIG", dir.filePath("no-rig"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start(KDX_PROGRAM_PATH, {});
    ASSERT_TRUE(p.waitForStarted());
    const auto sigpipe_ignored = [&] {
        std::ifstream status("/proc/" + std::to_string(p.processId()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
        return 0ull;
    };
    EXPECT_TRUE(spin_until([&] { return sigpipe_ignored() != 0; }, 10000));
    ::kill(static_cast<pid_t>(p.processId()), SIGPIPE);
    EXPECT_FALSE(p.waitForFinished(500)) << "the program ended on SIGPIPE";
    EXPECT_EQ(p.state(), QProcess::Running);
    p.terminate();
    if (!p.waitForFinished(10000)) p.kill();
    p.waitForFinished();
}

} // namespace
