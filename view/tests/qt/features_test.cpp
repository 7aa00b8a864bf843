// The view as a measuring program, offscreen: fitting the selection,
// features that follow the file, relations, the part frame, verdicts, and
// the sidecar that keeps the user's definitions.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "kdxtest/scratch.h"
#include "FeaturesPanel.h"
#include "PointTable.h"
#include "ViewWindow.h"
#include "report.h"
#include "kdxtest/setup_file.h"
#include "minzone.h"
#include "setupshare.h"
#include "sidecar.h"

using namespace kdx::view;
using kdx::test::read_text;
using kdx::test::Scratch;
using kdx::test::write_text;
namespace fx = kdx::features;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string line(double x, double y, double z) {
    char b[96];
    std::snprintf(b, sizeof b, "%.6f %.6f %.6f\r\n", x, y, z);
    return b;
}

// A plate at z = 400 with two holes, as measured:
//   lines 1-16   the top face, a 4 x 4 grid around the holes
//   lines 17-28  hole A, radius 8 about (980, 560)
//   lines 29-36  hole B, radius 6 about (1030, 560)
//   lines 37-41  the front edge, y = 450
// `radius_a` and `z0` let a test change what the file holds.
std::string plate(int upto = 41, double radius_a = 8, double z0 = 400) {
    std::string s;
    int n = 0;
    auto add = [&](double x, double y, double z) {
        if (++n <= upto) s += line(x, y, z);
    };
    for (const double y : {480.0, 520.0, 600.0, 640.0})
        for (const double x : {920.0, 960.0, 1060.0, 1100.0}) add(x, y, z0);
    for (int k = 0; k < 12; ++k)
        add(980 + radius_a * std::cos(2 * kPi * k / 12), 560 + radius_a * std::sin(2 * kPi * k / 12), z0);
    for (int k = 0; k < 8; ++k) add(1030 + 6 * std::cos(2 * kPi * k / 8 + 0.3), 560 + 6 * std::sin(2 * kPi * k / 8 + 0.3), z0);
    for (int k = 0; k < 5; ++k) add(920 + 40 * k, 450, z0);
    return s;
}

// Entries of lines first..last (no gaps in these files).
std::vector<int> rows(int first, int last) {
    std::vector<int> r;
    for (int i = first; i <= last; ++i) r.push_back(i - 1);
    return r;
}

struct Fixture {
    Scratch dir;
    ScriptedViewPrompts prompts;
    std::unique_ptr<ViewWindow> w = std::make_unique<ViewWindow>(prompts);
    std::string file = dir.file("points.txt");
    explicit Fixture(bool setup = true) {
        if (setup) kdx::test::write_setup_file(dir.file("kordavex.cfg"));
        w->resize(1200, 760);
        w->show();
    }
    void open(const std::string &text) {
        write_text(file, text);
        w->openFile(QString::fromStdString(file));
    }
    Measurement &m() { return w->measurement(); }
    const Measured &item(int i) { return m().features().items().at(i); }
    QAction *action(const char *menu, const char *text) {
        for (QAction *m : w->menuBar()->actions())
            if (m->text() == menu)
                for (QAction *a : m->menu()->actions())
                    if (a->text() == text) return a;
        return nullptr;
    }
    // Fits through the Fit menu, as the user does.
    void fit(const char *kind, const std::vector<int> &sel) {
        w->document().setSelection(sel);
        if (QAction *a = action("F&it", kind)) a->trigger();
    }
    QString cell(int row, int col) {
        return w->featuresPanel()->model()->index(row, col).data().toString();
    }
    void plateFeatures() {
        fit("Plane", rows(1, 16));
        fit("Circle", rows(17, 28));
        fit("Circle", rows(29, 36));
        fit("Line", rows(37, 41));
    }
    std::string sidecar() { return file + ".kdxf.json"; }
    // Pictures for a look by eye: KDX_VIEW_SHOTS=folder, named by QT_SCALE_FACTOR.
    void save_shot(QWidget *what, const char *name) {
        const char *d = std::getenv("KDX_VIEW_SHOTS");
        if (!d) return;
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        what->grab().save(QString("%1/%2-%3.png").arg(d, name, scale == "1" ? QString("1.0") : scale));
    }
};

} // namespace

TEST(Features, FitMenuOnThePlateGivesItsFeaturesAndRefusesWhatPointsCannotGive) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    ASSERT_EQ(f.m().features().items().size(), 4u) << f.prompts.errors.join("\n").toStdString();
    f.m().settle(); // the minimum zones come from a worker
    EXPECT_TRUE(f.prompts.errors.isEmpty());
    EXPECT_NEAR((f.item(0).f.direction - fx::Vec3(0, 0, 1)).norm(), 0, 1e-9);
    EXPECT_NEAR(f.item(0).f.point.z(), 400, 1e-6);
    EXPECT_NEAR(f.item(1).f.radius, 8, 1e-5);
    EXPECT_NEAR((f.item(1).f.point - fx::Vec3(980, 560, 400)).norm(), 0, 1e-5);
    EXPECT_NEAR(f.item(2).f.radius, 6, 1e-5);
    // The table says what was fitted, on which points, with its 95% uncertainty.
    EXPECT_EQ(f.cell(1, FeatureTableModel::Name), "Circle 1");
    EXPECT_EQ(f.cell(1, FeatureTableModel::Points), "17-28");
    EXPECT_TRUE(f.cell(1, FeatureTableModel::Size).startsWith("⌀ 16.0000 ± ")) << f.cell(1, FeatureTableModel::Size).toStdString();
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Form).contains("(minimum zone)"));
    EXPECT_TRUE(f.cell(3, FeatureTableModel::Form).contains("(Gaussian range)"));
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Position).contains(" ± "));

    // Too few points, and points in a row for a circle: a message, nothing added.
    f.fit("Circle", rows(1, 2));
    f.fit("Circle", rows(37, 39));
    f.fit("Sphere", {});
    ASSERT_EQ(f.prompts.errors.size(), 3);
    EXPECT_TRUE(f.prompts.errors[0].contains("at least 3 points")) << f.prompts.errors[0].toStdString();
    EXPECT_TRUE(f.prompts.errors[1].contains("line")) << f.prompts.errors[1].toStdString();
    EXPECT_TRUE(f.prompts.errors[2].contains("select")) << f.prompts.errors[2].toStdString();
    EXPECT_EQ(f.m().features().items().size(), 4u);

    // Drawn in every view, in the layer between the path and the dots.
    QApplication::processEvents();
    for (auto k : {ProjectionView::Kind::Top, ProjectionView::Kind::Front, ProjectionView::Kind::Side,
                   ProjectionView::Kind::Orbit}) {
        const QImage img = f.w->view(k)->grab().toImage();
        bool purple = false;
        for (int y = 0; y < img.height() && !purple; ++y)
            for (int x = 0; x < img.width() && !purple; ++x) {
                const QColor c = img.pixelColor(x, y);
                purple = std::abs(c.red() - 130) < 25 && std::abs(c.green() - 60) < 25 && std::abs(c.blue() - 170) < 25;
            }
        EXPECT_TRUE(purple) << "no feature drawn in " << f.w->view(k)->title().toStdString();
    }

    auto *model = f.w->featuresPanel()->model();
    model->setData(model->index(0, FeatureTableModel::Tol), "0.05", Qt::EditRole);
    model->setData(model->index(1, FeatureTableModel::Nominal), "16", Qt::EditRole);
    model->setData(model->index(1, FeatureTableModel::Tol), "±0.1", Qt::EditRole);
    model->setData(model->index(2, FeatureTableModel::Nominal), "12", Qt::EditRole);
    model->setData(model->index(2, FeatureTableModel::Tol), "±0.00001", Qt::EditRole);
    f.w->featuresPanel()->selectRows({0, 1});
    QApplication::processEvents();
    if (std::getenv("KDX_VIEW_SHOTS")) {
        f.w->resize(1600, 820);
        QApplication::processEvents();
        // Close to the plate: the bases are metres away.
        for (auto k : {ProjectionView::Kind::Top, ProjectionView::Kind::Orbit}) {
            ProjectionView *v = f.w->view(k);
            const QPointF at = v->toScreen({1010, 560, 400});
            QWheelEvent wheel(at, v->mapToGlobal(at), QPoint(), QPoint(0, 120 * 10), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(v, &wheel);
        }
        QApplication::processEvents();
    }
    f.save_shot(f.w->view(ProjectionView::Kind::Top), "features-top");
    f.save_shot(f.w->view(ProjectionView::Kind::Orbit), "features-3d");
    if (std::getenv("KDX_VIEW_SHOTS")) {
        // The whole table: wider than the window's side gives it.
        FeaturesPanel wide(f.m());
        wide.resize(1500, 300);
        wide.show();
        wide.selectRows({0, 1});
        QApplication::processEvents();
        f.save_shot(&wide, "features-table");
    }
}

TEST(Features, AFeatureOnPointNumbersRefitsAsThePointsArriveAndChange) {
    Fixture f;
    f.open(plate(20));
    f.fit("Circle", rows(17, 20));
    ASSERT_EQ(f.m().features().items().size(), 1u);
    // The hole's numbers, most of them still to be measured.
    auto *model = f.w->featuresPanel()->model();
    ASSERT_TRUE(model->setData(model->index(0, FeatureTableModel::Points), "17-28", Qt::EditRole));
    EXPECT_EQ(f.item(0).missing, 8u);
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Points).contains("8 not measured"));

    write_text(f.file, plate().substr(plate(20).size()), true);
    f.w->pollNow();
    QApplication::processEvents(); // the refit the new points scheduled
    EXPECT_EQ(f.item(0).missing, 0u);
    EXPECT_EQ(f.item(0).f.n, 12u);
    EXPECT_NEAR(f.item(0).f.radius, 8, 1e-5);

    // The file is written anew, the plate higher and the hole larger: the circle follows.
    write_text(f.file, plate(41, 9.5, 401));
    f.w->pollNow();
    QApplication::processEvents();
    EXPECT_NEAR(f.item(0).f.radius, 9.5, 1e-5);
    EXPECT_NEAR(f.item(0).f.point.z(), 401, 1e-5);
}

TEST(Features, TwoSelectedFeaturesShowTheirRelationsAndOfferConstructions) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    FeaturesPanel *panel = f.w->featuresPanel();
    panel->selectRows({1, 2});
    const QString t = panel->relationsText();
    EXPECT_TRUE(t.contains("distance centre–centre: <b>50.0000 mm</b> ± ")) << t.toStdString();
    EXPECT_TRUE(t.contains("angle plane–plane: <b>0.000°</b>")) << t.toStdString();
    EXPECT_TRUE(t.contains("(95%)"));
    ASSERT_EQ(panel->offeredConstructions(), QStringList{"Mid-point"});
    ASSERT_TRUE(panel->constructOffered("Mid-point"));
    ASSERT_EQ(f.m().features().items().size(), 5u);
    EXPECT_EQ(f.item(4).f.kind, fx::Kind::Point);
    EXPECT_NEAR((f.item(4).f.point - fx::Vec3(1005, 560, 400)).norm(), 0, 1e-5);

    panel->selectRows({0, 3});
    EXPECT_TRUE(panel->relationsText().contains("angle line–plane: <b>0.000°</b>")) << panel->relationsText().toStdString();
    panel->selectRows({1, 3});
    EXPECT_TRUE(panel->relationsText().contains("distance point–line: <b>110.0000 mm</b>"))
        << panel->relationsText().toStdString();
}

TEST(Features, ThePartFrameChangesTheCoordinatesShownAndIsNamed) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    QAbstractItemModel *points = f.w->table()->model();
    EXPECT_EQ(points->index(0, PointTableModel::X).data().toString(), "920.000");
    EXPECT_TRUE(f.w->frameStatus().contains("measuring frame"));

    // 3-2-1: the top face, the front edge, hole A.
    FramePanel *fp = f.w->framePanel();
    fp->primary()->setCurrentText("Plane 1");
    fp->secondary()->setCurrentText("Line 1");
    fp->origin()->setCurrentText("Circle 1");
    ASSERT_TRUE(fp->align321()) << f.prompts.errors.join("\n").toStdString();
    EXPECT_TRUE(f.m().features().part_frame_shown());
    EXPECT_EQ(points->index(0, PointTableModel::X).data().toString(), "-60.000");
    EXPECT_EQ(points->index(0, PointTableModel::Y).data().toString(), "-80.000");
    EXPECT_EQ(points->index(0, PointTableModel::Z).data().toString(), "0.000");
    EXPECT_TRUE(points->headerData(PointTableModel::X, Qt::Horizontal).toString().contains("part frame"));
    EXPECT_TRUE(f.cell(2, FeatureTableModel::Position).startsWith("50.000, 0.000, 0.000")) << f.cell(2, FeatureTableModel::Position).toStdString();
    EXPECT_TRUE(f.w->featuresPanel()->model()->headerData(FeatureTableModel::Position, Qt::Horizontal, Qt::DisplayRole).toString().contains("part frame"));
    EXPECT_TRUE(f.w->frameStatus().contains("part frame (3-2-1: Plane 1, Line 1, Circle 1)")) << f.w->frameStatus().toStdString();
    // The views show the part frame: hole A's centre is the origin.
    ProjectionView *top = f.w->view(ProjectionView::Kind::Top);
    QApplication::processEvents();
    const QPointF a = top->toScreen({980, 560, 400}), e = top->toScreen({920, 480, 400});
    EXPECT_GT(std::abs(a.x() - e.x()), 1.0);

    // Back to the measuring frame with the switch.
    fp->partFrame()->setChecked(false);
    EXPECT_EQ(points->index(0, PointTableModel::X).data().toString(), "920.000");
    EXPECT_TRUE(f.w->frameStatus().contains("measuring frame"));

    // A best fit to named nominal points: features by name, points by number.
    f.m().rename(1, "Hole A");
    f.m().rename(2, "Hole B");
    const std::string csv = f.dir.file("nominals.csv");
    write_text(csv, "name,x,y,z\nHole A,0,0,0\nHole B,50,0,0\n37,-60,-110,0\nHole C,10,10,0\n");
    f.prompts.files.push_back(QString::fromStdString(csv));
    ASSERT_TRUE(f.m().alignBestFit(QString::fromStdString(csv))) << f.prompts.errors.join("\n").toStdString();
    EXPECT_TRUE(f.w->frameStatus().contains("best fit to nominals.csv")) << f.w->frameStatus().toStdString();
    EXPECT_EQ(points->index(0, PointTableModel::X).data().toString(), "-60.000");
    const QString res = fp->residualsText();
    EXPECT_TRUE(res.contains("Hole A: 0.0000 mm")) << res.toStdString();
    EXPECT_TRUE(res.contains("Hole C: not measured")) << res.toStdString();
}

TEST(Features, AVerdictTheUncertaintyCannotDecideIsNeverAPass) {
    Fixture f;
    f.open(plate());
    f.fit("Circle", rows(17, 28));
    auto *model = f.w->featuresPanel()->model();
    auto set = [&](const char *nominal, const char *tol) {
        EXPECT_TRUE(model->setData(model->index(0, FeatureTableModel::Nominal), nominal, Qt::EditRole));
        EXPECT_TRUE(model->setData(model->index(0, FeatureTableModel::Tol), tol, Qt::EditRole));
        f.m().settle();
        return f.cell(0, FeatureTableModel::Verdict);
    };
    ASSERT_TRUE(f.item(0).f.u.known);
    EXPECT_EQ(set("16", "±0.5"), "pass");
    EXPECT_EQ(set("17", "±0.2"), "fail");
    // A zone narrower than the diameter's own 95% uncertainty.
    EXPECT_EQ(set("16", "±0.00001"), "cannot decide");
    EXPECT_TRUE(model->index(0, FeatureTableModel::Verdict).data(Qt::ToolTipRole).toString().contains("larger than"));
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Deviation).contains("(diameter)"));
    // Without a nominal the tolerance is a form zone.
    EXPECT_EQ(set("", "0.00001"), "cannot decide");
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Deviation).contains("(form, minimum zone)"));
    // Wrong entries are refused with a message and change nothing.
    EXPECT_FALSE(model->setData(model->index(0, FeatureTableModel::Tol), "-1", Qt::EditRole));
    EXPECT_FALSE(model->setData(model->index(0, FeatureTableModel::Nominal), "abc", Qt::EditRole));
    EXPECT_EQ(f.prompts.errors.size(), 2);
    EXPECT_EQ(f.cell(0, FeatureTableModel::Tol), "0.00001");
}

TEST(Features, NoSetupNoUncertaintyAndCannotDecide) {
    Fixture f(false);
    f.open(plate());
    f.fit("Circle", rows(17, 28));
    auto *model = f.w->featuresPanel()->model();
    ASSERT_TRUE(model->setData(model->index(0, FeatureTableModel::Nominal), "16", Qt::EditRole));
    ASSERT_TRUE(model->setData(model->index(0, FeatureTableModel::Tol), "±1", Qt::EditRole));
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Size).contains("± ?"));
    EXPECT_EQ(f.cell(0, FeatureTableModel::Verdict), "cannot decide");
}

// The setup's own uncertainty is in the features' U95 in the window as it
// is in kordavex-fit: one correlated term on the whole fit, which hardly
// touches a hole's radius and moves the plane as a whole.
TEST(Features, TheSetupsShareIsInTheFeaturesUncertaintyAsInTheCommand) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    f.m().settle();
    const kdx::points::PointSet &set = f.w->document().set;
    ASSERT_TRUE(set.setup().term.known());
    for (int i : {0, 1}) {
        const Measured &m = f.item(i);
        SCOPED_TRACE(m.def.name);
        const fx::FitInput in = fx::fit_input(m.def, set);
        fx::FitResult alone = fx::fit(m.def.kind, in.points, in.errors());
        fx::FitResult with = alone;
        ASSERT_TRUE(fx::add_setup_share(with.feature, m.def.kind, in.points, set.setup().term));
        EXPECT_DOUBLE_EQ(m.f.u.position, with.feature.u.position);
        EXPECT_DOUBLE_EQ(m.f.u.radius, with.feature.u.radius);
        EXPECT_GT(m.f.u.position, 1.5 * alone.feature.u.position);
    }
}

TEST(Sidecar, DefinitionsComeBackWhenTheFileIsOpenedAgain) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    f.m().rename(1, "Hole A");
    auto *model = f.w->featuresPanel()->model();
    ASSERT_TRUE(model->setData(model->index(1, FeatureTableModel::Nominal), "16", Qt::EditRole));
    ASSERT_TRUE(model->setData(model->index(1, FeatureTableModel::Tol), "+0.1/-0.05", Qt::EditRole));
    ASSERT_TRUE(f.m().align321("Plane 1", "Line 1", "", "Hole A", false, false));
    const std::string saved = read_text(f.sidecar());
    EXPECT_NE(saved.find("\"version\": 1"), std::string::npos);

    f.w = std::make_unique<ViewWindow>(f.prompts);
    f.w->openFile(QString::fromStdString(f.file));
    QApplication::processEvents(); // the refit the points read scheduled
    EXPECT_TRUE(f.prompts.errors.isEmpty()) << f.prompts.errors.join("\n").toStdString();
    ASSERT_EQ(f.m().features().items().size(), 4u);
    EXPECT_EQ(f.item(1).def.name, "Hole A");
    EXPECT_EQ(format_ranges(f.item(1).def.points), "17-28");
    EXPECT_NEAR(f.item(1).f.radius, 8, 1e-5);
    EXPECT_EQ(f.cell(1, FeatureTableModel::Tol), "+0.1/-0.05");
    EXPECT_EQ(f.cell(1, FeatureTableModel::Nominal), "16");
    EXPECT_TRUE(f.m().features().part_frame_shown());
    EXPECT_TRUE(f.w->frameStatus().contains("3-2-1: Plane 1, Line 1, Hole A")) << f.w->frameStatus().toStdString();
    // Reading it back wrote nothing new.
    EXPECT_EQ(read_text(f.sidecar()), saved);
}

TEST(Sidecar, ADamagedOrLaterSidecarIsRefusedAndKeptByteForByte) {
    {
        Fixture f;
        f.open(plate());
        ASSERT_TRUE(f.action("F&it", "Save features over the unreadable file"));
        EXPECT_FALSE(f.action("F&it", "Save features over the unreadable file")->isEnabled())
            << "offered with no refused file to save over";
    }
    for (const std::string &kept : {std::string("{\"format\": \"kordavex-view features\", \"version\": 1, \"feat"),
                                   std::string("{\"format\": \"kordavex-view features\", \"version\": 7, "
                                               "\"features\": [], \"what\": \"new\"}\n")}) {
        Fixture f;
        write_text(f.sidecar(), kept);
        f.open(plate());
        ASSERT_EQ(f.prompts.errors.size(), 1);
        EXPECT_TRUE(f.prompts.errors[0].contains("kept as it is")) << f.prompts.errors[0].toStdString();
        EXPECT_TRUE(f.w->frameStatus().contains("not read")) << f.w->frameStatus().toStdString();
        QAction *over = f.action("F&it", "Save features over the unreadable file");
        ASSERT_TRUE(over);
        EXPECT_TRUE(over->isEnabled());
        // New definitions are not saved over it...
        f.plateFeatures();
        f.m().rename(0, "Top");
        EXPECT_EQ(read_text(f.sidecar()), kept);
        // ...until the user chooses to, and then the old one stays as .bak.
        over->trigger();
        EXPECT_FALSE(over->isEnabled());
        EXPECT_EQ(read_text(f.sidecar() + ".bak"), kept);
        sidecar::Data d;
        std::string why;
        ASSERT_EQ(sidecar::load(f.sidecar(), d, why), sidecar::Load::Read) << why;
        EXPECT_EQ(d.features.size(), 4u);
        EXPECT_EQ(d.features[0].name, "Top");
    }
}

TEST(Features, ExportsAndTheReportTakeTheFeaturesInTheFrameInUse) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    f.m().rename(1, "Hole A");
    f.m().setNominal(1, "16");
    f.m().setTolerance(1, "±0.5");
    FramePanel *fp = f.w->framePanel();
    fp->primary()->setCurrentText("Plane 1");
    fp->secondary()->setCurrentText("Line 1");
    fp->origin()->setCurrentText("Hole A");
    ASSERT_TRUE(fp->align321()) << f.prompts.errors.join("\n").toStdString();

    // Hole A is the part's origin: the CSV says so and names the frame.
    const std::string csv = f.dir.file("features.csv");
    ASSERT_TRUE(f.w->exportFeaturesTo(ViewWindow::Format::Csv, QString::fromStdString(csv)));
    const std::string text = read_text(csv);
    EXPECT_NE(text.find("# frame: part frame"), std::string::npos) << text;
    const std::size_t hole = text.find("\nHole A,");
    ASSERT_NE(hole, std::string::npos) << text;
    EXPECT_NE(text.find(",0.000000,0.000000,0.000000,", hole), std::string::npos) << text.substr(hole, 200);
    EXPECT_NE(text.find("pass", hole), std::string::npos) << text.substr(hole, 400);

    // Points, as they are shown: in the part frame.
    const std::string pts = f.dir.file("points.csv");
    ASSERT_TRUE(f.w->exportTo(ViewWindow::Format::Csv, false, QString::fromStdString(pts)));
    EXPECT_NE(read_text(pts).find("part frame"), std::string::npos);

    // The report: PDF and HTML beside it, with the feature and its verdict.
    const QString pdf = QString::fromStdString(f.dir.file("report.pdf"));
    ASSERT_TRUE(f.w->writeReportTo(pdf)) << f.prompts.errors.join("\n").toStdString();
    EXPECT_EQ(read_text(f.dir.file("report.pdf")).rfind("%PDF", 0), 0u);
    const std::string html = read_text(f.dir.file("report.html"));
    EXPECT_NE(html.find("Hole A"), std::string::npos);
    EXPECT_NE(html.find("part frame"), std::string::npos);

    // A folder that does not exist: a message, nothing written.
    const QString missing = QString::fromStdString(f.dir.file("no/such/report.pdf"));
    EXPECT_FALSE(f.w->writeReportTo(missing));
    EXPECT_FALSE(f.prompts.errors.isEmpty());
}

namespace {

// A part with one feature of every kind, measured exactly:
//   1-16 top plane z = 400        17-28 a bore's edge, circle r 8
//   29-36 a side plane x = 900    37-41 an edge, the line y = 450
//   42-55 a ball r 10             56-71 a boss, cylinder r 5 along z
//   72-87 a countersink, cone of half angle 30° along z
std::string every_kind() {
    std::string s = plate(28);
    for (const double y : {470.0, 520.0, 580.0, 630.0})
        for (const double z : {380.0, 395.0}) s += line(900, y, z);
    for (int k = 0; k < 5; ++k) s += line(920 + 40 * k, 450, 400);
    for (int k = 0; k < 14; ++k) {
        const double a = 2 * kPi * k / 7, e = k < 7 ? 0.3 : 0.9;
        s += line(1200 + 10 * std::cos(e) * std::cos(a), 500 + 10 * std::cos(e) * std::sin(a), 300 + 10 * std::sin(e));
    }
    for (int k = 0; k < 16; ++k) {
        const double a = 2 * kPi * (k % 8) / 8;
        s += line(1300 + 5 * std::cos(a), 600 + 5 * std::sin(a), k < 8 ? 350 : 370);
    }
    for (int k = 0; k < 16; ++k) {
        const double a = 2 * kPi * (k % 8) / 8, h = k < 8 ? 2.0 : 8.0, r = h * std::tan(kPi / 6);
        s += line(1400 + r * std::cos(a), 600 + r * std::sin(a), 380 + h);
    }
    return s;
}

} // namespace

// The panel, the CSV and the report must name one characteristic and give
// one verdict for every feature, fitted or constructed: a tolerance on what
// a feature does not have is never a pass anywhere.
TEST(OneVerdict, PanelCsvAndReportAgreeForEveryKindAndConstruction) {
    Fixture f;
    f.open(every_kind());
    f.fit("Plane", rows(1, 16));
    f.fit("Circle", rows(17, 28));
    f.fit("Plane", rows(29, 36));
    f.fit("Line", rows(37, 41));
    f.fit("Sphere", rows(42, 55));
    f.fit("Cylinder", rows(56, 71));
    f.fit("Cone", rows(72, 87));
    ASSERT_EQ(f.m().features().items().size(), 7u) << f.prompts.errors.join("\n").toStdString();
    ASSERT_TRUE(f.m().construct(Construct::PlanePlane, 0, 2)); // 7: the edge of the two planes
    ASSERT_TRUE(f.m().construct(Construct::LinePlane, 3, 2));  // 8: where the edge line meets the side
    ASSERT_TRUE(f.m().construct(Construct::Midpoint, 1, 4));   // 9: between the bore and the ball
    ASSERT_EQ(f.m().features().items().size(), 10u) << f.prompts.errors.join("\n").toStdString();

    // A size where there is one, a form zone everywhere else, and both on a construction.
    auto *model = f.w->featuresPanel()->model();
    const struct {
        int row;
        const char *nominal;
        const char *tol;
    } tolerances[] = {{0, "", "0.05"},     {1, "16", "±0.05"}, {2, "", "0.05"},   {3, "", "0.05"},  {4, "20", "±0.05"},
                      {5, "10", "±0.05"},  {6, "60", "±0.5"},  {7, "", "0.05"},   {8, "", "0.05"},  {9, "", "±0.1"}};
    for (const auto &t : tolerances) {
        if (*t.nominal) ASSERT_TRUE(model->setData(model->index(t.row, FeatureTableModel::Nominal), t.nominal, Qt::EditRole));
        ASSERT_TRUE(model->setData(model->index(t.row, FeatureTableModel::Tol), t.tol, Qt::EditRole)) << t.row;
    }

    f.m().settle();
    const std::string csv_path = f.dir.file("features.csv");
    ASSERT_TRUE(f.w->exportFeaturesTo(ViewWindow::Format::Csv, QString::fromStdString(csv_path)));
    const std::string csv = read_text(csv_path);
    const std::vector<NamedFeature> named = f.w->namedFeatures();
    ASSERT_EQ(named.size(), 10u);
    kdx::exports::ReportInput in;
    in.features = named;
    const QString html = kdx::exports::report_html(in);

    int constructions_judged = 0;
    for (int row = 0; row < 10; ++row) {
        const Measured &m = f.item(row);
        SCOPED_TRACE(m.def.name);
        const fx::Judged j = FeatureSet::judge(m);
        ASSERT_TRUE(j.toleranced);
        // The panel.
        EXPECT_EQ(f.cell(row, FeatureTableModel::Verdict).toStdString(), fx::verdict_text(j));
        if (j.judged && !j.characteristic.empty())
            EXPECT_TRUE(f.cell(row, FeatureTableModel::Deviation).contains(QString::fromStdString("(" + j.characteristic + ")")))
                << f.cell(row, FeatureTableModel::Deviation).toStdString();
        // The CSV row of this feature: characteristic, value and verdict.
        const std::size_t at = csv.find("\n" + m.def.name + ",");
        ASSERT_NE(at, std::string::npos);
        const std::string row_text = csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
        EXPECT_NE(row_text.find("," + std::string(fx::verdict_text(j)) + ","), std::string::npos) << row_text;
        if (!j.characteristic.empty()) {
            // A CSV cell with a comma in it is quoted.
            const std::string cell =
                j.characteristic.find(',') == std::string::npos ? j.characteristic : '"' + j.characteristic + '"';
            char value[96];
            std::snprintf(value, sizeof value, ",%s,%.6f,", cell.c_str(), j.value);
            EXPECT_NE(row_text.find(value), std::string::npos) << row_text << " wants " << value;
        }
        // The report's row.
        const qsizetype r = html.indexOf(QStringLiteral("<tr><td>") + QString::fromStdString(m.def.name) + "</td>");
        ASSERT_GE(r, 0);
        const QString report_row = html.mid(r, html.indexOf(QStringLiteral("</tr>"), r) - r);
        EXPECT_TRUE(report_row.contains(QStringLiteral("<b>%1</b>").arg(fx::verdict_text(j)))) << report_row.toStdString();
        if (m.def.construct != Construct::None) {
            EXPECT_FALSE(j.judged) << "a construction has no form of its own to pass";
            constructions_judged += j.judged;
        }
    }
    EXPECT_EQ(constructions_judged, 0);
}

namespace {

// A face of n points on lines 1..n, z wavy by up to 0.02 mm, different per `seed`.
std::string wavy_face(int n, int first = 1, double seed = 0) {
    std::string s;
    for (int k = first - 1; k < n; ++k)
        s += line(900 + (k % 40) * 5.0, 500 + (k / 40) * 5.0, 400 + 0.01 * std::sin(1.7 * k + seed) + 0.01 * std::cos(0.3 * k));
    return s;
}

// The zone the full fit gives for lines 1..n of `text`.
double zone_of(const std::string &text, int n) {
    std::vector<fx::Vec3> pts;
    std::istringstream in(text);
    double x, y, z;
    while (int(pts.size()) < n && in >> x >> y >> z) pts.push_back({x, y, z});
    return *fx::fit(fx::Kind::Plane, pts).feature.form.minimum_zone;
}

} // namespace

// A large face: the least-squares plane at once, its minimum zone from a
// worker; only the newest zone is shown, and one of another file or of
// other definitions never is.
TEST(Refits, MinimumZoneComesFromAWorkerAndOnlyTheNewestIsShown) {
    Fixture f;
    f.m().setInlineZoneLimit(0);
    f.open(wavy_face(200));
    QSignalSpy shown(&f.m(), &Measurement::zoneShown);
    f.fit("Plane", rows(1, 200));
    ASSERT_EQ(f.m().features().items().size(), 1u);
    EXPECT_TRUE(f.item(0).ok);
    EXPECT_TRUE(f.item(0).zone_pending);
    EXPECT_FALSE(f.item(0).f.form.minimum_zone);
    EXPECT_TRUE(f.cell(0, FeatureTableModel::Form).size() > 0);
    f.m().settle();
    EXPECT_GE(shown.count(), 1);
    EXPECT_FALSE(f.item(0).zone_pending);
    EXPECT_NEAR(*f.item(0).f.form.minimum_zone, zone_of(wavy_face(200), 200), 1e-9);
    f.m().setInlineFitLimit(0); // from here on the whole fit on a worker

    // Points still to come arrive in bursts while fits run: what is shown
    // only ever gets newer, and in the end is the fit of all of them.
    ASSERT_TRUE(f.m().setPoints(0, "1-400"));
    std::size_t n = f.item(0).f.n;
    const QMetaObject::Connection newer = QObject::connect(&f.m(), &Measurement::changed, [&] {
        EXPECT_GE(f.item(0).f.n, n);
        n = f.item(0).f.n;
    });
    for (int upto = 250; upto <= 400; upto += 50) {
        write_text(f.file, wavy_face(upto, upto - 49), true);
        f.w->pollNow();
        f.m().refitPending();
    }
    f.m().settle();
    ASSERT_FALSE(f.item(0).zone_pending);
    EXPECT_EQ(f.item(0).f.n, 400u);
    EXPECT_NEAR(*f.item(0).f.form.minimum_zone, zone_of(wavy_face(400), 400), 1e-9);
    QObject::disconnect(newer);

    // Another file with the same definitions opened while a zone runs: the
    // old zone is dropped, the new file's is shown.
    ASSERT_TRUE(f.m().setPoints(0, "1-300"));
    ASSERT_EQ(f.m().zonesRunning(), 1);
    const std::string other = f.dir.file("other.txt");
    write_text(other, wavy_face(300, 1, 2.0));
    write_text(other + ".kdxf.json", read_text(f.sidecar()));
    f.w->openFile(QString::fromStdString(other));
    ASSERT_EQ(f.m().features().items().size(), 1u);
    f.m().settle();
    ASSERT_FALSE(f.item(0).zone_pending);
    EXPECT_NEAR(*f.item(0).f.form.minimum_zone, zone_of(wavy_face(300, 1, 2.0), 300), 1e-9);

    // Closing the window while a zone runs waits for it.
    ASSERT_TRUE(f.m().setPoints(0, "1-250"));
    ASSERT_EQ(f.m().zonesRunning(), 1);
    f.w.reset();
}

// Lines that arrive while a large face's zone runs on a worker do not each
// start one: the one running ends, and the next starts from the newest
// points.  Once the work settles, what is shown is the fit and zone of all
// of them, with the form's noise.  No time is waited on: the workers are
// waited for and their answers taken in as the window's loop does.
TEST(Refits, LinesArrivingWhileAZoneRunsAreFittedTogetherFromTheNewest) {
    Fixture f;
    f.m().setInlineZoneLimit(0);
    f.m().setInlineFitLimit(0); // lines that arrive: the fit and zone on a worker
    f.open(wavy_face(300));
    f.fit("Plane", rows(1, 300));
    ASSERT_TRUE(f.m().setPoints(0, "1-600"));
    f.m().settle();
    ASSERT_TRUE(f.item(0).f.form.noise_known);
    const quint64 before = f.m().zonesStarted();
    for (int upto = 320; upto <= 600; upto += 20) {
        write_text(f.file, wavy_face(upto, upto - 19), true);
        f.w->pollNow();
        f.m().refitPending();
    }
    // Nothing of the window's loop ran: the first burst's worker has not
    // answered, and the other bursts wait for it.
    EXPECT_EQ(f.m().zonesStarted() - before, 1u);
    f.m().settle();
    const auto [gen, shown] = f.m().zoneGenerations(0);
    EXPECT_EQ(gen, shown);
    EXPECT_EQ(f.item(0).f.n, 600u);
    EXPECT_FALSE(f.item(0).zone_pending);
    EXPECT_NEAR(*f.item(0).f.form.minimum_zone, zone_of(wavy_face(600), 600), 1e-9);
    // The first burst's zone, then the newest points', then their whole fit.
    EXPECT_EQ(f.m().zonesStarted() - before, 3u);
    EXPECT_TRUE(f.item(0).f.form.noise_known);
}

// Lines that arrive within the zone shown leave it as it is: no zone is
// computed for them, the zone shown is of the newest points at once, and
// only their least-squares fit comes from a worker.  A line outside it, or
// exactly on its edge (the check errs on the safe side), has its zone
// computed, and the lines after it are checked against the new one.  In
// every case what is shown in the end is the whole fit's zone and outline.
TEST(Refits, LinesWithinTheZoneShownNeedNoNewZone) {
    Fixture f;
    f.m().setInlineZoneLimit(0);
    f.m().setInlineFitLimit(0); // every line: the fit (and the zone) on a worker
    std::string text = wavy_face(400);
    f.open(text);
    f.fit("Plane", rows(1, 400));
    ASSERT_TRUE(f.m().setPoints(0, "1-1000"));
    f.m().settle();
    int next = 401;
    // Lines as they arrive: on the face's grid at height z, halfway between
    // two lines (inside every zone that holds both), or a copy of one.
    auto points = [&] { return fx::points_of(f.item(0).def, f.w->document().set); };
    auto at = [&](double z) {
        const int k = next++ - 1;
        return line(900 + (k % 40) * 5.0, 500 + (k / 40) * 5.0, z);
    };
    auto between = [&](int a, int b) {
        const std::vector<fx::Vec3> pts = points();
        const fx::Vec3 p = (pts[std::size_t(a - 1)] + pts[std::size_t(b - 1)]) / 2;
        ++next;
        return line(p.x(), p.y(), p.z());
    };
    auto on_edge = [&] {
        // A point the zone touches.
        const std::vector<fx::Vec3> pts = points();
        const fx::Vec3 n = fx::minimum_zone_flatness(pts).normal;
        const fx::Vec3 top = *std::max_element(pts.begin(), pts.end(), [&](const fx::Vec3 &a, const fx::Vec3 &b) {
            return n.dot(a) < n.dot(b);
        });
        ++next;
        return line(top.x(), top.y(), top.z());
    };
    const struct {
        const char *what;
        std::function<std::string()> lines;
        bool computed;
    } cases[] = {
        {"within",
         [&] {
             std::string s = between(100, 300);
             s += between(50, 251);
             return s + between(7, 390);
         },
         false},
        {"exactly on its edge", on_edge, true},
        {"outside", [&] { return at(400.5); }, true},
        {"within the new zone, outside the old",
         [&] {
             const int outside = next - 1;
             std::string s = between(200, outside);
             return s + between(120, outside);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const quint64 computed = f.m().zonesComputed(), started = f.m().zonesStarted();
        const std::string lines = c.lines();
        text += lines;
        write_text(f.file, lines, true);
        f.w->pollNow();
        f.m().refitPending();
        const auto [gen, shown] = f.m().zoneGenerations(0);
        // Within the zone: of the newest points before any worker answers.
        EXPECT_EQ(gen == shown, !c.computed);
        EXPECT_EQ(f.m().zonesStarted() - started, 1u); // the fit, or the fit and zone
        f.m().settle();
        EXPECT_EQ(f.m().zonesComputed() - computed, c.computed ? 1u : 0u);
        const auto [gen2, shown2] = f.m().zoneGenerations(0);
        EXPECT_EQ(gen2, shown2);
        const Measured &m = f.item(0);
        const int n = next - 1;
        ASSERT_EQ(m.f.n, std::size_t(n));
        EXPECT_FALSE(m.zone_pending);
        EXPECT_NEAR(*m.f.form.minimum_zone, zone_of(text, n), 1e-9);
        const std::vector<fx::Vec3> pts = fx::points_of(m.def, f.w->document().set);
        const fx::Outline whole = fx::outline_of(m.f, pts);
        for (int k = 0; k < 4; ++k) EXPECT_LT((m.outline.corners[k] - whole.corners[k]).norm(), 1e-9);
    }
}

// The zone computed apart from the fit, at once or on a worker, is the one
// the whole fit gives: a plane's flatness, a tilted circle's roundness.
TEST(Refits, TheZoneAloneIsTheWholeFitsZone) {
    std::string circle;
    for (int k = 0; k < 90; ++k) {
        const double t = 2 * kPi * k / 90, r = 8 + 0.01 * std::sin(3 * t) + 0.004 * std::cos(7 * t);
        const fx::Vec3 p(980 + r * std::cos(t), 560 + r * std::sin(t) * std::cos(0.4), 400 + r * std::sin(t) * std::sin(0.4));
        circle += line(p.x(), p.y(), p.z());
    }
    for (const std::size_t inline_limit : {std::size_t(2000), std::size_t(0)}) {
        SCOPED_TRACE(inline_limit);
        Fixture f;
        f.m().setInlineZoneLimit(inline_limit);
        f.open(wavy_face(200) + circle);
        // The zones as first shown, before the whole fits (which have their own) answer.
        std::map<int, double> zone;
        auto take = [&](int i) {
            if (!zone.count(i) && f.item(i).f.form.minimum_zone && !f.item(i).f.form.noise_known)
                zone[i] = *f.item(i).f.form.minimum_zone;
        };
        QObject::connect(&f.m(), &Measurement::zoneShown, take);
        f.fit("Plane", rows(1, 200));
        f.fit("Circle", rows(201, 290));
        ASSERT_EQ(f.m().features().items().size(), 2u);
        for (int i = 0; i < 2; ++i) take(i);
        f.m().settle();
        for (int i = 0; i < 2; ++i) {
            const Measured &m = f.item(i);
            const fx::FitResult whole = fx::fit(m.def.kind, fx::points_of(m.def, f.w->document().set));
            ASSERT_TRUE(zone.count(i) && whole.feature.form.minimum_zone);
            EXPECT_GT(*whole.feature.form.minimum_zone, 0.005);
            EXPECT_NEAR(zone[i], *whole.feature.form.minimum_zone, 1e-9);
        }
    }
}

// A missing or "illegal" line does not make every later line refit the
// feature: only lines on its numbers do.
TEST(Refits, OnlyLinesOnAFeaturesNumbersRefitIt) {
    Fixture f;
    f.open(plate(20) + "illegal\r\n");
    f.fit("Circle", rows(17, 20));
    ASSERT_TRUE(f.m().setPoints(0, "17-28"));
    QSignalSpy changed(&f.m(), &Measurement::changed);
    write_text(f.file, wavy_face(60, 22), true); // lines 22-60, none of them the hole's beyond 28
    f.w->pollNow();
    QApplication::processEvents();
    // The whole fit (the form's noise) comes from a worker: let it answer.
    f.m().settle();
    const int after_hole = changed.count();
    EXPECT_GE(after_hole, 1); // 22-28 are on its numbers
    write_text(f.file, wavy_face(80, 61), true);
    f.w->pollNow();
    QApplication::processEvents();
    EXPECT_EQ(f.m().zonesRunning(), 0);
    EXPECT_EQ(changed.count(), after_hole);
}

// Everything refitted (another file, a definition changed): a feature on
// more points than are fitted at once has no result until its worker
// answers, since the one shown before is of other points; nor have the
// constructions and the part frame made from it, nor its verdict.  They
// all follow once its fit comes.
TEST(Refits, ALargeFeatureRefittedOnAWorkerShowsNoResultOfOtherPointsMeanwhile) {
    Fixture f;
    f.open(plate());
    f.plateFeatures(); // Plane 1 (16 points), Circle 1 (12), Circle 2 (8), Line 1 (5)
    ASSERT_TRUE(f.m().construct(Construct::Midpoint, 1, 2));
    ASSERT_TRUE(f.m().align321("Plane 1", "Line 1", "", "Circle 2", false, false));
    ASSERT_TRUE(f.m().setTolerance(0, "0.05"));
    f.m().settle();
    ASSERT_EQ(f.cell(0, FeatureTableModel::Verdict), "pass");
    f.m().setInlineFitLimit(10); // Plane 1 and Circle 1 on a worker

    // The same definitions on another plate: hole A wider, all 2 mm higher.
    const std::string other = f.dir.file("other.txt");
    write_text(other, plate(41, 9, 402));
    write_text(other + ".kdxf.json", read_text(f.sidecar()));
    f.w->openFile(QString::fromStdString(other));
    QSignalSpy shown(&f.m(), &Measurement::zoneShown);
    f.m().refitPending(); // the refit the points read scheduled
    ASSERT_EQ(f.m().features().items().size(), 5u);
    for (const int i : {0, 1}) {
        SCOPED_TRACE(f.item(i).def.name);
        EXPECT_FALSE(f.item(i).ok);
        EXPECT_TRUE(f.item(i).fitting);
        EXPECT_EQ(f.cell(i, FeatureTableModel::Size), "no result: still being fitted");
        EXPECT_EQ(f.cell(i, FeatureTableModel::Position), "");
        EXPECT_EQ(f.cell(i, FeatureTableModel::Form), "");
    }
    // The old plate's flat face passed; nothing is decided for this one yet.
    EXPECT_EQ(f.cell(0, FeatureTableModel::Verdict), "cannot decide");
    EXPECT_TRUE(f.w->featuresPanel()->model()->index(0, FeatureTableModel::Verdict).data(Qt::ToolTipRole).toString().contains(
        "still being fitted"));
    // Those on few points at once, of the new plate.
    ASSERT_TRUE(f.item(2).ok && f.item(3).ok);
    EXPECT_NEAR(f.item(2).f.point.z(), 402, 1e-6);
    EXPECT_NEAR(f.item(3).f.point.z(), 402, 1e-6);
    // The midpoint of the holes waits for hole A, the part frame for the face.
    EXPECT_FALSE(f.item(4).ok);
    EXPECT_TRUE(f.item(4).fitting);
    EXPECT_EQ(f.item(4).error, "made from 'Circle 1', which is still being fitted");
    EXPECT_FALSE(f.m().partFrame().ok);
    EXPECT_EQ(f.m().partFrame().error, "'Plane 1' is still being fitted");
    EXPECT_EQ(f.m().frameTitle(), "measuring frame");
    EXPECT_EQ(shown.count(), 0);
    // An export or a report now would leave them out: refused, saying why.
    const std::string csv = f.dir.file("now.csv"), pdf = f.dir.file("now.pdf");
    const qsizetype errors = f.prompts.errors.size();
    EXPECT_FALSE(f.w->exportFeaturesTo(ViewWindow::Format::Csv, QString::fromStdString(csv)));
    EXPECT_FALSE(f.w->writeReportTo(QString::fromStdString(pdf)));
    ASSERT_EQ(f.prompts.errors.size(), errors + 2);
    for (qsizetype k = errors; k < f.prompts.errors.size(); ++k)
        EXPECT_TRUE(f.prompts.errors[k].contains("Plane 1") && f.prompts.errors[k].contains("Circle 1") &&
                    f.prompts.errors[k].contains("still being fitted"))
            << f.prompts.errors[k].toStdString();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(csv)) || QFileInfo::exists(QString::fromStdString(pdf)));

    f.m().settle();
    EXPECT_TRUE(f.w->exportFeaturesTo(ViewWindow::Format::Csv, QString::fromStdString(csv)));
    EXPECT_GE(shown.count(), 2);
    ASSERT_TRUE(f.item(0).ok && f.item(1).ok);
    EXPECT_FALSE(f.item(0).fitting || f.item(1).fitting);
    EXPECT_NEAR(f.item(0).f.point.z(), 402, 1e-6);
    EXPECT_NEAR(f.item(1).f.radius, 9, 1e-5);
    EXPECT_NEAR((f.item(1).f.point - fx::Vec3(980, 560, 402)).norm(), 0, 1e-5);
    ASSERT_TRUE(f.item(4).ok);
    EXPECT_NEAR((f.item(4).f.point - fx::Vec3(1005, 560, 402)).norm(), 0, 1e-5);
    ASSERT_TRUE(f.m().partFrame().ok) << f.m().partFrame().error;
    EXPECT_TRUE(f.m().frameTitle().startsWith("part frame"));
    EXPECT_EQ(f.cell(0, FeatureTableModel::Verdict), "pass");
    EXPECT_TRUE(f.cell(1, FeatureTableModel::Size).startsWith("⌀ 18.0000")) << f.cell(1, FeatureTableModel::Size).toStdString();
}

// A definition changed again while the worker fits the one before: only
// the newest is ever shown.
TEST(Refits, AnEditWhileALargeFeaturesFitRunsWins) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    f.m().settle();
    f.m().setInlineFitLimit(6);
    ASSERT_TRUE(f.m().setPoints(1, "17-24")); // 8 points of hole A
    ASSERT_TRUE(f.item(1).fitting);             // on a worker, which has not answered
    ASSERT_TRUE(f.m().setPoints(1, "17-28"));
    EXPECT_TRUE(f.item(1).fitting);
    int shown_ok = 0;
    const QMetaObject::Connection c = QObject::connect(&f.m(), &Measurement::changed, [&] {
        if (!f.item(1).ok) return;
        ++shown_ok;
        EXPECT_EQ(f.item(1).f.n, 12u);
    });
    f.m().settle();
    QObject::disconnect(c);
    EXPECT_GE(shown_ok, 1);
    ASSERT_TRUE(f.item(1).ok);
    EXPECT_EQ(f.item(1).f.n, 12u);
    EXPECT_NEAR(f.item(1).f.radius, 8, 1e-5);
}

// A large selection is not fitted on the window's thread: the feature is
// there at once and gets its result from the worker; if its points give no
// element it is taken away again with the reason, as a small one is never
// added.  Renaming a feature fits nothing again, so no large one goes blank.
TEST(Refits, ALargeSelectionIsFittedOnAWorkerAndStaysOnlyWhenItGivesTheElement) {
    Fixture f;
    f.open(plate());
    f.m().setInlineFitLimit(10);
    f.fit("Plane", rows(1, 16));
    ASSERT_EQ(f.m().features().items().size(), 1u);
    EXPECT_TRUE(f.item(0).fitting);
    EXPECT_EQ(f.cell(0, FeatureTableModel::Size), "no result: still being fitted");
    f.fit("Circle", rows(29, 36)); // 8 points: fitted at once
    ASSERT_EQ(f.m().features().items().size(), 2u);
    EXPECT_TRUE(f.item(1).ok);
    f.m().settle();
    ASSERT_TRUE(f.item(0).ok) << f.item(0).error;
    EXPECT_NEAR(f.item(0).f.point.z(), 400, 1e-6);

    // The face's points give no sphere: a message once the worker says so.
    f.fit("Sphere", rows(1, 16));
    ASSERT_EQ(f.m().features().items().size(), 3u);
    EXPECT_TRUE(f.prompts.errors.isEmpty());
    f.m().settle();
    ASSERT_EQ(f.m().features().items().size(), 2u);
    ASSERT_EQ(f.prompts.errors.size(), 1);
    EXPECT_TRUE(f.prompts.errors[0].contains("No sphere was added") && f.prompts.errors[0].contains("plane"))
        << f.prompts.errors[0].toStdString();
    EXPECT_TRUE(f.item(0).ok && f.item(1).ok);
    EXPECT_EQ(read_text(f.sidecar()).find("Sphere"), std::string::npos) << "the sidecar keeps what is not there";

    // Edited before its fit came: it stays, and its row says why it has no result.
    f.fit("Sphere", rows(1, 16));
    ASSERT_TRUE(f.m().setTolerance(2, "0.1"));
    f.m().settle();
    ASSERT_EQ(f.m().features().items().size(), 3u);
    EXPECT_EQ(f.prompts.errors.size(), 1);
    EXPECT_TRUE(f.cell(2, FeatureTableModel::Size).contains("plane")) << f.cell(2, FeatureTableModel::Size).toStdString();
    f.m().remove(2);
    f.m().settle();
    ASSERT_TRUE(f.item(0).ok);

    ASSERT_TRUE(f.m().rename(1, "Hole B"));
    EXPECT_TRUE(f.item(0).ok);
    EXPECT_FALSE(f.item(0).fitting);
    EXPECT_EQ(f.m().zonesRunning(), 0);
    EXPECT_EQ(f.cell(1, FeatureTableModel::Name), "Hole B");
    EXPECT_NE(read_text(f.sidecar()).find("Hole B"), std::string::npos);
}

// The setup found while a fit of arriving lines runs on a worker: every
// point changes its uncertainty, and the fit of them without the setup is
// never shown, though it is of the newest lines.
TEST(Refits, AFitOfThePointsBeforeTheSetupChangedIsNotShown) {
    Fixture f(false);
    f.m().setInlineFitLimit(0);
    f.open(wavy_face(300));
    f.fit("Plane", rows(1, 300));
    ASSERT_TRUE(f.m().setPoints(0, "1-600"));
    f.m().settle();
    ASSERT_TRUE(f.item(0).ok);
    ASSERT_FALSE(f.item(0).f.u.known);
    write_text(f.file, wavy_face(320, 301), true);
    f.w->pollNow();
    f.m().refitPending();
    ASSERT_EQ(f.m().zonesRunning(), 1); // the fit of lines 1-320, without a setup
    kdx::test::write_setup_file(f.dir.file("kordavex.cfg"));
    f.w->pollNow(true);
    f.m().refitPending(); // the refit the setup scheduled
    EXPECT_TRUE(f.item(0).fitting);
    int shown_ok = 0;
    const QMetaObject::Connection c = QObject::connect(&f.m(), &Measurement::changed, [&] {
        if (!f.item(0).ok) return;
        ++shown_ok;
        EXPECT_TRUE(f.item(0).f.u.known);
    });
    f.m().settle();
    QObject::disconnect(c);
    EXPECT_GE(shown_ok, 1);
    ASSERT_TRUE(f.item(0).ok);
    EXPECT_EQ(f.item(0).f.n, 320u);
    EXPECT_TRUE(f.item(0).f.u.known);
}

// The report from File ▸ Report… has the relations of the features related
// in the panel, says "frame" once, and its dialogs say what they are for.
TEST(Features, TheReportHasTheRelationsAndTheDialogsTheirTitles) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    f.w->featuresPanel()->selectRows({1, 2});
    const QString pdf = QString::fromStdString(f.dir.file("report.pdf"));
    f.prompts.files.push_back(pdf);
    for (QAction *menu : f.w->menuBar()->actions())
        for (QAction *a : menu->menu() ? menu->menu()->actions() : QList<QAction *>{})
            if (a->text().startsWith("&Report") || a->text().startsWith("Report")) a->trigger();
    ASSERT_FALSE(f.prompts.titles.isEmpty());
    EXPECT_EQ(f.prompts.titles.last(), "Write report");
    const std::string html = read_text(f.dir.file("report.html"));
    EXPECT_NE(html.find("distance centre–centre"), std::string::npos);
    EXPECT_NE(html.find("Circle 1, Circle 2"), std::string::npos);
    EXPECT_EQ(html.find("frame frame"), std::string::npos);
    EXPECT_NE(html.find("measuring frame"), std::string::npos);

    FramePanel *fp = f.w->framePanel();
    fp->primary()->setCurrentText("Plane 1");
    fp->secondary()->setCurrentText("Line 1");
    fp->origin()->setCurrentText("Circle 1");
    ASSERT_TRUE(fp->align321());
    ASSERT_TRUE(f.w->writeReportTo(pdf));
    const std::string part = read_text(f.dir.file("report.html"));
    EXPECT_NE(part.find("part frame (3-2-1: Plane 1, Line 1, Circle 1)"), std::string::npos);
    EXPECT_EQ(part.find("Circle 1) frame"), std::string::npos);

    for (QAction *menu : f.w->menuBar()->actions())
        for (QAction *a : menu->menu() ? menu->menu()->actions() : QList<QAction *>{})
            if (a->text() == "&Start with plan…") a->trigger();
    EXPECT_EQ(f.prompts.titles.last(), "Open calibration plan");
}

// In the part frame the 3D view's axis marker shows the frame's axes:
// directions, which the part's origin far away does not move.
TEST(Features, TheAxisMarkerInThePartFrameIsOfDirectionsOnly) {
    Fixture f;
    f.open(plate());
    f.plateFeatures();
    FramePanel *fp = f.w->framePanel();
    fp->primary()->setCurrentText("Plane 1");
    fp->secondary()->setCurrentText("Line 1");
    fp->origin()->setCurrentText("Circle 1");
    ASSERT_TRUE(fp->align321());
    ProjectionView *orbit = f.w->view(ProjectionView::Kind::Orbit);
    for (const fx::Vec3 axis : {fx::Vec3(1, 0, 0), fx::Vec3(0, 1, 0), fx::Vec3(0, 0, 1)}) {
        const QPointF d = orbit->axisMarker(axis);
        EXPECT_LE(std::hypot(d.x(), d.y()), 1.0 + 1e-9);
    }
    f.save_shot(orbit, "orbit-part-frame");
}

// The points table's x, y, z headings name the frame and are read whole,
// in either frame; a look by eye at 1600 x 900 with KDX_VIEW_SHOTS.
TEST(Features, ThePointHeadingsAreReadWholeInEitherFrame) {
    Fixture f;
    f.w->resize(1400, 860);
    f.open(plate());
    f.plateFeatures();
    QTableView *t = f.w->table();
    auto whole = [&] {
        const QFontMetrics fm = t->horizontalHeader()->fontMetrics();
        for (int c : {PointTableModel::X, PointTableModel::Y, PointTableModel::Z})
            for (const QString &l : t->model()->headerData(c, Qt::Horizontal).toString().split('\n'))
                EXPECT_LE(fm.horizontalAdvance(l) + 8, t->columnWidth(c)) << l.toStdString();
    };
    whole();
    FramePanel *fp = f.w->framePanel();
    fp->primary()->setCurrentText("Plane 1");
    fp->secondary()->setCurrentText("Line 1");
    fp->origin()->setCurrentText("Circle 1");
    ASSERT_TRUE(fp->align321());
    whole();
    f.w->resize(1600, 900);
    QApplication::processEvents();
    f.save_shot(f.w.get(), "window-1600x900");
}
