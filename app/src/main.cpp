// kordavexinterface: the operator program.
#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "Unit1.h"
#include "encodercard.h"
#include "kordavex_version.h"
#include "startfolder.h"

namespace {

const char kHelp[] =
    "usage: kordavexinterface [--help] [--version] [Qt options]\n"
    "The operator program of kordavex: the setup window and the measurement dialog.\n"
    "It keeps kordavex.cfg in the working directory.\n"
    "\n"
    "environment:\n"
    "  KORDAVEX_CARD     emulated (default), counter (Linux kernel counters) or ioports\n"
    "  KORDAVEX_RIG      the emulated card's rig link (default $XDG_RUNTIME_DIR/kordavex-rig,\n"
    "                    else /tmp/kordavex-rig-<uid>)\n"
    "  KORDAVEX_COUNTER  the counter card's counts: one device folder, or three count\n"
    "                    folders separated by ':' (default: found under /sys/bus/counter/devices)\n"
    "\n"
    "See kordavexinterface(1).\n";

} // namespace

int main(int argc, char **argv) {
    if (const int rc = kdx::ui::take_menu_start(argc, argv); rc >= 0) return rc; // the desktop entry's --menu-start
    // Answered on the terminal, before any window or display is needed.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--version") {
            std::printf("kordavexinterface %s\n", KORDAVEX_VERSION_STRING);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    }
    // A measurement file may be a FIFO that another program reads; if that
    // reader goes away, a write must fail with EPIPE, not end the program
    // and its session.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);

    static EncoderCard card; // outlives both windows
    const kdx::BindResult bound = kdx::bind_encoder_card(card);
    if (!bound.ok) {
        std::fprintf(stderr, "kordavexinterface: %s\n", bound.error.c_str());
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kordavex Measurements"),
                        QString::fromLocal8Bit(bound.error.c_str()), QMessageBox::Ok);
        box.exec();
        return 1;
    }

    kdx::ui::OperatorWindows windows = kdx::ui::open_operator_windows(card);
    const int rc = QApplication::exec();
    kdx::ui::close_operator_windows(windows);
    return rc;
}
