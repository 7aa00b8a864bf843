// Pictures of kordavex-view inspecting the test part: the model with the
// points coloured by deviation, the deviations panel, and the report's
// section.  The part (Open CASCADE) is placed at a pose in the working
// volume with a 0.2 mm bump and a bore 0.05 mm too large; the window aligns
// it automatically and selects the worst point.
//   kdx-inspect-shots OUT_DIR NAME      (run under a display; NAME tags the files)
#include <QApplication>
#include <QDir>
#include <QDockWidget>
#include <QScreen>
#include <QThread>
#include <cmath>
#include <cstdio>

#include "DeviationsPanel.h"
#include "Inspection.h"
#include "ViewWindow.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_file.h"
#include "report.h"
#include "testpart.h"

using namespace kdx::view;

namespace {

void settle(int ms) {
    for (int i = 0; i < ms / 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kdx-inspect-shots OUT_DIR NAME\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]), name = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    kdx::test::Scratch dir;
    const std::string step = dir.file("bracket.step"), stl = dir.file("bracket.stl"), pts = dir.file("bracket.txt");
    if (const std::string e = kdx::inspect::test::write_test_part(step, stl, 0.05); !e.empty()) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }
    kdx::test::write_setup_file(dir.file("kordavex.cfg"));
    // The part at a pose in the working volume: turned 20 degrees, raised.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d t(950, 520, 650);
    std::string text;
    for (const auto &s : kdx::inspect::test::sample_test_part(1500)) {
        const Eigen::Vector3d p = R * s.measured() + t;
        char line[96];
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", p.x(), p.y(), p.z());
        text += line;
    }
    kdx::test::write_text(pts, text);

    ScriptedViewPrompts prompts;
    ViewWindow w(prompts);
    w.openFile(QString::fromStdString(pts));
    w.showMaximized();
    w.openModel(QString::fromStdString(step));
    w.inspection().waitIdle();
    w.inspection().align(Inspection::Start::Auto, Eigen::Isometry3d::Identity());
    w.inspection().waitIdle();
    DeviationsPanel *panel = w.deviationsPanel();
    if (!panel->summary().worst.empty())
        w.document().setSelection({w.inspection().entryOf(w.inspection().deviations().points[panel->summary().worst.front()])});
    for (const QString &e : prompts.errors) std::fprintf(stderr, "error: %s\n", qPrintable(e));
    settle(1500);
    QApplication::primaryScreen()->grabWindow(0).save(out + "/view-" + name + ".png");
    w.deviationsDock()->grab().save(out + "/deviations-" + name + ".png");
    const kdx::exports::ReportInput in = w.reportInput();
    int pages = 0;
    kdx::exports::report_pdf(in, &pages);
    for (int p = 0; p < pages; ++p)
        kdx::exports::report_page_image(in, p, 110).save(out + QStringLiteral("/report-%1-page%2.png").arg(name).arg(p + 1));
    std::printf("%s\n", qPrintable(w.inspection().alignmentText()));
    return prompts.errors.isEmpty() ? 0 : 1;
}
