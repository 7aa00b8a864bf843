// The operator program's --help and --version: answered on the terminal
// without a display, and nothing else on the command line changes.
#include <QProcess>
#include <gtest/gtest.h>

#include "kordavex_version.h"

namespace {

struct Outcome {
    int code = -1;
    QByteArray out, err;
};

Outcome run_without_display(const QStringList &args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(KDX_PROGRAM_PATH, args);
    Outcome r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

TEST(ProgramOptions, VersionAndHelpNeedNoDisplay) {
    const Outcome v = run_without_display({"--version"});
    EXPECT_EQ(v.code, 0) << v.err.toStdString();
    EXPECT_EQ(v.out.toStdString(), std::string("kordavexinterface ") + KORDAVEX_VERSION_STRING + "\n");

    for (const char *opt : {"--help", "-h"}) {
        const Outcome h = run_without_display({opt});
        EXPECT_EQ(h.code, 0) << opt << h.err.toStdString();
        EXPECT_TRUE(h.out.startsWith("usage: kordavexinterface")) << h.out.toStdString();
        for (const char *word : {"KORDAVEX_CARD", "KORDAVEX_RIG", "kordavex.cfg"})
            EXPECT_TRUE(h.out.contains(word)) << word;
        EXPECT_TRUE(h.err.isEmpty()) << h.err.toStdString();
    }
}

} // namespace
