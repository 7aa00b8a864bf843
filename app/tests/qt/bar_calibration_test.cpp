// A bar self-calibration through the operator program, in real time: a
// setup with a workshop's errors, the bar measured at both ends in its
// default poses with "Take Measurement", kordavex-calibrate on that file,
// "Reinitialise Parameter", and the points measured after it are closer to
// the truth than before.
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Unit2.h"
#include "operator_sequence_support.h"
#include "setup_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kdx::rig::Mode;
using kdx::rig::Vec3;
using kdx::test::spin_until;
using kdx::ui::ScriptedPrompts;
using Clock = std::chrono::steady_clock;

// Inside the modal dialog: the probe to each point, "Take Measurement" once
// the rig is at rest there, then close.
struct ClickRun {
    // measure_run fills the members by position, so their order here must match its initialiser.
    kdx::test::RealTimeRig &rig;
    Tmeasuredlg *dlg;
    std::vector<Vec3> points;
    // A run goes from AwaitDialog to Moving, then alternates between AwaitRecord and Moving until
    // the points are used up. Done is final, reached by success and failure alike; only `failure`
    // tells them apart.
    enum class State { AwaitDialog, Moving, AwaitRecord, Done } state = State::AwaitDialog;
    std::size_t next = 0;
    // The count shown when the dialog appears. Records are counted from it, so a dialog that
    // doesn't start at zero works too.
    int32_t base_count = 0;
    // When the current state was entered; the time limits in step() are measured from here.
    Clock::time_point since = Clock::now();
    std::vector<Vec3> truth; // the probe in the measuring frame at each record
    std::string failure;

    // Called on each tick of the driver timer while the dialog is open. It only polls and returns,
    // because blocking here would stall the event loop that the dialog itself needs. The points
    // must not be empty, as the first move() reads points[0] unchecked.
    void step() {
        const auto elapsed = Clock::now() - since;
        switch (state) {
        case State::AwaitDialog:
            if (dlg->isVisible()) {
                base_count = dlg->MeasurementCount;
                move();
            } else if (elapsed > 10s) {
                fail("the measurement dialog was not shown");
            }
            break;
        case State::Moving:
            // Give the rig thread a moment to start the move before asking.
            if (elapsed > 50ms && rig.at_rest()) {
                // Taken before the click and with the rig at rest, so that truth[i] belongs to the
                // i-th line of the saved file.
                truth.push_back(rig.probe_in_measuring_frame().value_or(Vec3{NAN, NAN, NAN}));
                QTest::mouseClick(dlg->Takem, Qt::LeftButton);
                enter(State::AwaitRecord);
            } else if (elapsed > 20s) {
                fail("the rig did not come to rest at point " + std::to_string(next + 1));
            }
            break;
        case State::AwaitRecord:
            // With base_count 4 and next 0, the first record is seen when the count reaches 5.
            // Only then may the probe move on, or the point could be recorded in motion.
            if (dlg->MeasurementCount == base_count + static_cast<int32_t>(next + 1)) {
                ++next;
                if (next < points.size()) move();
                else finish();
            } else if (elapsed > 5s) {
                fail("no record at point " + std::to_string(next + 1));
            }
            break;
        case State::Done: break;
        }
    }
    void move() {
        rig.move_probe(points[next]);
        enter(State::Moving);
    }
    // Restarts the clock along with the state, so each wait gets its full time limit.
    void enter(State s) {
        state = s;
        since = Clock::now();
    }
    void fail(std::string why) {
        failure = std::move(why);
        finish();
    }
    // Done is set before closing, so a tick that arrives while the dialog closes does nothing.
    // Closing it lets the click that opened the modal dialog return to measure_run.
    void finish() {
        state = State::Done;
        dlg->close();
    }
};

// Strips a trailing carriage return, so files with either line ending give the same lines. A file
// that can't be opened gives an empty list, which the callers' size checks report.
std::vector<std::string> point_lines(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// Largest distance between the file's points and the truth.
double max_error(const fs::path &file, const std::vector<Vec3> &truth) {
    const std::vector<std::string> lines = point_lines(file);
    EXPECT_EQ(lines.size(), truth.size()) << file;
    double worst = 0;
    // Lines and truth are paired by position. The shorter length bounds the loop, so a missing
    // record fails the size check above without reading past the end.
    for (std::size_t i = 0; i < std::min(lines.size(), truth.size()); ++i) {
        double x = 0, y = 0, z = 0;
        EXPECT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %lf", &x, &y, &z), 3) << lines[i];
        worst = std::max(worst, std::hypot(x - truth[i].x, y - truth[i].y, z - truth[i].z));
    }
    return worst;
}

// Each stage builds on the state left by the one before, in the same windows and on the same rig.
// ASSERT guards what later stages need; a failure there returns early, and the local guards below
// still clean up.
TEST(BarCalibration, WorkshopSetupRefinedFromBarPosesMeasuresCloser) {
    kdx::test::Watchdog watchdog(280s);
    kdx::test::RealLibrary &lib = kdx::test::RealLibrary::get();
    // Declared before the rig and the windows, so it is destroyed after them, once they no longer
    // use the directory. After a failure the files stay for inspection. The working directory is
    // moved away first, since it may lie inside the tree being removed, and the error_code
    // overloads keep the destructor from throwing.
    struct RemoveFiles {
        fs::path dir;
        ~RemoveFiles() {
            if (::testing::Test::HasFailure()) return;
            std::error_code ec;
            fs::current_path(fs::temp_directory_path(), ec);
            fs::remove_all(dir, ec);
        }
    } removeAtEnd{lib.dir};
    const fs::path dir = kdx::test::fresh_workdir("bar-calibration");
    kdx::test::RealTimeRig rig(lib.link);
    rig.set_setup(kdx::rig::SetupPreset::Workshop, 3);
    // Supplies the bar length for the calibration tool, passed on with 17 significant digits,
    // enough to restore the same double.
    const kdx::rig::RigParams rp = rig.params();
    ScriptedPrompts prompts;

    watchdog.step("start");
    kdx::ui::OperatorWindows w = kdx::ui::open_operator_windows(lib.card, &prompts);
    // Closes the windows on early returns too, while the rig and the prompts, declared earlier,
    // still exist.
    struct Close {
        kdx::ui::OperatorWindows &w;
        ~Close() { kdx::ui::close_operator_windows(w); }
    } closeAtEnd{w};
    TForm1 &form = *w.form;
    Tmeasuredlg &dlg = *w.dialog;
    ASSERT_TRUE(spin_until([&] {
        return form.enc_read_1->text() == "0" && form.enc_read_2->text() == "0" && form.enc_read_3->text() == "0";
    }));

    // The standard setup, with the workshop's errors in what it captures.
    watchdog.step("Setup");
    QTest::mouseClick(form.accept_address, Qt::LeftButton);
    QLineEdit *bar_fields[3] = {form.Countsbar1, form.Countsbar2, form.countsbar3};
    std::vector<QMetaObject::Connection> pulls;
    // The setup click below is handled inside one call, so the test can't step in between cords.
    // Instead, a field's text changing to "wait for measurement" is the cue to pull that cord to
    // the bar. The connections are dropped afterwards so that later text changes don't move the
    // rig.
    for (int c = 1; c <= 3; ++c)
        pulls.push_back(QObject::connect(bar_fields[c - 1], &QLineEdit::textChanged, [&rig, c](const QString &t) {
            if (t == "wait for measurement") rig.set_mode(Mode::CalibrationBar, c, 200ms);
        }));
    QTest::mouseClick(form.setup_counts, Qt::LeftButton);
    for (const auto &p : pulls) QObject::disconnect(p);
    ASSERT_TRUE(form.accept_dist->isEnabled());
    watchdog.step("Accept distances");
    rig.set_mode(Mode::BaseDistances);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));
    QTest::mouseClick(form.accept_dist, Qt::LeftButton);
    ASSERT_TRUE(form.acceptcords->isEnabled());

    // Saved with the cords in the zero position, so that "Reinitialise
    // Parameter" there later restores the counters exactly.
    watchdog.step("top cords");
    rig.set_mode(Mode::ZeroPosition);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));
    const auto typed = rig.top_cords_to_type();
    QLineEdit *tops[3] = {form.top1, form.top2, form.top3};
    for (int c = 0; c < 3; ++c) QTest::keyClicks(tops[c], QString::number(typed[c], 'f', 1));
    QTest::mouseClick(form.acceptcords, Qt::LeftButton);
    ASSERT_TRUE(fs::exists(dir / "kordavex.cfg"));
    rig.set_mode(Mode::Probe);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));

    const Vec3 c = rig.centre();
    const std::vector<Vec3> checks{c + Vec3{0, 0, 250},     c + Vec3{-600, -500, 300}, c + Vec3{600, -400, 900},
                                   c + Vec3{-300, 600, 600}, c + Vec3{500, 500, 1150},  c + Vec3{0, -700, 200}};
    QTimer driver;
    driver.setInterval(10);
    // The click on the start button returns only once the modal dialog has closed, so the timer
    // must be running before it. `run` lives on this stack frame and the slot holds a reference to
    // it, hence the disconnect before returning. The file name is queued first for the save
    // prompt.
    auto measure_run = [&](const fs::path &file, const std::vector<Vec3> &points) {
        prompts.saveAnswers.push_back(QString::fromStdString(file.string()));
        ClickRun run{rig, &dlg, points, ClickRun::State::AwaitDialog, 0, 0, Clock::now(), {}, {}};
        const auto conn = QObject::connect(&driver, &QTimer::timeout, [&run] { run.step(); });
        driver.start();
        QTest::mouseClick(form.start_measure_button, Qt::LeftButton);
        driver.stop();
        QObject::disconnect(conn);
        EXPECT_EQ(run.failure, "") << file;
        EXPECT_EQ(run.state, ClickRun::State::Done) << file;
        return run.truth;
    };

    watchdog.step("points before");
    const std::vector<Vec3> truth_before = measure_run(dir / "before.txt", checks);
    const double before = max_error(dir / "before.txt", truth_before);

    watchdog.step("bar poses");
    const std::vector<Vec3> ends = rig.bar_pose_tour(1);
    // The returned truth is dropped: the calibration gets only the measured points and the bar
    // length, not the rig's true positions.
    measure_run(dir / "bar.txt", ends);
    ASSERT_EQ(point_lines(dir / "bar.txt").size(), ends.size());

    watchdog.step("kordavex-calibrate");
    QProcess tool;
    tool.setWorkingDirectory(QString::fromStdString(dir.string()));
    // One round of 18 poses, kept short for real time: fewer than the tool
    // wants for its accuracy goal, hence --force.
    tool.start(KDX_CALIBRATE_PATH,
               {"--bar", QString::number(rp.bar_length, 'g', 17), "--write", "--force", "bar.txt"});
    // Also false when the program could not be started, so the exit code is read only after a real
    // run.
    ASSERT_TRUE(tool.waitForFinished(60000));
    const QString report = QString::fromLocal8Bit(tool.readAllStandardOutput() + tool.readAllStandardError());
    ASSERT_EQ(tool.exitCode(), 0) << report.toStdString();
    // Full rank: the bar poses determine all nine unknowns. A lower rank would leave some
    // combination of them unsettled.
    EXPECT_TRUE(report.contains("rank 9 of 9")) << report.toStdString();
    ASSERT_TRUE(fs::exists(dir / "kordavex.cfg.bak"));

    // "Reinitialise Parameter" with the cords where the setup was saved.
    watchdog.step("Reinitialise");
    rig.set_mode(Mode::ZeroPosition);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));
    // Queued before the click, because the prompt is answered while the click is still being
    // handled.
    prompts.answers.push_back(true);
    QTest::mouseClick(form.p_reinit, Qt::LeftButton);
    EXPECT_EQ(prompts.count(ScriptedPrompts::Shown::Message), 0) << "restored, not 'Not initialised'";
    rig.set_mode(Mode::Probe);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));

    watchdog.step("points after");
    const std::vector<Vec3> truth_after = measure_run(dir / "after.txt", checks);
    const double after = max_error(dir / "after.txt", truth_after);
    std::printf("largest error at the check points: %.4f mm before, %.4f mm after\n", before, after);
    // Without a clear initial error the comparison below would prove little. With 1.5 mm before,
    // for example, the largest error after must be under 0.5 mm.
    EXPECT_GT(before, 0.5) << "the workshop's errors show";
    EXPECT_LT(after * 3.0, before);
}

} // namespace
