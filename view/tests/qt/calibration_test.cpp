// The view's calibration mode over real files, offscreen: targets, the
// pose list with a misplaced end flagged as its pair completes, the redo,
// the running prediction, and Apply against kordavex-calibrate --write.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "kdxtest/scratch.h"
#include "ViewWindow.h"
#include "cli.h"
#include "kdxseam/mline.h"
#include "kdxtest/setup_file.h"
#include "live.h"

using namespace kdx::view;
using kdx::test::read_text;
using kdx::test::Scratch;
using kdx::test::write_text;

namespace {

// The setup of the tests (exact: the rig is what it says), a plan for it,
// and the measurement file the operator program writes at the plan's ends:
// each end read as whole counts, as the card reads them.
struct Bench {
    Scratch dir;
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    kdx::ParameterRecord record = kdx::test::workshop_record();
    std::string cfg = dir.file("kordavex.cfg"), file = dir.file("bar.txt"), plan_file = dir.file("plan.txt");
    std::vector<kdx::cal::PlannedPose> plan;
    std::string text;

    explicit Bench(int n) {
        static std::map<int, kdx::cal::Plan> plans; // one design per size
        if (!plans.count(n))
            plans[n] = kdx::cal::plan_poses(kdx::cal::params_of(record), kdx::cal::setup_priors(record),
                                            record.bar_length, n);
        plan = plans[n].poses;
        kdx::test::write_setup_file(cfg, record);
        write_text(plan_file, kdx::cal::plan_lines(plans[n]));
        write_text(file, "");
        w.resize(1400, 800);
        w.show();
        w.openFile(QString::fromStdString(file));
    }
    void end_at(const Eigen::Vector3d &x) {
        CountTriple c{};
        double off = 0;
        ASSERT_TRUE(kdx::cal::counts_from_point(record, {{x.x(), x.y(), x.z()}}, c, off));
        Vector3 p{};
        ASSERT_TRUE(kdx::cal::point_from_record(record, c, p));
        char buf[kdx::kPointLineSize + 1];
        kdx::format_point_line(p, buf);
        text += buf;
        write_text(file, buf, true);
    }
    // Pose q, its second end `off` mm further along the bar.
    void pose(int q, double off = 0) {
        const auto &p = plan[static_cast<std::size_t>(q)];
        end_at(p.a);
        end_at(p.b + (p.b - p.a).normalized() * off);
        w.pollNow();
    }
    void save_shot() {
        // Pictures for a look by eye: KDX_VIEW_SHOTS=folder.
        QCoreApplication::processEvents(); // the pending layout
        if (const char *d = std::getenv("KDX_VIEW_SHOTS")) w.grab().save(QString(d) + "/calibration-flagged.png");
    }
    QString state(int row) const { return w.calibration()->poseTable()->item(row, 5)->text(); }
};

bool near(const Vec3 &a, const Eigen::Vector3d &b) {
    return (a - b).norm() < 1e-6;
}

std::string run_cli(const std::vector<std::string> &args) {
    std::ostringstream out, err;
    const int rc = kdx::cal::run_cli(args, out, err);
    return rc == 0 ? std::string() : "exit " + std::to_string(rc) + ": " + err.str();
}

} // namespace

TEST(ViewCalibration, AMisplacedEndIsFlaggedAtOnceInTheListAndTheViewsAndTheRedoClearsIt) {
    Bench b(12);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error)) << error.toStdString();
    EXPECT_EQ(b.w.tabs()->currentWidget(), b.w.calibration());
    // The first pose's ends are the targets in all four views.
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Next: pose 1 of 12")) << b.w.calibration()->nextText().toStdString();
    for (auto k : {ProjectionView::Kind::Top, ProjectionView::Kind::Front, ProjectionView::Kind::Side,
                   ProjectionView::Kind::Orbit}) {
        const auto &t = b.w.view(k)->targets();
        ASSERT_EQ(t.size(), 2);
        EXPECT_TRUE(near(t[0].p, b.plan[0].a) && near(t[1].p, b.plan[0].b));
    }
    EXPECT_TRUE(b.w.calibration()->accuracyText().startsWith("Predicted accuracy: from 9 poses on"));

    // The prediction appears with nine poses and changes with each one.
    QStringList accuracy;
    for (int q = 0; q < 10; ++q) {
        b.pose(q);
        accuracy << b.w.calibration()->accuracyText();
    }
    EXPECT_TRUE(accuracy[7].startsWith("Predicted accuracy: from 9 poses on (8 taken)")) << accuracy[7].toStdString();
    EXPECT_TRUE(accuracy[8].startsWith("Predicted point error after refinement")) << accuracy[8].toStdString();
    EXPECT_NE(accuracy[9], accuracy[8]);

    // Pose 11 with its second end 1.5 mm off: flagged with the pair that
    // completes it, in red, and the views show pose 11 again.
    b.end_at(b.plan[10].a);
    b.w.pollNow();
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Next: pose 11 of 12 — end 2 at"));
    ASSERT_EQ(b.w.view(ProjectionView::Kind::Top)->targets().size(), 1);
    b.end_at(b.plan[10].b + (b.plan[10].b - b.plan[10].a).normalized() * 1.5);
    b.w.pollNow();
    QTableWidget *t = b.w.calibration()->poseTable();
    ASSERT_EQ(t->rowCount(), 11);
    EXPECT_EQ(b.state(10), "FLAGGED: redo");
    EXPECT_EQ(t->item(10, 5)->background().color(), QColor(255, 205, 205));
    // The end is 1.5 mm off along the bar; the count rounding of the other
    // end and the setup's errors move what is seen by a little.
    EXPECT_NEAR(t->item(10, 3)->text().toDouble(), 1.5, 0.15) << t->item(10, 3)->text().toStdString();
    for (int r = 0; r < 10; ++r) EXPECT_EQ(b.state(r), "ok") << r;
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Redo pose 11 of 12"));
    EXPECT_EQ(accuracy[9], b.w.calibration()->accuracyText()); // left out of the fit
    const auto &redo = b.w.view(ProjectionView::Kind::Front)->targets();
    ASSERT_EQ(redo.size(), 2);
    EXPECT_TRUE(redo[0].redo && near(redo[0].p, b.plan[10].a));
    b.save_shot();

    // The redo replaces it; the plan goes on.
    b.pose(10);
    ASSERT_EQ(t->rowCount(), 12);
    EXPECT_EQ(b.state(10), "redone: 12");
    EXPECT_EQ(b.state(11), "ok");
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Next: pose 12 of 12"));
    EXPECT_FALSE(b.w.view(ProjectionView::Kind::Side)->targets().front().redo);
}

TEST(ViewCalibration, ApplyWritesWhatTheCommandWritesKeepsTheBackupAndTheModeAndThenPointsToReinitialise) {
    Bench b(18);
    ASSERT_EQ(::chmod(b.cfg.c_str(), 0640), 0);
    const std::string before = read_text(b.cfg);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error));
    for (int q = 0; q < 18; ++q) b.pose(q);
    ASSERT_TRUE(b.w.calibration()->accuracyText().contains("Enough: within 2 ×"))
        << b.w.calibration()->accuracyText().toStdString();
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("All 18 poses"));
    QPushButton *apply = b.w.calibration()->applyButton();
    ASSERT_TRUE(apply->isEnabled());
    apply->click();
    EXPECT_TRUE(b.prompts.errors.isEmpty()) << b.prompts.errors.join("\n").toStdString();
    EXPECT_TRUE(b.prompts.questions.isEmpty());
    EXPECT_TRUE(b.w.calibration()->applied());
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(b.w.calibration()->noteText().contains("press “Reinitialise Parameter”"));
    EXPECT_TRUE(b.w.view(ProjectionView::Kind::Top)->targets().isEmpty());

    const std::string applied = read_text(b.cfg);
    EXPECT_NE(applied, before);
    EXPECT_EQ(read_text(b.cfg + ".bak"), before);
    struct stat st {};
    ASSERT_EQ(::stat(b.cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((b.cfg + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // kordavex-calibrate --write over the same points and setup.
    Scratch other;
    const std::string cfg2 = other.file("kordavex.cfg"), file2 = other.file("bar.txt");
    write_text(cfg2, before);
    write_text(file2, b.text);
    EXPECT_EQ(run_cli({"--write", "--cfg", cfg2, file2}), "");
    EXPECT_EQ(read_text(cfg2), applied);
}

TEST(ViewCalibration, ApplyAsksBeforeWritingTooFewPosesAndRefusesASetupChangedMeanwhile) {
    Bench b(18);
    const std::string before = read_text(b.cfg);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error));
    for (int q = 0; q < 9; ++q) b.pose(q);
    ASSERT_TRUE(b.w.calibration()->accuracyText().contains("Not enough yet"))
        << b.w.calibration()->accuracyText().toStdString();
    // Declined: nothing written.
    EXPECT_FALSE(b.w.calibration()->apply());
    ASSERT_EQ(b.prompts.questions.size(), 1);
    EXPECT_TRUE(b.prompts.questions[0].contains("more than 2 ×")) << b.prompts.questions[0].toStdString();
    EXPECT_EQ(read_text(b.cfg), before);
    // The setup file replaced meanwhile: refused, whatever the answer.
    kdx::ParameterRecord other = b.record;
    other.t[0] += 1;
    kdx::test::write_setup_file(b.cfg, other);
    b.prompts.answers = {true};
    EXPECT_FALSE(b.w.calibration()->apply());
    ASSERT_EQ(b.prompts.errors.size(), 1);
    EXPECT_TRUE(b.prompts.errors[0].contains("no longer the setup the poses were measured with"));
    EXPECT_FALSE(std::ifstream(b.cfg + ".bak").good());
    // Confirmed with the setup back: written, as the command writes it with --force.
    kdx::test::write_setup_file(b.cfg, b.record);
    EXPECT_TRUE(b.w.calibration()->apply());
    Scratch o;
    write_text(o.file("kordavex.cfg"), before);
    write_text(o.file("bar.txt"), b.text);
    EXPECT_NE(run_cli({"--write", "--cfg", o.file("kordavex.cfg"), o.file("bar.txt")}), "");
    EXPECT_EQ(run_cli({"--write", "--force", "--cfg", o.file("kordavex.cfg"), o.file("bar.txt")}), "");
    EXPECT_EQ(read_text(o.file("kordavex.cfg")), read_text(b.cfg));
}

TEST(ViewCalibration, ABadPlanIsRefusedWithTheFileAndLineNamed) {
    Bench b(12);
    const struct {
        std::string text, message;
    } bad[] = {
        {"1 2 3 4 5 6\n# fine so far\n100 0 300 796.73 0 x\n", "plan.txt: line 3: expected six numbers"},
        {"", "plan.txt: no pose in it"},
        // Ends 750 mm apart for the setup's 696.73 mm bar: refused once the setup is known.
        {"100 0 300 850 0 300\n", "plan.txt: line 1: the ends are 750.000 mm apart, but the bar is 696.730 mm long"},
    };
    for (const auto &c : bad) {
        write_text(b.plan_file, c.text);
        QString error;
        EXPECT_FALSE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error));
        EXPECT_TRUE(error.contains(QString::fromStdString(c.message))) << error.toStdString();
        EXPECT_LT(b.w.tabs()->indexOf(b.w.calibration()), 0);
    }
    // From the menu, through the prompt; from the command line, on stderr with status 2.
    b.prompts.files = {QString::fromStdString(b.dir.file("missing.txt"))};
    for (QAction *a : b.w.findChildren<QAction *>())
        if (a->text() == "&Start with plan…") a->trigger();
    ASSERT_EQ(b.prompts.errors.size(), 1);
    EXPECT_TRUE(b.prompts.errors[0].contains("missing.txt")) << b.prompts.errors[0].toStdString();

    QProcess p;
    p.start(KDX_VIEW_PROGRAM, {QString::fromStdString(b.file), "--calibrate-plan", QString::fromStdString(b.plan_file)});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("line 1: the ends are 750.000 mm apart"));
    p.start(KDX_VIEW_PROGRAM, {"--bar", "696.73"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("--bar belongs to --calibrate-plan"));
}
