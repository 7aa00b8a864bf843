// The view's length test over real files, offscreen: a workshop rig
// calibrated by kordavex-calibrate --write, the length test's positions
// measured one line at a time with one length wrong, and every row, the
// verdicts and the report's section against kordavex-calibrate --verify
// over the same file.  Then what the operator may type wrong.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "LengthTableModel.h"
#include "LengthTestPanel.h"
#include "ViewWindow.h"
#include "cli.h"
#include "kdxtest/rig_sim.h"
#include "kdxtest/scratch.h"

using namespace kdx::view;
using kdx::test::Scratch;
using kdx::test::write_text;

namespace {

// The lines of a measurement file, each with its CR LF.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

struct Bench {
    Scratch dir;
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    kdx::test::SimRig sim{kdx::rig::SetupPreset::Workshop, 3};
    std::string cfg = dir.file("kordavex.cfg"), file = dir.file("lengths.txt");
    kdx::ParameterRecord record;

    // `calibrated`: the setup refined by kordavex-calibrate --write from the
    // 30-pose plan, which leaves the calibration file beside it.
    explicit Bench(bool calibrated) {
        record = sim.setup();
        write_text(cfg, kdx::stored_record(record));
        if (calibrated) {
            const std::string bar = dir.file("bar.txt");
            write_text(bar, kdx::test::measurement_text(record, sim.poses(sim.planned(kdx::cal::kPlannedPoses))));
            std::string out;
            EXPECT_EQ(run({"--write", "--cfg", cfg, bar}, out), 0) << out;
            std::string error;
            EXPECT_TRUE(kdx::cal::read_record(cfg, record, error)) << error;
        }
        write_text(file, "");
        w.resize(1400, 800);
        w.show();
        w.openFile(QString::fromStdString(file));
    }
    LengthTestPanel *panel() const { return w.calibration()->lengthTest(); }
    LengthTableModel *model() const { return panel()->model(); }
    QString cell(int row, int column) const { return model()->data(model()->index(row, column)).toString(); }
    // The lines the operator program writes at these positions, the
    // setup in force.
    std::vector<std::string> measured(const std::vector<kdx::cal::PlannedPose> &poses) {
        return lines_of(kdx::test::measurement_text(record, sim.poses(kdx::test::bar_poses(poses))));
    }
    void line(const std::string &l) {
        write_text(file, l, true);
        w.pollNow();
    }
    static int run(const std::vector<std::string> &args, std::string &out) {
        std::ostringstream o, e;
        const int rc = kdx::cal::run_cli(args, o, e);
        out = rc == 0 ? o.str() : e.str();
        return rc;
    }
    void save_report_pages(const kdx::exports::ReportInput &in) {
        const char *d = std::getenv("KDX_VIEW_SHOTS");
        if (!d) return;
        int pages = 0;
        kdx::exports::report_pdf(in, &pages);
        for (int p = 0; p < pages; ++p)
            kdx::exports::report_page_image(in, p, 96).save(QString("%1/report-lengthtest-page%2.png").arg(d).arg(p + 1));
    }
    void save_shot(const QString &name) {
        // Pictures for a look by eye: KDX_VIEW_SHOTS=folder, at 1600 x 900
        // device pixels whatever QT_SCALE_FACTOR is.
        const char *d = std::getenv("KDX_VIEW_SHOTS");
        if (!d) return;
        const double s = w.devicePixelRatioF();
        w.resize(static_cast<int>(1600 / s), static_cast<int>(900 / s));
        QCoreApplication::processEvents();
        w.grab().save(QString(d) + "/" + name + "-" + QString::number(s, 'f', s == std::floor(s) ? 1 : 2) + ".png");
    }
};

} // namespace

TEST(ViewLengthTest, EachLengthIsJudgedAsItsPoseCompletesAsTheCommandJudgesTheFileAndTheReportCarriesIt) {
    Bench b(true);
    b.w.showLengthTest();
    EXPECT_EQ(b.w.tabs()->currentWidget(), b.w.calibration());
    ASSERT_TRUE(b.panel()->start("696.73", "", "0.1+L/5000")) << b.panel()->messageText().toStdString();
    EXPECT_TRUE(b.panel()->sourceText().contains("kordavex.cfg.cal.json")) << b.panel()->sourceText().toStdString();
    EXPECT_TRUE(b.panel()->sourceText().contains("the bar is taken as exact"));

    // The plan's positions as targets, the first before anything is measured.
    const std::vector<kdx::cal::PlannedPose> plan = b.panel()->plan();
    ASSERT_EQ(plan.size(), 35u);
    EXPECT_TRUE(b.panel()->nextText().startsWith("Next: position 1 of 35 — end 1 at"))
        << b.panel()->nextText().toStdString();
    const auto &targets = b.w.view(ProjectionView::Kind::Top)->targets();
    ASSERT_EQ(targets.size(), 2);
    EXPECT_LT((targets[0].p - plan[0].a).norm(), 1e-9);
    EXPECT_LT((targets[1].p - plan[0].b).norm(), 1e-9);

    // Position 12 set out with its second end 1 mm further along the bar.
    std::vector<kdx::cal::PlannedPose> placed = plan;
    constexpr int kWrong = 11;
    placed[kWrong].b += (plan[kWrong].b - plan[kWrong].a).normalized() * 1.0;
    const std::vector<std::string> lines = b.measured(placed);
    ASSERT_EQ(lines.size(), 70u);

    QSignalSpy reset(b.model(), &QAbstractItemModel::modelReset), changed(b.model(), &QAbstractItemModel::dataChanged),
        inserted(b.model(), &QAbstractItemModel::rowsInserted), removed(b.model(), &QAbstractItemModel::rowsRemoved);
    for (int q = 0; q < 35; ++q) {
        const int before = b.panel()->computations();
        // The first end alone, and polls that find nothing new: nothing computed.
        b.line(lines[static_cast<std::size_t>(2 * q)]);
        b.w.pollNow();
        b.w.pollNow(true);
        EXPECT_EQ(b.panel()->computations(), before) << "position " << q + 1;
        EXPECT_TRUE(b.panel()->nextText().startsWith(QString("Next: position %1 of 35 — end 2 at").arg(q + 1)))
            << b.panel()->nextText().toStdString();
        // The pose complete: computed once, one row added.
        b.line(lines[static_cast<std::size_t>(2 * q + 1)]);
        EXPECT_EQ(b.panel()->computations(), before + 1) << "position " << q + 1;
        ASSERT_EQ(inserted.count(), q + 1);
        EXPECT_EQ(inserted.back()[1].toInt(), q);
        EXPECT_EQ(b.cell(q, LengthTableModel::PositionCol), QString::number(q + 1));
        if (q == kWrong) b.save_shot("lengthtest-wrong");
    }
    EXPECT_EQ(reset.count() + removed.count() + changed.count(), 0);
    EXPECT_EQ(b.panel()->nextText(), "All 35 positions measured.");
    // The window with the test shown fits a 1600 x 900 screen at scale 1.25.
    EXPECT_LE(b.w.minimumSizeHint().width(), 1280);
    EXPECT_LE(b.w.minimumSizeHint().height(), 720);
    b.save_shot("lengthtest-done");

    // kordavex-calibrate --verify over the same file and setup, with the
    // bar's uncertainty and without, against two MPEs: row by row the same
    // numbers and verdicts, as changing the fields recomputes them in place.
    const struct {
        QString bar_u, mpe;
        const char *verdict;
    } cases[] = {{"", "0.1+L/5000", "fail"}, {"0.01", "2+L/5000", "pass"}};
    for (const auto &c : cases) {
        changed.clear();
        ASSERT_TRUE(b.panel()->start("696.73", c.bar_u, c.mpe));
        std::vector<std::string> args = {"--verify", b.file, "--bar", "696.73", "--mpe", c.mpe.toStdString(),
                                         "--json", "--cfg", b.cfg};
        if (!c.bar_u.isEmpty()) args.insert(args.end(), {"--bar-u", c.bar_u.toStdString()});
        std::string out;
        ASSERT_EQ(Bench::run(args, out), 0) << out;
        const nlohmann::json j = nlohmann::json::parse(out);
        ASSERT_EQ(b.model()->rowCount(), static_cast<int>(j["lengths"].size()));
        const auto &rows = b.model()->rows();
        for (int r = 0; r < b.model()->rowCount(); ++r) {
            const nlohmann::json &l = j["lengths"][static_cast<std::size_t>(r)];
            const kdx::cal::LengthResult &x = rows[static_cast<std::size_t>(r)].result;
            EXPECT_EQ(x.pose, l["pose"].get<int>());
            EXPECT_EQ(x.measured, l["measured"].get<double>()) << "row " << r;
            EXPECT_EQ(x.error, l["error"].get<double>()) << "row " << r;
            EXPECT_EQ(x.u95, l["u95"].get<double>()) << "row " << r;
            EXPECT_EQ(b.cell(r, LengthTableModel::MeasuredCol), QString::number(l["measured"].get<double>(), 'f', 4));
            EXPECT_EQ(b.cell(r, LengthTableModel::VerdictCol).toStdString(), l["verdict"].get<std::string>());
        }
        EXPECT_EQ(b.panel()->result().max_abs_error, j["max_abs_error"].get<double>());
        EXPECT_EQ(j["verdict"], c.verdict);
        EXPECT_TRUE(b.panel()->summaryText().contains(QString(": %1 — pass only when").arg(c.verdict)))
            << b.panel()->summaryText().toStdString();
        if (&c != cases) {
            // The new values recomputed the rows in place.
            EXPECT_GT(changed.count(), 0);
            EXPECT_EQ(reset.count() + removed.count(), 0);
            EXPECT_TRUE(b.panel()->sourceText().contains("the bar's own uncertainty (0.01 mm, k = 2)"));
        }
    }

    // The misplaced end, found: its length 1 mm long, failed against the
    // tight MPE, while the true lengths are within it.
    ASSERT_TRUE(b.panel()->start("696.73", "", "0.1+L/5000"));
    const auto &rows = b.model()->rows();
    for (int r = 0; r < 35; ++r) {
        const kdx::cal::LengthResult &x = rows[static_cast<std::size_t>(r)].result;
        if (r == kWrong) {
            EXPECT_NEAR(x.error, 1.0, 0.1);
            EXPECT_EQ(x.verdict, kdx::features::Verdict::Fail);
        } else {
            EXPECT_LT(std::fabs(x.error), 0.1) << "row " << r;
            EXPECT_NE(x.verdict, kdx::features::Verdict::Fail) << "row " << r;
        }
    }

    EXPECT_TRUE(b.panel()->summaryText().contains("Failed: pose 12 (lines 23–24).")) << b.panel()->summaryText().toStdString();

    // The report's section: the same numbers, as the report writes them.
    const kdx::exports::ReportInput report = b.w.reportInput();
    b.save_report_pages(report);
    const QString html = kdx::exports::report_html(report);
    ASSERT_TRUE(html.contains("<h2>Length test</h2>"));
    const kdx::cal::LengthResult &wrong = rows[kWrong].result;
    const QString row = QString("<tr><td>12</td><td>23–24</td><td>696.7300</td><td>%1</td><td>+%2</td><td>%3</td>"
                                "<td bgcolor=\"#f6cccc\"><b>fail</b></td></tr>")
                            .arg(wrong.measured, 0, 'f', 4)
                            .arg(wrong.error, 0, 'f', 4)
                            .arg(wrong.u95, 0, 'f', 4);
    EXPECT_TRUE(html.contains(row)) << row.toStdString();
    EXPECT_TRUE(html.contains(QString("Largest |E| <b>%1 mm</b>").arg(b.panel()->result().max_abs_error, 0, 'f', 4)));
    EXPECT_TRUE(html.contains("taken as exact (no certified uncertainty given)"));
    EXPECT_TRUE(html.contains(b.panel()->setupSource().toHtmlEscaped()));
    EXPECT_TRUE(html.contains("0.1+L/5000 mm: 0.2393 mm for a length of 696.730 mm"));
    EXPECT_EQ(html.count(QRegularExpression("<tr><td>\\d+</td><td>\\d+–\\d+</td>")), 35);
}

TEST(ViewLengthTest, WhatTheOperatorTypesWrongIsRefusedInWordsAndAnIllegalEndIsMeasuredAgain) {
    Bench b(false);
    b.w.showLengthTest();
    // An operator whose desktop writes decimals with a comma.
    const QLocale was;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const struct {
        QString bar, bar_u, mpe, says;
    } bad[] = {
        {"696,73", "", "", "got “696,73”. Decimals take a point, whatever the language of the desktop"},
        {"", "", "", "Give the bar's calibrated length in mm"},
        {"abc", "", "", "The bar's length must be a number of millimetres above 0"},
        {"-696.73", "", "", "got “-696.73”"},
        {"696.73", "0,01", "", "The bar's uncertainty must be a number of millimetres above 0"},
        {"696.73", "", "0,1+L/5000", "must read \"A+L/K\" or \"A\" (A in mm, L the length in mm, K a number above "
                                     "0), got '0,1+L/5000'. Decimals take a point"},
        {"696.73", "", "L/5000", "got 'L/5000'"},
    };
    for (const auto &c : bad) {
        EXPECT_FALSE(b.panel()->start(c.bar, c.bar_u, c.mpe)) << c.bar.toStdString();
        EXPECT_TRUE(b.panel()->messageText().contains(c.says)) << b.panel()->messageText().toStdString();
        EXPECT_FALSE(b.panel()->active());
    }
    // Taken, but no line of the volume holds it.
    EXPECT_TRUE(b.panel()->start("5000", "", ""));
    EXPECT_TRUE(b.panel()->messageText().contains("No line through this setup's working volume holds a bar of 5000 mm"))
        << b.panel()->messageText().toStdString();

    // Without an MPE, no verdict; without a calibration file, the setup's
    // tolerances, and the panel says so.
    ASSERT_TRUE(b.panel()->start(" 696.73 ", "", ""));
    EXPECT_TRUE(b.panel()->messageText().isEmpty()) << b.panel()->messageText().toStdString();
    EXPECT_TRUE(b.panel()->sourceText().contains("its own tolerances")) << b.panel()->sourceText().toStdString();
    const std::vector<kdx::cal::PlannedPose> plan = b.panel()->plan();
    const std::vector<std::string> lines = b.measured({plan[0], plan[1]});
    // Position 1 with an 'illegal' first end: dropped, named, and asked for again.
    b.line("illegal\r\n");
    b.line(lines[1]);
    EXPECT_EQ(b.model()->rowCount(), 0);
    EXPECT_TRUE(b.panel()->nextText().startsWith("Next: position 1 of 35")) << b.panel()->nextText().toStdString();
    for (const std::string &l : {lines[0], lines[1], lines[2], lines[3]}) b.line(l);
    ASSERT_EQ(b.model()->rowCount(), 2);
    EXPECT_EQ(b.cell(0, LengthTableModel::PoseCol), "2 (3–4)");
    EXPECT_EQ(b.cell(0, LengthTableModel::PositionCol), "1");
    EXPECT_EQ(b.cell(1, LengthTableModel::VerdictCol), "no MPE");
    EXPECT_TRUE(b.cell(1, LengthTableModel::MeasuredCol).contains('.')) << b.cell(1, LengthTableModel::MeasuredCol).toStdString();
    EXPECT_TRUE(b.panel()->nextText().startsWith("Next: position 3 of 35")) << b.panel()->nextText().toStdString();
    EXPECT_TRUE(b.panel()->summaryText().contains("No MPE given: no verdict")) << b.panel()->summaryText().toStdString();
    EXPECT_TRUE(b.panel()->summaryText().contains(
        "Dropped pose 1 (lines 1 and 2): 'illegal' at the first end: measure it again."))
        << b.panel()->summaryText().toStdString();

    // A wrong MPE typed while the test runs: refused, the test goes on as it was.
    QSignalSpy changed(b.model(), &QAbstractItemModel::dataChanged);
    EXPECT_FALSE(b.panel()->start("696.73", "", "0.1+L/"));
    EXPECT_TRUE(b.panel()->messageText().contains("The test goes on with the values it had."));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(b.cell(1, LengthTableModel::VerdictCol), "no MPE");
    b.save_shot("lengthtest-refused");
    QLocale::setDefault(was);
}
