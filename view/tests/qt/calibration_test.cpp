// The view's calibration mode over real files, offscreen: targets, the
// pose list with a misplaced end flagged as its pair completes, the redo,
// the running prediction, and Apply against kordavex-calibrate --write.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QTabWidget>
#include <QSignalSpy>
#include <QTableView>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "kdxtest/scratch.h"
#include "PoseTableModel.h"
#include "ViewWindow.h"
#include "calfile.h"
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
    std::vector<kdx::cal::MeasuredLine> lines; // the file's, as the calibration reads them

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
        kdx::cal::MeasuredLine l;
        l.line = static_cast<int>(lines.size()) + 1;
        l.p = p;
        lines.push_back(l);
    }
    // Pose q, its second end `off` mm further along the bar.
    void pose(int q, double off = 0) {
        const auto &p = plan[static_cast<std::size_t>(q)];
        end_at(p.a);
        end_at(p.b + (p.b - p.a).normalized() * off);
        w.pollNow();
    }
    void save_shot(const QString &name = QStringLiteral("calibration-flagged")) {
        // Pictures for a look by eye: KDX_VIEW_SHOTS=folder.
        QCoreApplication::processEvents(); // the pending layout
        if (const char *d = std::getenv("KDX_VIEW_SHOTS")) w.grab().save(QString(d) + "/" + name + ".png");
    }
    std::vector<int> flagged_rows() const {
        std::vector<int> rows;
        for (int r = 0; r < model()->rowCount(); ++r)
            if (state(r) == "FLAGGED: redo") rows.push_back(r);
        return rows;
    }
    PoseTableModel *model() const { return w.calibration()->poseModel(); }
    QVariant cell(int row, int column, int role = Qt::DisplayRole) const {
        return model()->data(model()->index(row, column), role);
    }
    QString state(int row) const { return cell(row, PoseTableModel::StateCol).toString(); }
};

bool near(const Vec3 &a, const Eigen::Vector3d &b) {
    return (a - b).norm() < 1e-6;
}

std::string run_cli(const std::vector<std::string> &args, std::string *report = nullptr) {
    std::ostringstream out, err;
    const int rc = kdx::cal::run_cli(args, out, err);
    if (report) *report = out.str();
    return rc == 0 ? std::string() : "exit " + std::to_string(rc) + ": " + err.str();
}

// The predicted worst point error a text states ("worst 0.123 mm"), NaN when none.
double stated_worst(const std::string &text) {
    const std::size_t at = text.find("worst ");
    return at == std::string::npos ? NAN : std::stod(text.substr(at + 6));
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
    ASSERT_EQ(b.model()->rowCount(), 11);
    EXPECT_EQ(b.state(10), "FLAGGED: redo");
    EXPECT_EQ(b.cell(10, PoseTableModel::StateCol, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 205, 205));
    // The end is 1.5 mm off along the bar; the count rounding of the other
    // end and the setup's errors move what is seen by a little.
    const QString deviation = b.cell(10, PoseTableModel::DeviationCol).toString();
    EXPECT_NEAR(deviation.toDouble(), 1.5, 0.15) << deviation.toStdString();
    for (int r = 0; r < 10; ++r) EXPECT_EQ(b.state(r), "ok") << r;
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Redo pose 11 of 12"));
    EXPECT_EQ(accuracy[9], b.w.calibration()->accuracyText()); // left out of the fit
    const auto &redo = b.w.view(ProjectionView::Kind::Front)->targets();
    ASSERT_EQ(redo.size(), 2);
    EXPECT_TRUE(redo[0].redo && near(redo[0].p, b.plan[10].a));
    b.save_shot();

    // The redo replaces it; the plan goes on.
    b.pose(10);
    ASSERT_EQ(b.model()->rowCount(), 12);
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
    // And the calibration file beside it: the same but for the date and
    // the name the file was given by.
    kdx::cal::CalFile view_cal, command_cal;
    std::string why;
    ASSERT_TRUE(kdx::cal::decode_calfile(read_text(kdx::cal::calfile_path(b.cfg)), view_cal, why)) << why;
    ASSERT_TRUE(kdx::cal::decode_calfile(read_text(kdx::cal::calfile_path(cfg2)), command_cal, why)) << why;
    EXPECT_EQ(view_cal.measurements, b.file);
    EXPECT_EQ(view_cal.measurements_sha256, command_cal.measurements_sha256);
    EXPECT_EQ(view_cal.record_sha256, command_cal.record_sha256);
    EXPECT_EQ(view_cal.params, command_cal.params);
    EXPECT_EQ(view_cal.covariance, command_cal.covariance);
    EXPECT_EQ(view_cal.bar, command_cal.bar);
    EXPECT_EQ(view_cal.bar_u95, 0.0);
    EXPECT_EQ(view_cal.predicted_worst, command_cal.predicted_worst);
    ASSERT_EQ(::stat(kdx::cal::calfile_path(b.cfg).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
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

TEST(ViewCalibration, APollWithoutANewPoseLeavesThePoseTableAloneAndANewPoseAddsOneRow) {
    Bench b(12);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error)) << error.toStdString();
    for (int q = 0; q < 10; ++q) b.pose(q);
    ASSERT_EQ(b.model()->rowCount(), 10);
    QSignalSpy reset(b.model(), &QAbstractItemModel::modelReset), changed(b.model(), &QAbstractItemModel::dataChanged),
        inserted(b.model(), &QAbstractItemModel::rowsInserted), removed(b.model(), &QAbstractItemModel::rowsRemoved);
    const QString accuracy = b.w.calibration()->accuracyText();

    // Polls that find nothing new, then the first end of the next pose alone.
    b.w.pollNow();
    b.w.pollNow(true);
    b.end_at(b.plan[10].a);
    b.w.pollNow();
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Next: pose 11 of 12 — end 2 at"));
    EXPECT_EQ(changed.count() + reset.count() + inserted.count() + removed.count(), 0);
    EXPECT_EQ(b.w.calibration()->accuracyText(), accuracy);

    // The pair complete: one row inserted at the end, nothing reset.
    b.end_at(b.plan[10].b);
    b.w.pollNow();
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 10);
    EXPECT_EQ(inserted[0][2].toInt(), 10);
    EXPECT_EQ(reset.count() + removed.count(), 0);
    EXPECT_EQ(b.model()->rowCount(), 11);
    EXPECT_EQ(b.state(10), "ok");
    EXPECT_NE(b.w.calibration()->accuracyText(), accuracy);
}

TEST(ViewCalibration, TwoMisplacedEndsOfThePlanOf30AreFlaggedAtOnceAndNoCorrectPose) {
    // Pose 12 with one end 3 mm off, pose 20 with one end 1 mm off, neither
    // redone: each is flagged the moment its pair completes and stays
    // flagged, and they judge no other pose: every correct pose reads as if
    // they had never been measured.
    Bench b(30);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error)) << error.toStdString();
    QSignalSpy reset(b.model(), &QAbstractItemModel::modelReset);
    const std::map<int, double> misplaced = {{11, 3.0}, {19, 1.0}};
    for (int pose = 0; pose < 30; ++pose) {
        const auto off = misplaced.find(pose);
        b.pose(pose, off == misplaced.end() ? 0.0 : off->second);
        // The same file without the misplaced pairs.
        std::vector<kdx::cal::MeasuredLine> without;
        std::vector<int> row_of; // its rows in the panel's
        for (int r = 0; r <= pose; ++r)
            if (!misplaced.count(r)) {
                for (int e = 0; e < 2; ++e) {
                    without.push_back(b.lines[static_cast<std::size_t>(2 * r + e)]);
                    without.back().line = static_cast<int>(without.size());
                }
                row_of.push_back(r);
            }
        kdx::cal::LiveCalibration ref(b.plan, b.record, b.record.bar_length);
        ref.update(without);
        std::vector<int> want;
        for (std::size_t i = 0; i < ref.state().poses.size(); ++i)
            if (ref.state().poses[i].flagged) want.push_back(row_of[i]);
        for (const auto &[m, mm] : misplaced)
            if (m <= pose) want.push_back(m);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(b.flagged_rows(), want) << "after pose " << pose + 1;
        const auto &shown = b.w.calibration()->live()->state().poses;
        for (std::size_t i = 0; i < row_of.size(); ++i) {
            const auto &x = shown[static_cast<std::size_t>(row_of[i])], &y = ref.state().poses[i];
            EXPECT_NEAR(x.residual, y.residual, 1e-9) << "after pose " << pose + 1 << ", pose " << row_of[i] + 1;
            EXPECT_NEAR(x.limit, y.limit, 1e-9) << "after pose " << pose + 1 << ", pose " << row_of[i] + 1;
        }
        if (off != misplaced.end()) {
            // Judged by the fit of the poses before it, to count rounding.
            const QString check = b.cell(pose, PoseTableModel::CheckCol).toString();
            EXPECT_FALSE(check.contains("(setup)")) << "pose " << pose + 1 << ": " << check.toStdString();
        }
        if (pose == 19) b.save_shot(QStringLiteral("calibration-two-flagged"));
    }
    // Count rounding alone puts pose 30 of this plan 2.5σ off the bar
    // (-0.090 mm with every end in place), and the fit of the poses before
    // it -0.136 against a limit of 0.123 mm: 3σ happens, and its redo,
    // which measures the same, clears it.  No other correct pose is flagged.
    EXPECT_EQ(b.flagged_rows(), (std::vector<int>{11, 19, 29}));
    EXPECT_EQ(b.model()->rowCount(), 30);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_TRUE(b.w.calibration()->noteText().startsWith(
        "3 flagged poses are left out of the fit until redone: 12 (lines 23–24), 20 (lines 39–40), 30 (lines 59–60)."))
        << b.w.calibration()->noteText().toStdString();
    EXPECT_EQ(b.cell(11, PoseTableModel::StateCol, Qt::BackgroundRole).value<QBrush>().color(),
              PoseTableModel::flaggedColor());
    EXPECT_TRUE(b.cell(19, PoseTableModel::StateCol, Qt::FontRole).value<QFont>().bold());
    // The redo of the first flagged pose is what the views ask for.
    EXPECT_TRUE(b.w.calibration()->nextText().startsWith("Redo pose 12 of 30"))
        << b.w.calibration()->nextText().toStdString();
}

TEST(ViewCalibration, TheBarsCertifiedUncertaintyGoesIntoThePredictionAsTheCommandPutsIt) {
    Bench b(18);
    QString error;
    ASSERT_TRUE(b.w.startCalibration(QString::fromStdString(b.plan_file), 0, error)) << error.toStdString();
    for (int q = 0; q < 18; ++q) b.pose(q);
    ASSERT_TRUE(b.flagged_rows().empty());
    const std::string exact = b.w.calibration()->accuracyText().toStdString();
    EXPECT_NE(exact.find("The bar is taken as exact"), std::string::npos) << exact;

    // Typed into the field beside the bar: the prediction widens, the
    // checks of the poses stay, and the table is not touched.
    QSignalSpy changed(b.model(), &QAbstractItemModel::dataChanged);
    b.w.calibration()->barUncertaintyField()->setValue(0.5);
    const std::string certified = b.w.calibration()->accuracyText().toStdString();
    EXPECT_NE(certified.find("The bar's own uncertainty, 0.5 mm (k = 2), is in it"), std::string::npos) << certified;
    EXPECT_GT(stated_worst(certified), 1.5 * stated_worst(exact));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(b.flagged_rows().empty());

    // kordavex-calibrate over the same file states the same, with --bar-u and without.
    std::string with, without;
    ASSERT_EQ(run_cli({"--cfg", b.cfg, "--bar-u", "0.5", b.file}, &with), "");
    ASSERT_EQ(run_cli({"--cfg", b.cfg, b.file}, &without), "");
    EXPECT_DOUBLE_EQ(stated_worst(certified), stated_worst(with.substr(with.find("Predicted point error"))));
    EXPECT_DOUBLE_EQ(stated_worst(exact), stated_worst(without.substr(without.find("Predicted point error"))));

    // From the start (kordavex-view --bar-u): the same.
    Bench c(18);
    c.w.calibration()->setBarUncertainty(0.5);
    ASSERT_TRUE(c.w.startCalibration(QString::fromStdString(c.plan_file), 0, error)) << error.toStdString();
    for (int q = 0; q < 18; ++q) c.pose(q);
    EXPECT_EQ(c.w.calibration()->accuracyText().toStdString(), certified);

    // Applied, it is in the calibration file as kordavex-calibrate --write --bar-u puts it there.
    Scratch other;
    write_text(other.file("kordavex.cfg"), read_text(c.cfg));
    write_text(other.file("bar.txt"), c.text);
    ASSERT_TRUE(c.w.calibration()->apply()) << c.prompts.errors.join("\n").toStdString();
    ASSERT_EQ(run_cli({"--write", "--bar-u", "0.5", "--cfg", other.file("kordavex.cfg"), other.file("bar.txt")}), "");
    kdx::cal::CalFile view_cal, command_cal;
    std::string why;
    ASSERT_TRUE(kdx::cal::decode_calfile(read_text(kdx::cal::calfile_path(c.cfg)), view_cal, why)) << why;
    ASSERT_TRUE(kdx::cal::decode_calfile(read_text(kdx::cal::calfile_path(other.file("kordavex.cfg"))), command_cal, why))
        << why;
    EXPECT_EQ(view_cal.bar_u95, 0.5);
    EXPECT_EQ(view_cal.covariance, command_cal.covariance);
    EXPECT_EQ(view_cal.predicted_worst, command_cal.predicted_worst);
}
