// kordavex-view: the points of a measurement file, live.
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QStyle>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ViewWindow.h"
#include "kordavex_version.h"
#include "options.h"

// Parses the command line, opens the window on what it names and runs the event loop. The window
// gets the setup file, then the measurement file, then the process to follow, and last the
// calibration plan, so the plan starts with whatever setup the earlier calls brought in. Bad
// options or a refused plan end with exit code 2 before the window is shown.
int main(int argc, char **argv) {
    // Options first: --help and --version need no display.
    const kdx::view::Options opt = kdx::view::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!opt.error.empty()) {
        std::fprintf(stderr, "kordavex-view: %s\n%s", opt.error.c_str(), kdx::view::kUsage);
        return 2;
    }
    if (opt.help) {
        std::fputs(kdx::view::kUsage, stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("kordavex-view %s\n", KORDAVEX_VERSION_STRING);
        return 0;
    }

    // Qt sees the program name alone, as the options are parsed already. QApplication keeps a
    // reference to this count, so it must outlive app.
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    QApplication::setApplicationName(QStringLiteral("kordavex-view"));
    QApplication::setApplicationVersion(QStringLiteral(KORDAVEX_VERSION_STRING));

    kdx::view::QtViewPrompts prompts;
    kdx::view::ViewWindow window(prompts);
    if (!opt.cfg.empty()) window.setSetupFile(QFile::decodeName(opt.cfg.c_str()));
    if (!opt.file.empty()) window.openFile(QFile::decodeName(opt.file.c_str()));
    if (opt.follow_pid > 0) window.followPid(opt.follow_pid);
    if (!opt.calibrate_plan.empty()) {
        QString error;
        window.calibration()->setBarUncertainty(opt.bar_u);
        if (!window.startCalibration(QFile::decodeName(opt.calibrate_plan.c_str()), opt.bar, error)) {
            std::fprintf(stderr, "kordavex-view: %s\n", error.toLocal8Bit().constData());
            return 2;
        }
    }
    if (opt.has_geometry) {
        QSize size(opt.width, opt.height);
        QPoint at(opt.x, opt.y);
        if (const QScreen *s = QApplication::primaryScreen()) {
            // Asked for more than the screen holds (another scale, a smaller
            // screen): smaller, and moved up and left, so that all of it shows.
            const QRect a = s->availableGeometry();
            const int title = window.style()->pixelMetric(QStyle::PM_TitleBarHeight);
            size = size.boundedTo(QSize(a.width(), a.height() - title)).expandedTo(window.minimumSizeHint());
            // QRect::right() is the last column inside, hence the + 1: with columns 0 to 1919, a
            // 1200 wide window asked for at x = 900 goes to 1920 - 1200 = 720.
            at.setX(std::max(a.left(), std::min(at.x(), a.right() + 1 - size.width())));
            at.setY(std::max(a.top(), std::min(at.y(), a.bottom() + 1 - title - size.height())));
        }
        window.resize(size);
        window.move(at);
    } else if (const QScreen *s = QApplication::primaryScreen()) {
        // Beside the operator program's windows: the right part of the screen.
        const QRect a = s->availableGeometry();
        // An available area of 1920 x 1080 gives min(1200, 1152) by min(760, 1020), so 1152 x 760.
        const QSize size(std::min(1200, a.width() * 3 / 5), std::min(760, a.height() - 60));
        window.resize(size);
        window.move(a.right() - size.width() - 10, a.top() + 30);
    }
    window.show();
    return QApplication::exec();
}
