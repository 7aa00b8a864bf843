// kordavexinterface: the operator program.
#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Unit1.h"
#include "cmdline.h"
#include "encodercard.h"
#include "kordavex_version.h"
#include "startfolder.h"

namespace {

const char kHelp[] =
    "usage: kordavexinterface [--help] [--version] [Qt options]\n"
    "The operator program of kordavex: the setup window and the measurement dialog.\n"
    "It keeps kordavex.cfg in the working directory.\n"
    "\n"
    "Qt options, with one dash or two: -geometry WxH+X+Y, -style S, -platform P,\n"
    "-display D, -reverse and the others Qt documents for QApplication.\n"
    "\n"
    "environment:\n"
    "  KORDAVEX_CARD     emulated (default), counter (Linux kernel counters) or ioports\n"
    "  KORDAVEX_RIG      the emulated card's rig link (default $XDG_RUNTIME_DIR/kordavex-rig,\n"
    "                    else /tmp/kordavex-rig-<uid>)\n"
    "  KORDAVEX_COUNTER  the counter card's counts: one device folder, or three count\n"
    "                    folders separated by ':' (default: found under /sys/bus/counter/devices)\n"
    "\n"
    "See kordavexinterface(1).\n";

// Qt's own options, handed on to QApplication as -name [value].
constexpr std::string_view kQtWithValue[] = {
    "geometry", "qwindowgeometry", "style", "stylesheet", "platform", "platformpluginpath", "platformtheme",
    "plugin", "qwindowicon", "qwindowtitle", "title", "session", "display", "name", "icon", "font", "fn",
    "background", "bg", "foreground", "fg", "button", "btn", "visual", "ncols", "cmap", "im", "inputstyle",
    "qmljsdebugger"};
constexpr std::string_view kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

} // namespace

int main(int argc, char **argv) {
    if (const int rc = kdx::ui::take_menu_start(argc, argv); rc >= 0) return rc; // the desktop entry's --menu-start
    // The whole command line is read before anything is done; --help and
    // --version are answered on the terminal, before a display is needed.
    bool help = false, version = false;
    std::vector<std::string> qt_args{argv[0]};
    std::vector<kdx::cli::Option> table = {kdx::cli::flag("help", help, 'h'), kdx::cli::flag("version", version)};
    for (const std::string_view name : kQtWithValue)
        table.push_back({name, true, [&qt_args, name](const std::string &v, const std::string &) {
                             qt_args.push_back("-" + std::string(name));
                             qt_args.push_back(v);
                             return std::string();
                         }});
    for (const std::string_view name : kQtFlags)
        table.push_back({name, false, [&qt_args, name](const std::string &, const std::string &) {
                             qt_args.push_back("-" + std::string(name));
                             return std::string();
                         }});
    kdx::cli::Parsed parsed = kdx::cli::parse(std::vector<std::string>(argv + 1, argv + argc), table);
    if (parsed.error.empty() && !parsed.operands.empty())
        parsed.error = "unexpected argument '" + parsed.operands[0] + "'";
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "kordavexinterface: %s\n%s", parsed.error.c_str(), kHelp);
        return 2;
    }
    if (version) {
        std::printf("kordavexinterface %s\n", KORDAVEX_VERSION_STRING);
        return 0;
    }
    if (help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // A measurement file may be a FIFO that another program reads; if that
    // reader goes away, a write must fail with EPIPE, not end the program
    // and its session.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<char *> qt_argv;
    for (std::string &a : qt_args) qt_argv.push_back(a.data());
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(qt_args.size());
    QApplication app(qt_argc, qt_argv.data());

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
