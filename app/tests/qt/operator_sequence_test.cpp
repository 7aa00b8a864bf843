// One whole operator session against the real library, in real time: start,
// card settings, calibration along the bar, base distances, top cords, and
// three automatic measurements.  The rig moves the emulated encoders through
// the rig link from a thread of its own, because the calibration capture
// holds the UI thread inside the "Setup" handler and the measurement dialog
// runs modally.  app_operator_sequence_counter_test runs it again with the
// card over kernel counters: the rig's stand-in counter tree, ready, or as
// a driver leaves it at boot (KDX_TEST_COUNTER_DRIVER), when the operator
// first does what the library says.
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// Counts are whole multiples of 0.025 mm, so each cord length is off by at
// most 0.0125 mm, and the scale taken from the bar (696.73 mm over 27869
// counts) is off by 7e-6 of itself, under 0.015 mm over a 2 m cord.  At the
// three points below trilateration magnifies independent cord errors at
// most 2.3-fold: about 0.06 mm, plus a little from the base distances, which
// are measured the same way.  A misplaced point or a mixed-up axis is off by
// millimetres or more.
constexpr double kToleranceMm = 0.1;

double shown_number(const QLineEdit *e) { return QLocale::system().toDouble(e->text()); }

std::string file_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The automatic-measurement part, run by a timer on the UI thread while the
// dialog's modal loop is running: "Start", then the probe to each point in
// turn, held there until its measurement has been recorded, then close.
struct MeasurementRun {
    MeasurementRun(kdx::test::RealTimeRig &r, Tmeasuredlg *d, std::vector<Vec3> p)
        : rig(r), dlg(d), points(std::move(p)) {}

    kdx::test::RealTimeRig &rig;
    Tmeasuredlg *dlg;
    std::vector<Vec3> points;

    enum class State { AwaitDialog, Settle, AwaitRecord, Done } state = State::AwaitDialog;
    size_t next = 0;
    Clock::time_point since = Clock::now();
    QString caption;
    bool startDisabledAfterClick = false;
    std::vector<Vec3> truth;     // the probe in the measuring frame at each record
    std::vector<bool> restingAt; // the rig was at rest when the record was seen
    QString numberShown, zShown;
    std::string failure;

    // Generous: a poll sees the move within 300 ms, rest takes 1.6 s.
    static constexpr auto kPerPointLimit = 20s;

    void step() {
        const auto elapsed = Clock::now() - since;
        switch (state) {
        case State::AwaitDialog:
            if (dlg->isVisible()) {
                caption = dlg->windowTitle();
                QTest::mouseClick(dlg->start_measurements, Qt::LeftButton);
                startDisabledAfterClick = !dlg->start_measurements->isEnabled();
                enter(State::Settle);
            } else if (elapsed > 10s) {
                fail("the measurement dialog was not shown");
            }
            break;
        case State::Settle:
            // The worker takes its reference reading right after "Start" and
            // after each record; the probe leaves only after that.
            if (elapsed >= 400ms) {
                rig.move_probe(points[next]);
                enter(State::AwaitRecord);
            }
            break;
        case State::AwaitRecord:
            if (dlg->MeasurementCount == static_cast<int32_t>(next + 1)) {
                restingAt.push_back(rig.at_rest());
                truth.push_back(rig.probe_in_measuring_frame().value_or(Vec3{NAN, NAN, NAN}));
                ++next;
                if (next < points.size()) {
                    enter(State::Settle);
                } else {
                    finish();
                }
            } else if (dlg->MeasurementCount > static_cast<int32_t>(next + 1)) {
                fail("more measurements than moves");
            } else if (elapsed > kPerPointLimit) {
                fail("no measurement at point " + std::to_string(next + 1));
            }
            break;
        case State::Done:
            break;
        }
    }
    void enter(State s) {
        state = s;
        since = Clock::now();
    }
    void fail(std::string why) {
        failure = std::move(why);
        finish();
    }
    void finish() {
        numberShown = dlg->number->text();
        zShown = dlg->zvalue->text();
        state = State::Done;
        dlg->close(); // the close box: ends the modal run
    }
};

TEST(OperatorSequence, SetupThenThreeAutomaticMeasurements) {
    kdx::test::Watchdog watchdog(180s);
    kdx::test::RealLibrary &lib = kdx::test::RealLibrary::get();
    // Last out: the files stay behind only when something failed.
    struct RemoveFiles {
        fs::path dir;
        ~RemoveFiles() {
            if (::testing::Test::HasFailure()) return;
            std::error_code ec;
            fs::current_path(fs::temp_directory_path(), ec);
            fs::remove_all(dir, ec);
        }
    } removeAtEnd{lib.dir};
    const fs::path dir = kdx::test::fresh_workdir("operator-sequence");
    kdx::test::RealTimeRig rig(lib.link, lib.counter_tree());
    const kdx::rig::RigParams rp = rig.params();
    ASSERT_EQ(rp.jitter, 0) << "the capture's rest test is exact";
    ScriptedPrompts prompts;

    // Over a driver's tree as it stands at boot, the operator first runs
    // the lines the library said on loading, as given, until every count
    // says it is set up.
    if (const char *driver = std::getenv("KDX_TEST_COUNTER_DRIVER")) {
        watchdog.step("the counter advice");
        SCOPED_TRACE(driver);
        std::string said = lib.said;
        int set_up = 0;
        for (int round = 0; round < 4 && set_up < 3; ++round) {
            const auto commands = lib.tree.run_commands(said);
            ASSERT_FALSE(commands.empty()) << "nothing to run, and not set up:\n" << said;
            for (const auto &c : commands)
                ASSERT_EQ(c.result, 0) << "echo " << c.value << " | sudo tee " << c.file << "\nin:\n" << said;
            // The library looks at the settings again every 100 ms: read until
            // it says what it found (the limit is a margin for a loaded machine).
            said.clear();
            for (int i = 0; i < 600 && said.empty(); ++i) {
                std::this_thread::sleep_for(100ms);
                said = kdx::test::stderr_of([&] { lib.read(); });
            }
            for (size_t at = said.find("is set up now"); at != std::string::npos; at = said.find("is set up now", at + 1))
                ++set_up;
        }
        ASSERT_EQ(set_up, 3) << said;
    }

    // Start, as the program does, with every cord in its zero position.
    watchdog.step("start");
    kdx::ui::OperatorWindows w = kdx::ui::open_operator_windows(lib.card, &prompts);
    struct Close {
        kdx::ui::OperatorWindows &w;
        ~Close() { kdx::ui::close_operator_windows(w); }
    } closeAtEnd{w};
    TForm1 &form = *w.form;
    Tmeasuredlg &dlg = *w.dialog;
    ASSERT_TRUE(spin_until([&] {
        return form.enc_read_1->text() == "0" && form.enc_read_2->text() == "0" && form.enc_read_3->text() == "0";
    }));

    // "Accept" with the designed card address and bar length.
    watchdog.step("Accept");
    ASSERT_EQ(form.Barlength->text().toDouble(), rp.bar_length);
    QTest::mouseClick(form.accept_address, Qt::LeftButton);
    ASSERT_TRUE(form.setup_counts->isEnabled());

    // "Setup": each cord goes out along the bar once its field asks for it,
    // and stays there until the next field does.  The capture reads its
    // reference right after showing the text; the short delay keeps the
    // whole pull after it.
    watchdog.step("Setup");
    QLineEdit *bar_fields[3] = {form.Countsbar1, form.Countsbar2, form.countsbar3};
    std::vector<QMetaObject::Connection> pulls;
    for (int c = 1; c <= 3; ++c)
        pulls.push_back(QObject::connect(bar_fields[c - 1], &QLineEdit::textChanged, [&rig, c](const QString &t) {
            if (t == "wait for measurement") rig.set_mode(Mode::CalibrationBar, c, 200ms);
        }));
    QTest::mouseClick(form.setup_counts, Qt::LeftButton);
    for (const auto &p : pulls) QObject::disconnect(p);
    EXPECT_TRUE(prompts.shown.empty()) << "no failure reported";
    ASSERT_TRUE(form.accept_dist->isEnabled());
    for (int c = 1; c <= 3; ++c)
        EXPECT_EQ(bar_fields[c - 1]->text().toStdString(),
                  std::to_string(kdx::rig::to_counts(rp.bar_length, rp.scale[c - 1])))
            << "cord " << c;

    // "Accept distances" with cord 1 from base 1 to 2, cord 2 from 2 to 3 and
    // cord 3 from 3 to 1.
    watchdog.step("Accept distances");
    rig.set_mode(Mode::BaseDistances);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));
    QTest::mouseClick(form.accept_dist, Qt::LeftButton);
    ASSERT_TRUE(form.acceptcords->isEnabled());
    const auto &b = rp.base;
    EXPECT_NEAR(shown_number(form.Base12), kdx::rig::norm(b[1] - b[0]), kToleranceMm);
    EXPECT_NEAR(shown_number(form.Base23), kdx::rig::norm(b[2] - b[1]), kToleranceMm);
    EXPECT_NEAR(shown_number(form.base31), kdx::rig::norm(b[0] - b[2]), kToleranceMm);

    // Top cords typed, then "Accept": the setup is saved in the working
    // directory.
    watchdog.step("top cords");
    QLineEdit *tops[3] = {form.top1, form.top2, form.top3};
    for (int c = 0; c < 3; ++c) QTest::keyClicks(tops[c], QString::number(rp.top_cord[c]));
    QTest::mouseClick(form.acceptcords, Qt::LeftButton);
    ASSERT_TRUE(form.start_measure_button->isEnabled());
    EXPECT_TRUE(fs::exists(dir / "kordavex.cfg"));

    // The cords go to the probe, which starts where the rig puts it.
    rig.set_mode(Mode::Probe);
    ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));

    // "Start automatic measurements", the save dialog answered with a path;
    // the rest runs inside the modal dialog.
    watchdog.step("automatic measurements");
    const fs::path file = dir / "points.txt";
    prompts.saveAnswers.push_back(QString::fromStdString(file.string()));
    const Vec3 c = rig.centre();
    MeasurementRun run{rig, &dlg, {c + Vec3{0, 0, 800}, c + Vec3{-400, -250, 500}, c + Vec3{350, 300, 1000}}};
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&run] { run.step(); });
    driver.start();
    QTest::mouseClick(form.start_measure_button, Qt::LeftButton);
    driver.stop();
    watchdog.step("checks");

    ASSERT_EQ(prompts.count(ScriptedPrompts::Shown::SaveDialog), 1);
    ASSERT_EQ(run.state, MeasurementRun::State::Done) << "the dialog closed before the run was over";
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.caption, "Automatic Measurement: " + QString::fromStdString(file.string()));
    EXPECT_EQ(dlg.windowTitle(), "Automatic Measurement");
    EXPECT_TRUE(run.startDisabledAfterClick);
    EXPECT_EQ(run.numberShown, "3");
    EXPECT_EQ(dlg.number->text(), "3") << "closing only hides the dialog";
    ASSERT_EQ(run.truth.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(run.restingAt[i]) << "point " << i + 1 << " recorded at rest";
    EXPECT_NEAR(QLocale::system().toDouble(run.zShown), run.truth[2].z, kToleranceMm);

    // The file is closed with the dialog: exactly three point lines, CR LF.
    const std::string all = file_bytes(file);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t e; (e = all.find("\r\n", start)) != std::string::npos; start = e + 2)
        lines.push_back(all.substr(start, e - start));
    EXPECT_EQ(start, all.size()) << "every line ends with CR LF";
    ASSERT_EQ(lines.size(), 3u) << all;
    const QRegularExpression point_line(R"(^-?\d+\.\d{6} -?\d+\.\d{6} -?\d+\.\d{6}$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + lines[i]);
        ASSERT_TRUE(point_line.match(QString::fromStdString(lines[i])).hasMatch());
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %lf", &x, &y, &z), 3);
        EXPECT_NEAR(x, run.truth[i].x, kToleranceMm);
        EXPECT_NEAR(y, run.truth[i].y, kToleranceMm);
        EXPECT_NEAR(z, run.truth[i].z, kToleranceMm);
    }
}

} // namespace
