// The window over real files, offscreen.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QItemSelectionModel>
#include <QPaintEngine>
#include <QListWidget>
#include <QProcess>
#include <QHeaderView>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "kdxtest/point_file.h"
#include "kdxtest/random_file.h"
#include "kdxtest/scratch.h"
#include "PointTable.h"
#include "ViewWindow.h"
#include "exporters.h"
#include "kdxtest/setup_file.h"

using namespace kdx::view;
using kdx::test::Scratch;
using kdx::test::write_text;

namespace {

// Tests put this file under the name kordavex.cfg in the measurement file's own folder. Without it
// the window reports no setup and no uncertainty.
void write_cfg(const std::string &path) { kdx::test::write_setup_file(path); }

// Four lines, three of them points. The illegal third keeps its row and its number as a gap, so
// the last point is entry 3 counted from 0 and point 4 on screen.
const char *const kTour = "1000.007176 577.336198 800.011776\r\n"
                          "499.997736 177.326126 400.030424\r\n"
                          "illegal\r\n"
                          "1500.007221 177.323565 300.023443\r\n";

// The member order matters: w is built from prompts, so prompts must be declared first. Members
// are destroyed in reverse order, so the window goes before the prompts and the folder it reads
// from.
struct Fixture {
    Scratch dir;
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    std::string file = dir.file("points.txt");
    Fixture() {
        w.resize(1100, 700);
        w.show();
    }
    int rows() const { return w.table()->model()->rowCount(); }
    void save_shot(const char *name) {
        // Pictures for a look by eye: KDX_VIEW_SHOTS=folder.
        if (const char *d = std::getenv("KDX_VIEW_SHOTS")) w.grab().save(QString(d) + "/" + name);
    }
};

// A paint device that draws nothing and counts what it is asked to draw:
// calls, not pixels, so that a test can see how the work grows.
class CountingDevice : public QPaintDevice {
public:
    // The size is what metric() reports as width and height. Tests give it the size of the view
    // they render, so that the view paints at its usual layout.
    explicit CountingDevice(QSize size) : size_(size) {}
    QPaintEngine *paintEngine() const override { return &engine_; }
    int calls() const { return engine_.calls; }
    int texts() const { return engine_.texts; }
    void reset() { engine_.calls = engine_.texts = 0; }

protected:
    // QPaintDevice answers width(), height(), resolution and pixel ratio through this one call.
    // The fixed values make the counts independent of the screen the test runs on.
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        // Qt wants this ratio as a whole number multiplied by devicePixelRatioFScale(), so a ratio
        // of 1 is the scale itself. A plain 1 here would mean a ratio close to zero.
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        default: return QPaintDevice::metric(m);
        }
    }

private:
    struct Engine : QPaintEngine {
        // With all features claimed, QPainter hands its primitives over as they are. For a feature
        // the engine lacked it would emulate, and the counts would measure the emulation instead
        // of the view.
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        int calls = 0, texts = 0;
        // QPainter becomes active only when this returns true; on false, nothing after it would be
        // drawn or counted.
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        // Changes of pen, brush or transform are not counted, only drawing.
        void updateState(const QPaintEngineState &) override {}
        Type type() const override { return QPaintEngine::User; }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { ++calls; }
        void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override { ++calls; }
        // A piece of text counts twice over, as a call and as a text, so texts() is a part of
        // calls() and not an addition to it.
        void drawTextItem(const QPointF &, const QTextItem &) override { ++calls, ++texts; }
        // The number of shapes passed is ignored in all these overrides: a thousand shapes handed
        // over in one array are one call, while a thousand separate calls count as a thousand.
        void drawRects(const QRectF *, int) override { ++calls; }
        void drawRects(const QRect *, int) override { ++calls; }
        void drawLines(const QLineF *, int) override { ++calls; }
        void drawLines(const QLine *, int) override { ++calls; }
        void drawEllipse(const QRectF &) override { ++calls; }
        void drawEllipse(const QRect &) override { ++calls; }
        void drawPath(const QPainterPath &) override { ++calls; }
        void drawPoints(const QPointF *, int) override { ++calls; }
        void drawPoints(const QPoint *, int) override { ++calls; }
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override { ++calls; }
        void drawPolygon(const QPoint *, int, PolygonDrawMode) override { ++calls; }
        void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override { ++calls; }
    };
    QSize size_;
    // Mutable because paintEngine() is const in Qt's interface but must return an engine that can
    // be changed, and drawing raises its counters.
    mutable Engine engine_;
};

} // namespace

TEST(ViewWindow, FollowsAFileThatGrowsIsCutAndHasBadLines) {
    Fixture f;
    write_cfg(f.dir.file("kordavex.cfg"));
    write_text(f.file, kTour);
    f.w.openFile(QString::fromStdString(f.file));
    EXPECT_EQ(f.rows(), 4);
    // Entries are counted from 0, so 3 is the fourth line; the gap at entry 2 takes an index too.
    EXPECT_EQ(f.w.document().set.newest_point(), 3);
    EXPECT_TRUE(f.w.setupStatus().startsWith("Setup: ")) << f.w.setupStatus().toStdString();

    // A line written in two parts shows once it is complete.
    write_text(f.file, "1000.007176 1077.34", true);
    // The tail has no line end yet, so it must not be read as a point: 1077.34 would pass for a
    // whole number although the rest of its digits are still to come.
    f.w.pollNow();
    EXPECT_EQ(f.rows(), 4);
    write_text(f.file, "9997 1000.004480\r\nnot a point\r\n", true);
    f.w.pollNow();
    EXPECT_EQ(f.rows(), 5);
    EXPECT_EQ(f.w.document().set.newest_point(), 4);
    ASSERT_EQ(f.w.badLines()->count(), 1);
    EXPECT_TRUE(f.w.badLines()->item(0)->text().startsWith("line 6:")) << f.w.badLines()->item(0)->text().toStdString();

    // The views paint what the file holds.
    QApplication::processEvents();
    ProjectionView *top = f.w.view(ProjectionView::Kind::Top);
    EXPECT_EQ(top->grab().size().isEmpty(), false);
    // The count is read after grab(), which does the painting. It is 5 and not 4 because the gap
    // is an entry as well.
    EXPECT_EQ(top->paintedEntries(), 5u);
    f.save_shot("window-follow.png");

    // Cut: starts over.
    write_text(f.file, "illegal\r\n");
    f.w.pollNow();
    EXPECT_EQ(f.rows(), 1);
    EXPECT_EQ(f.w.badLines()->count(), 0);
    EXPECT_EQ(f.w.document().set.newest_point(), -1);
}

TEST(ViewWindow, WithoutSetupTheViewsSayWhyAndAnAddedSetupIsPickedUp) {
    Fixture f;
    write_text(f.file, kTour);
    f.w.openFile(QString::fromStdString(f.file));
    EXPECT_TRUE(f.w.setupStatus().contains("no kordavex.cfg")) << f.w.setupStatus().toStdString();
    auto *model = f.w.table()->model();
    EXPECT_EQ(model->index(0, PointTableModel::U95).data().toString(), "unknown");

    // Cut file: refused with a reason.
    write_text(f.dir.file("kordavex.cfg"), std::string(50, '\x01'));
    // These tests pass true when something other than the file's lines has changed, such as the
    // setup beside it or the file a process has open. A plain pollNow() is used where only lines
    // were written.
    f.w.pollNow(true);
    EXPECT_TRUE(f.w.setupStatus().contains("cut short")) << f.w.setupStatus().toStdString();

    write_cfg(f.dir.file("kordavex.cfg"));
    f.w.pollNow(true);
    EXPECT_TRUE(f.w.setupStatus().startsWith("Setup: "));
    // No calibration beside it: the setup's own tolerances widen every point
    // well beyond count rounding (0.005-0.05 mm here), and the label says so.
    EXPECT_TRUE(f.w.setupStatus().contains("from the setup's tolerances")) << f.w.setupStatus().toStdString();
    const double u = model->index(0, PointTableModel::U95).data().toString().toDouble();
    EXPECT_GT(u, 0.05);
    EXPECT_EQ(model->index(2, PointTableModel::Flags).data().toString(), "illegal: no point could be computed");

    // Thresholds recolour: everything above 0.001 mm turns red.
    f.w.goodThreshold()->setValue(0.001);
    f.w.fairThreshold()->setValue(0.001);
    EXPECT_EQ(model->index(0, PointTableModel::U95).data(Qt::DecorationRole).value<QColor>(), gradeColour(Grade::Poor));
}

TEST(ViewWindow, SelectingTwoPointsShowsTheirDistanceAndThreeTheAngle) {
    Fixture f;
    write_cfg(f.dir.file("kordavex.cfg"));
    write_text(f.file, "0 0 500\r\n300 0 500\r\n300 400 500\r\nillegal\r\n");
    f.w.openFile(QString::fromStdString(f.file));
    // Delivers the pending show and layout events first, since toScreen() below must give
    // positions for the view's final size.
    QApplication::processEvents();

    // Click on point 2 in the top view, Ctrl+click point 3.
    ProjectionView *top = f.w.view(ProjectionView::Kind::Top);
    const auto &es = f.w.document().set.entries();
    // Selections hold entries counted from 0, while the texts count from 1: entry 1 is "Point 2".
    QTest::mouseClick(top, Qt::LeftButton, {}, top->toScreen(es[1].p).toPoint());
    EXPECT_EQ(f.w.document().selection(), (std::vector<int>{1}));
    EXPECT_TRUE(f.w.selectionText().startsWith("Point 2:")) << f.w.selectionText().toStdString();
    QTest::mouseClick(top, Qt::LeftButton, Qt::ControlModifier, top->toScreen(es[2].p).toPoint());
    EXPECT_TRUE(f.w.selectionText().startsWith("Distance 2 – 3: 400.0000 mm ±")) << f.w.selectionText().toStdString();
    // The table shows the same selection.
    EXPECT_EQ(f.w.table()->selectionModel()->selectedRows().size(), 2);

    // The middle one of the three is the corner of the angle. The points form a 300, 400, 500
    // triangle with its right angle at point 2.
    f.w.document().setSelection({0, 1, 2});
    EXPECT_TRUE(f.w.selectionText().startsWith("Angle at 2 (1 – 2 – 3): 90.000°")) << f.w.selectionText().toStdString();
    // The same points in another order move the corner to point 3. Its sides there are 500 and 400
    // long, and the cosine 400/500 = 0.8 gives 36.870°.
    f.w.document().setSelection({0, 2, 1});
    EXPECT_TRUE(f.w.selectionText().startsWith("Angle at 3 (1 – 3 – 2): 36.870°")) << f.w.selectionText().toStdString();

    // Picked in the table, in the order picked.
    f.w.table()->selectionModel()->clearSelection();
    // Goes the opposite way from the clicks above: a change in the table's selection model must
    // reach the document.
    f.w.table()->selectRow(2);
    EXPECT_EQ(f.w.document().selection(), (std::vector<int>{2}));

    // Clicking empty space clears it; a gap has no position.
    QTest::mouseClick(top, Qt::LeftButton, {}, QPoint(2, top->height() - 2));
    EXPECT_TRUE(f.w.document().selection().empty());
    f.w.document().setSelection({3});
    EXPECT_TRUE(f.w.selectionText().contains("no position"));
}

TEST(ViewWindow, OrbitAndZoomOfThe3DView) {
    Fixture f;
    write_text(f.file, kTour);
    f.w.openFile(QString::fromStdString(f.file));
    ProjectionView *v = f.w.view(ProjectionView::Kind::Orbit);
    const double yaw = v->yaw();
    QTest::mousePress(v, Qt::LeftButton, {}, QPoint(50, 50));
    // A move event carries no button of its own but names those held down, here the left one. It
    // goes 40 pixels across and 10 down from the press, far enough to be a drag and not a click.
    QMouseEvent move(QEvent::MouseMove, QPointF(90, 60), v->mapToGlobal(QPointF(90, 60)), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(v, &move);
    QTest::mouseRelease(v, Qt::LeftButton, {}, QPoint(90, 60));
    EXPECT_NE(v->yaw(), yaw);
    EXPECT_TRUE(f.w.document().selection().empty()); // a drag selects nothing
    // A wheel notch is 120 units, so 240 is two notches. Each multiplies the zoom by 1.2, and from
    // 1 that gives 1.2 x 1.2 = 1.44.
    QWheelEvent wheel(QPointF(60, 60), v->mapToGlobal(QPointF(60, 60)), {}, QPoint(0, 240), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(v, &wheel);
    EXPECT_NEAR(v->zoom(), 1.44, 1e-9);
    v->resetView();
    EXPECT_EQ(v->zoom(), 1.0);
}

TEST(ViewWindow, ExportsAllOrTheSelectionAndReportsAFailure) {
    Fixture f;
    write_text(f.file, kTour);
    f.w.openFile(QString::fromStdString(f.file));
    const QString csv = QString::fromStdString(f.dir.file("all.csv"));
    // The second argument chooses the selection when true and every entry when false.
    ASSERT_TRUE(f.w.exportTo(ViewWindow::Format::Csv, false, csv));
    // The exporter is called directly for the expected text, so this checks which entries the
    // window passes on and that they are written unchanged, not the format itself. Entry 2, the
    // gap, is passed as well.
    EXPECT_EQ(kdx::test::read_text(csv.toStdString()), kdx::exports::to_csv(f.w.document().set, {0, 1, 2, 3}));

    f.w.document().setSelection({3});
    const QString dxf = QString::fromStdString(f.dir.file("one.dxf"));
    ASSERT_TRUE(f.w.exportTo(ViewWindow::Format::Dxf, true, dxf));
    EXPECT_EQ(kdx::test::read_text(dxf.toStdString()), kdx::exports::to_dxf(f.w.document().set, {3}));

    // The folder no/dir does not exist, so the file cannot be created. The scripted prompts
    // collect the message, and exactly one is expected.
    EXPECT_FALSE(f.w.exportTo(ViewWindow::Format::Ply, false, QString::fromStdString(f.dir.file("no/dir/x.ply"))));
    ASSERT_EQ(f.prompts.errors.size(), 1);
    EXPECT_TRUE(f.prompts.errors[0].contains("not exported"));
}

TEST(ViewWindow, FollowsTheFileAProcessHasOpenForWriting) {
    Fixture f;
    // Linux hands out no process id this high, so no running process can have it by chance.
    f.w.followPid(999999999);
    EXPECT_TRUE(f.w.fileStatus().contains("Process 999999999 has ended")) << f.w.fileStatus().toStdString();
    const std::string first = f.dir.file("run1.txt");
    // The test is itself the process being followed. It must keep this descriptor open for writing
    // while the window looks, because an open descriptor is what leads to the file.
    const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Seven bytes, five for "1 2 3" and two for the line end. write() does not buffer in the
    // program, so the next poll can read them at once.
    ASSERT_EQ(::write(fd, "1 2 3\r\n", 7), 7);
    f.w.followPid(::getpid());
    f.w.pollNow(true);
    EXPECT_EQ(f.rows(), 1);
    EXPECT_TRUE(f.w.fileStatus().contains("run1.txt"));

    // The program closes it and opens the next run's file.
    ::close(fd);
    const std::string second = f.dir.file("run2.txt");
    const int fd2 = ::open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd2, 0);
    f.w.pollNow(true);
    EXPECT_TRUE(f.w.fileStatus().contains("run2.txt"));
    // The new file is still empty, so the first run's row must be gone and not carried over.
    EXPECT_EQ(f.rows(), 0);
    ASSERT_EQ(::write(fd2, "4 5 6\r\n", 7), 7);
    f.w.pollNow();
    EXPECT_EQ(f.rows(), 1);
    ::close(fd2);
}

TEST(ViewProgram, AnswersHelpAndVersionWithoutADisplayAndRefusesBadOptions) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With neither variable set, a program that built its QApplication first could abort for want
    // of a display. The options therefore have to be answered before that.
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(KDX_VIEW_PROGRAM, {"--version"});
    // Also false if the program could not be started at all. The same QProcess may be started
    // again only once the run before has ended.
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().startsWith("kordavex-view "));
    p.start(KDX_VIEW_PROGRAM, {"--help"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().contains("--follow-pid"));
    p.start(KDX_VIEW_PROGRAM, {"--follow-pid", "x"});
    ASSERT_TRUE(p.waitForFinished(30000));
    // Bad options end with 2 and a message on standard error, apart from the 0 and standard output
    // of the runs above.
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("--follow-pid needs a process id"));
}

TEST(ViewWindow, ALargeSetPaintsTheSameWhenItGrowsAsWhenDrawnAfresh) {
    Fixture f;
    write_cfg(f.dir.file("kordavex.cfg"));
    std::string text;
    // The remainders scatter the points without random numbers: x runs from 300 to 1699, y from
    // 100 to 1199 and z from 50 to 949. Entry 1, for example, is 337 153 79.
    for (int i = 0; i < 3000; ++i)
        text += std::to_string(300 + (i * 37) % 1400) + " " + std::to_string(100 + (i * 53) % 1100) + " " +
                std::to_string(50 + (i * 29) % 900) + "\r\n";
    write_text(f.file, text);
    f.w.openFile(QString::fromStdString(f.file));
    ProjectionView *top = f.w.view(ProjectionView::Kind::Top);
    // This first paint creates the dots that are kept. Without it the grab after the poll would
    // itself be a fresh drawing, and the comparison would prove nothing.
    top->grab();
    write_text(f.file, "900 500 700\r\n1000 600 20\r\n", true); // inside the bounds: drawn onto the kept dots
    f.w.pollNow();
    const QImage grown = top->grab().toImage();
    // Shares the document but has painted nothing yet, so it has to draw every dot. It needs the
    // same size, as the pictures are compared pixel by pixel.
    ProjectionView fresh(f.w.document(), ProjectionView::Kind::Top);
    fresh.resize(top->size());
    EXPECT_EQ(fresh.grab().toImage(), grown);
    // A new threshold recolours every dot.
    f.w.goodThreshold()->setValue(10);
    f.w.fairThreshold()->setValue(20);
    const QImage recoloured = top->grab().toImage();
    // Makes sure the colours did change. Otherwise the next check would also pass if both views
    // had kept their old dots.
    EXPECT_NE(recoloured, grown);
    EXPECT_EQ(fresh.grab().toImage(), recoloured);
}

// The views keep the points' extent between paints; whatever happened to
// the points, each must frame them as a view drawn afresh does.
TEST(ViewWindow, EveryViewFramesThePointsAsAFreshViewDoes) {
    Fixture f;
    write_cfg(f.dir.file("kordavex.cfg"));
    // dx shifts the cloud along x only; everything else about it stays the same from call to call.
    auto cloud = [](int n, int dx) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += std::to_string(300 + dx + (i * 37) % 1400) + " " + std::to_string(100 + (i * 53) % 1100) + " " +
                    std::to_string(50 + (i * 29) % 900) + "\r\n";
        return text;
    };
    write_text(f.file, cloud(3000, 0));
    f.w.openFile(QString::fromStdString(f.file));
    const ProjectionView::Kind kinds[] = {ProjectionView::Kind::Top, ProjectionView::Kind::Front,
                                          ProjectionView::Kind::Side, ProjectionView::Kind::Orbit};
    // Each view must have painted once, so that it holds an extent that could be out of date after
    // the changes below.
    for (const ProjectionView::Kind k : kinds) f.w.view(k)->grab();
    auto same_as_fresh = [&](const char *after) {
        SCOPED_TRACE(after);
        for (const ProjectionView::Kind k : kinds) {
            ProjectionView *v = f.w.view(k);
            ProjectionView fresh(f.w.document(), k);
            fresh.resize(v->size());
            // orbit() turns by a difference, so the fresh view is turned by what separates it from
            // the window's view. Without this the 3D pictures would differ by angle and not by
            // framing.
            fresh.orbit(v->yaw() - fresh.yaw(), v->pitch() - fresh.pitch());
            EXPECT_EQ(fresh.grab().toImage(), v->grab().toImage()) << int(k);
        }
    };
    // Beyond the cloud on all three axes: x 2500 against at most 1699, y -900 against at least
    // 100, z 1400 against at most 949. Whichever two a view shows, its frame has to grow.
    write_text(f.file, "2500 -900 1400\r\n", true); // outside every view's extent
    f.w.pollNow();
    same_as_fresh("a point far out");
    // The new text is shorter, so the file reads as cut. Its x runs from 2800 to 4199, clear of
    // the old cloud and of the far point, so any extent left over from before would show in the
    // frame.
    write_text(f.file, cloud(2000, 2500)); // cut and written anew, elsewhere
    f.w.pollNow();
    same_as_fresh("another cloud");
    f.w.view(ProjectionView::Kind::Orbit)->orbit(40, -30);
    same_as_fresh("the 3D view turned");
}

// ./run puts the window under the operator program's setup window: 525 x 340
// at 1600 x 900.  It must fit there, with the table still of use, the
// colour fields wide enough for their values before any file is opened,
// and line numbers of seven digits in full.
TEST(ViewWindow, FitsTheCornerRunGivesItWithEveryFieldReadable) {
    // Fixture is not used here because it opens the window at 1100 x 700, and this test needs the
    // small size from the start.
    Scratch dir;
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    w.resize(525, 340);
    w.show();
    QApplication::processEvents();
    EXPECT_LE(w.minimumSizeHint().height(), 340);
    EXPECT_LE(w.minimumSizeHint().width(), 525);
    // Qt does not make a window smaller than its layout's minimum, so a size kept as asked
    // confirms the two limits above.
    EXPECT_EQ(w.size(), QSize(525, 340));

    // The fields must be on the page in front before they are measured; a hidden page may not have
    // been laid out at its real width.
    w.tabs()->setCurrentIndex(1);
    QApplication::processEvents();
    for (QDoubleSpinBox *b : {w.goodThreshold(), w.fairThreshold()}) {
        b->setValue(999.999);
        EXPECT_GE(b->width(), b->sizeHint().width()) << "clipped before a file is opened";
    }

    // Line 1,234,567 is a point: the lines before it are empty (unreadable).
    const std::string file = dir.file("long.txt");
    write_text(file, std::string(1234566, '\n') + "1 2 3\n");
    w.openFile(QString::fromStdString(file));
    w.pollNow();
    w.tabs()->setCurrentIndex(0);
    QApplication::processEvents();
    QTableView *t = w.table();
    ASSERT_EQ(t->model()->rowCount(), 1);
    const QString number = t->model()->index(0, PointTableModel::Number).data().toString();
    EXPECT_EQ(number, "1234567");
    const int text = t->fontMetrics().horizontalAdvance(number);
    // Qt's item delegate leaves the focus margin plus one pixel on either side of the text, hence
    // twice the margin plus 2. In a narrower column the number would be shortened with dots.
    EXPECT_GE(t->columnWidth(PointTableModel::Number), text + 2 * t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 2);
    // Whole-number division, so a row cut off at the bottom edge does not count.
    EXPECT_GE(t->viewport()->height() / t->verticalHeader()->defaultSectionSize(), 3) << "rows of the table in sight";

    // Only the first lines are listed; the rest are counted.
    EXPECT_EQ(w.badLines()->count(), static_cast<int>(PointSet::kListedBad) + 1);
    EXPECT_TRUE(w.badLines()->item(w.badLines()->count() - 1)->text().contains("1234266 more")) <<
        w.badLines()->item(w.badLines()->count() - 1)->text().toStdString();
    if (const char *d = std::getenv("KDX_VIEW_SHOTS")) w.grab().save(QString(d) + "/window-run-corner.png");
}

// The wrong file: said at once, listed in part, counted whole.
TEST(ViewWindow, ARandomFileIsCalledWhatItIsAtOnce) {
    Fixture f;
    // 24u << 20 is 25,165,824 bytes.
    ASSERT_TRUE(kdx::test::write_random_file(f.file, 24u << 20));
    f.w.openFile(QString::fromStdString(f.file));
    // Checked before any poll, so openFile() alone must have recognised it.
    EXPECT_TRUE(f.w.fileStatus().contains("does not look like a measurement file")) << f.w.fileStatus().toStdString();
    EXPECT_EQ(f.w.tabs()->currentIndex(), 2) << "the unreadable lines are shown";
    EXPECT_EQ(f.w.badLines()->count(), static_cast<int>(PointSet::kListedBad) + 1);
    f.w.pollNow();
    const std::size_t all = f.w.document().set.bad_count();
    // About one random byte in 256 is a line end, which makes some 98,304 lines. The limit is nine
    // tenths of that, 88,473, to leave room for chance.
    EXPECT_GT(all, (24u << 20) / 256 * 9 / 10);
    EXPECT_TRUE(f.w.tabs()->tabText(2).contains(QString::number(all)));
    ASSERT_EQ(f.w.badLines()->count(), static_cast<int>(PointSet::kListedBad) + 1);
    const QString more = f.w.badLines()->item(f.w.badLines()->count() - 1)->text();
    EXPECT_TRUE(more.contains(QString::number(all - PointSet::kListedBad) + " more")) << more.toStdString();
    QApplication::processEvents();
    f.save_shot("window-random-file.png");
}

// Selecting 50,000 points, in the table or as the document's selection:
// the table holds one range per run of adjacent rows, not one per row
// (its model compares ranges pairwise), and a view marks them all at once
// without a number each; a handful stays ringed and numbered.
TEST(ViewWindow, SelectingFiftyThousandPointsCostsWorkThatDoesNotGrowWithThem) {
    Fixture f;
    write_cfg(f.dir.file("kordavex.cfg"));
    const int n = 50000;
    write_text(f.file, kdx::test::random_points_file(n));
    f.w.openFile(QString::fromStdString(f.file));
    ASSERT_EQ(f.rows(), n);
    QItemSelectionModel *sm = f.w.table()->selectionModel();
    QAbstractItemModel *model = f.w.table()->model();
    ProjectionView *top = f.w.view(ProjectionView::Kind::Top);
    CountingDevice device(top->size());
    auto paint_calls = [&] {
        device.reset();
        top->render(&device);
        return std::pair{device.calls(), device.texts()};
    };
    // The paint with nothing selected is the baseline. Dots, frame and labels are counted in it
    // too, so only the differences from it below measure the marks.
    f.w.document().clearSelection();
    const auto [none, none_texts] = paint_calls();
    const QImage unselected = top->grab().toImage();

    // A few: each ringed and numbered.
    f.w.document().setSelection({5, 7, 9, 11, 13});
    const auto [few, few_texts] = paint_calls();
    // Five rings and five numbers make at least ten more calls, five of them text. The rows are
    // odd numbers with gaps between, so the table needs a range for each.
    EXPECT_GE(few - none, 10);
    EXPECT_EQ(few_texts - none_texts, 5);
    EXPECT_EQ(sm->selection().size(), 5);

    // All of them from the table, as a click and a Shift+click select them.
    sm->select(QItemSelection(model->index(0, 0), model->index(n - 1, 0)),
               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ASSERT_EQ(f.w.document().selection().size(), std::size_t(n));
    EXPECT_EQ(f.w.document().selection()[1234], 1234);
    EXPECT_EQ(f.w.selectionText(), QString("%1 points selected").arg(n));
    EXPECT_EQ(sm->selection().size(), 1);
    const auto [all, all_texts] = paint_calls();
    EXPECT_EQ(all_texts, none_texts);
    EXPECT_LE(all - none, 2); // the marks, kept as one picture
    // The limit on calls would also hold if no mark were drawn at all, so the picture must be seen
    // to change.
    EXPECT_NE(top->grab().toImage(), unselected);

    // Every other point, set in the document: one range per run.
    std::vector<int> every_other;
    // Runs down from 49,998 to 0, giving 25,000 entries with no two adjacent, so no ranges can be
    // joined. Going downwards also lets the front entry tell the order picked from the order of
    // rows.
    for (int i = n - 2; i >= 0; i -= 2) every_other.push_back(i);
    f.w.document().setSelection(every_other);
    EXPECT_EQ(sm->selection().size(), n / 2);
    EXPECT_EQ(f.w.document().selection().front(), n - 2); // the order picked is kept
    // The first 20,000 as one run, then adding a row in the table keeps the
    // order: those picked first, then the new one.
    std::vector<int> first(20000);
    // Filled from 19,999 down to 0: adjacent rows in reverse order, which must still become a
    // single range.
    for (int i = 0; i < 20000; ++i) first[std::size_t(i)] = 19999 - i;
    f.w.document().setSelection(first);
    EXPECT_EQ(sm->selection().size(), 1);
    // Select without Clear adds to what is there. The table's ranges know nothing of the order
    // picked, so the document has to keep its own order and append the new row.
    sm->select(model->index(30000, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_EQ(f.w.document().selection().size(), 20001u);
    EXPECT_EQ(f.w.document().selection().front(), 19999);
    EXPECT_EQ(f.w.document().selection().back(), 30000);
    const auto [part, part_texts] = paint_calls();
    EXPECT_EQ(part_texts, none_texts);
    EXPECT_LE(part - none, 2);
}
