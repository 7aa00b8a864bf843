// The screenshot tools' shared frame: OUT.png [SCALE], offscreen unless told
// otherwise, and the window grabbed to a PNG.
#pragma once

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <memory>

namespace kdx::tools {

// `make` builds the window, shows it and fills it; the grab follows once
// its events are served.  Returns the program's exit status.
inline int shot_main(int argc, char **argv, const std::function<std::unique_ptr<QWidget>()> &make) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [SCALE]\n", argv[0]);
        return 2;
    }
    // Both read when the application starts.
    if (argc > 2) qputenv("QT_SCALE_FACTOR", argv[2]);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::unique_ptr<QWidget> window = make();
    QApplication::processEvents();
    const QPixmap shot = window->grab();
    if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}

} // namespace kdx::tools
