// kordavex-rig: the rig simulator.  With --script it plays a scenario
// without a window; otherwise it opens the simulator window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <iostream>

#include "RigLink.h"
#include "RigWindow.h"
#include "Scenario.h"

int main(int argc, char **argv) {
    using namespace kdx::rig;
    const Options opt = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!opt.error.empty()) {
        std::cerr << "kordavex-rig: " << opt.error << "\n" << kUsage;
        return 2;
    }
    if (opt.help) {
        std::cout << kUsage;
        return 0;
    }
    if (!opt.script.empty()) return run_script(opt.script, opt.link, std::cout, std::cerr);

    QApplication app(argc, argv);
    QApplication::setApplicationName("kordavex-rig");
    kdx::RigLink link;
    const auto status = link.open(opt.link, true);
    if (status != kdx::RigLink::Status::Ok) {
        const QString path = QString::fromStdString(link.path());
        const QString msg =
            status == kdx::RigLink::Status::InUse
                ? QObject::tr("Another rig simulator already moves the encoders on the link\n%1\n\n"
                              "This one leaves it alone and closes.")
                      .arg(path)
                : QObject::tr("Cannot open the link\n%1\n\n%2").arg(path, QString::fromStdString(link.error()));
        std::cerr << "kordavex-rig: " << msg.toStdString() << "\n";
        if (opt.grab.empty()) QMessageBox::warning(nullptr, QObject::tr("Kordavex rig simulator"), msg);
        return 1;
    }

    SteadyClock clock;
    RigModel model(clock, static_cast<uint32_t>(clock.now_ms()));
    RigWindow window(model, link);
    if (opt.compact) window.useCompactLayout();
    window.show();
    if (!opt.grab.empty()) {
        // A picture of the window in use: probe mode, after the cords have come out.
        window.setMode(Mode::Probe);
        QTimer::singleShot(static_cast<int>(kModeChangeMs) + 300, &window, [&] {
            const bool ok = window.grab().save(QString::fromStdString(opt.grab));
            if (!ok) std::cerr << "kordavex-rig: cannot save " << opt.grab << "\n";
            QApplication::exit(ok ? 0 : 1);
        });
    }
    return QApplication::exec();
}
