// kordavex-rig: the rig simulator.  With --script it plays a scenario
// without a window; otherwise it opens the simulator window.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "CounterTree.h"
#include "RigLink.h"
#include "RigWindow.h"
#include "Scenario.h"
#include "kordavex_version.h"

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
    if (opt.version) {
        std::cout << "kordavex-rig " << KORDAVEX_VERSION_STRING << "\n";
        return 0;
    }
    if (!opt.script.empty())
        return run_script(opt.script, opt.link, std::cout, std::cerr, opt.setup, opt.counter_tree, opt.counter_driver);

    // Qt sees only what it is meant to: the program name and the placement.
    std::vector<char *> qt_args{argv[0]};
    std::string geometry_flag = "-geometry";
    std::string geometry = opt.geometry;
    if (!geometry.empty()) {
        qt_args.push_back(geometry_flag.data());
        qt_args.push_back(geometry.data());
    }
    qt_args.push_back(nullptr);
    int qt_argc = static_cast<int>(qt_args.size()) - 1;
    QApplication app(qt_argc, qt_args.data());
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

    // The stand-in counter tree follows the link: whatever moves the
    // encoders there moves the counts too.
    kdx::CounterTree tree;
    QTimer mirror;
    if (!opt.counter_tree.empty()) {
        kdx::CounterDriver driver = kdx::CounterDriver::Ready;
        kdx::parse_counter_driver(opt.counter_driver, driver);
        if (!tree.open(opt.counter_tree, driver)) {
            const QString msg = QObject::tr("Cannot write the counter tree\n%1\n\n%2")
                                    .arg(QString::fromStdString(opt.counter_tree), QString::fromStdString(tree.error()));
            std::cerr << "kordavex-rig: " << msg.toStdString() << "\n";
            if (opt.grab.empty()) QMessageBox::warning(nullptr, QObject::tr("Kordavex rig simulator"), msg);
            return 1;
        }
        std::cout << "kordavex-rig: counter tree " << tree.device_path() << std::endl;
        if (driver != kdx::CounterDriver::Ready)
            std::cout << "kordavex-rig: as " << kdx::counter_driver_name(driver)
                      << " leaves it at boot; KORDAVEX_COUNTER=" << tree.devices_path() << std::endl;
        // At rest too: a setting written to the tree (enable, function,
        // ceiling) takes effect now, not at the next motion.
        auto copy = [&tree, &link] { tree.set_positions(link.position(1), link.position(2), link.position(3)); };
        copy();
        QObject::connect(&mirror, &QTimer::timeout, copy);
        mirror.start(5);
    }

    SteadyClock clock;
    RigModel model(clock, static_cast<uint32_t>(clock.now_ms()));
    model.set_setup(opt.setup.preset, opt.setup.seed);
    RigWindow window(model, link);
    // A screen too low for the full window (1600 x 900 at a scale of 1.25)
    // gets the one column.
    if (opt.compact || (opt.grab.empty() && !window.fitsScreen())) window.useCompactLayout();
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
