#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cmdline.h"

extern char **environ;

namespace {

using kdx::cli::Option;
using kdx::cli::parse;

TEST(CommandLine, OneOrTwoDashesValuesAfterSpaceOrEqualsAndWholeNamesOnly) {
    bool write = false, help = false;
    std::string cfg, geometry;
    const std::vector<Option> opts = {kdx::cli::flag("write", write), kdx::cli::flag("help", help, 'h'),
                                      kdx::cli::text("cfg", cfg), kdx::cli::text("geometry", geometry)};
    auto reset = [&] {
        write = help = false;
        cfg.clear();
        geometry.clear();
    };

    auto r = parse({"a.txt", "--cfg", "x.cfg", "-geometry", "-0+0", "--write", "b"}, opts);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.operands, (std::vector<std::string>{"a.txt", "b"}));
    EXPECT_EQ(cfg, "x.cfg");
    EXPECT_EQ(geometry, "-0+0");
    EXPECT_TRUE(write);

    reset();
    r = parse({"--geometry=900x700+0+0", "-cfg=y", "-h", "--", "--write", "-"}, opts);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(geometry, "900x700+0+0");
    EXPECT_EQ(cfg, "y");
    EXPECT_TRUE(help);
    EXPECT_FALSE(write);
    EXPECT_EQ(r.operands, (std::vector<std::string>{"--write", "-"}));

    const struct {
        std::vector<std::string> args;
        const char *error;
    } bad[] = {
        {{"--writ"}, "unknown option '--writ'"},    // no guessing from a prefix
        {{"-bogus"}, "unknown option '-bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--cfg"}, "--cfg needs a value"},
        {{"-geometry"}, "-geometry needs a value"},
        {{"--cfg", ""}, "--cfg needs a value"},
        {{"-hw"}, "unknown option '-hw'"},           // short options are not bundled
        {{"---cfg", "x"}, "unknown option '---cfg'"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.args[0]);
        EXPECT_EQ(parse(b.args, opts).error, b.error);
    }
}

struct Outcome {
    int status = -1; // exit status, or -1 when it had to be killed
    std::string output;
};

// Runs a program with a time limit: a program that ignored a bad option
// would open its window and never return.
Outcome run(const char *program, const std::vector<std::string> &args) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    Outcome out;
    if (rc != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << program;
        return out;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int ws = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.output.append(buf, static_cast<std::size_t>(n));
        if (::waitpid(pid, &ws, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            ::close(fds[0]);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    out.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return out;
}

struct Program {
    const char *name;
    const char *path;
    bool geometry; // takes -geometry / --geometry
};

const Program kPrograms[] = {
    {"kordavex-calibrate", KDX_PROGRAM_KORDAVEX_CALIBRATE, false},
    {"kordavex-fit", KDX_PROGRAM_KORDAVEX_FIT, false},
    {"kordavex-inspect", KDX_PROGRAM_KORDAVEX_INSPECT, false},
#ifdef KDX_PROGRAM_KORDAVEXINTERFACE
    {"kordavexinterface", KDX_PROGRAM_KORDAVEXINTERFACE, true},
    {"kordavex-rig", KDX_PROGRAM_KORDAVEX_RIG, true},
    {"kordavex-view", KDX_PROGRAM_KORDAVEX_VIEW, true},
#endif
};

TEST(CommandLine, EveryProgramStopsOnABadOptionWithStatus2AndSaysWhy) {
    const struct {
        std::vector<std::string> args;
        const char *says;
    } bad[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-bogus"}, "unknown option '-bogus'"},
        {{"--version=2"}, "--version takes no value"},
        {{"--help", "--bogus"}, "unknown option '--bogus'"}, // read whole before anything is done
    };
    for (const Program &p : kPrograms)
        for (const auto &b : bad) {
            SCOPED_TRACE(std::string(p.name) + " " + b.args[0]);
            const Outcome r = run(p.path, b.args);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find(std::string(p.name) + ": " + b.says), std::string::npos) << r.output;
        }
}

// The programs that take a measurement file answer alike: a help
// with -h, "usage:", a missing file as a wrong command line (2).
TEST(CommandLine, TheMeasuringProgramsAnswerAlike) {
    const struct {
        const char *path;
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {KDX_PROGRAM_KORDAVEX_CALIBRATE, {"-h"}, 0, "usage: kordavex-calibrate "},
        {KDX_PROGRAM_KORDAVEX_FIT, {"-h"}, 0, "usage: kordavex-fit "},
        {KDX_PROGRAM_KORDAVEX_CALIBRATE, {"--cfg", "/nonexistent/kordavex.cfg", "/nonexistent/m.txt"}, 2, "No such file"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane", "/nonexistent/m.txt"}, 2, "No such file"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane"}, 2, "kordavex-fit: the measurement file is missing"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane", "--poi", "1-5", "m.txt"}, 2, "kordavex-fit: unknown option '--poi'"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane", "--j", "m.txt"}, 2, "kordavex-fit: unknown option '--j'"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane", "--points"}, 2, "kordavex-fit: --points needs a value"},
        {KDX_PROGRAM_KORDAVEX_FIT, {"plane", "--cfg=", "m.txt"}, 2, "kordavex-fit: --cfg needs a value"},
        {KDX_PROGRAM_KORDAVEX_INSPECT, {"-h"}, 0, "usage: kordavex-inspect "},
        // A file it cannot read is an input that gives no result (its manual).
        {KDX_PROGRAM_KORDAVEX_INSPECT, {"part.step", "/nonexistent/m.txt"}, 1, "No such file"},
        {KDX_PROGRAM_KORDAVEX_INSPECT, {"part.step"}, 2, "kordavex-inspect: the model and the measurement file are needed"},
        {KDX_PROGRAM_KORDAVEX_INSPECT, {"--tol", "1", "part.step", "m.txt"}, 2, "kordavex-inspect: unknown option '--tol'"},
        {KDX_PROGRAM_KORDAVEX_INSPECT, {"--tolerance"}, 2, "kordavex-inspect: --tolerance needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.args[0]);
        const Outcome r = run(c.path, c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(CommandLine, GeometryIsTakenWithOneDashOrTwo) {
    for (const Program &p : kPrograms) {
        if (!p.geometry) continue;
        for (const char *spelled : {"-geometry", "--geometry"}) {
            SCOPED_TRACE(std::string(p.name) + " " + spelled);
            Outcome r = run(p.path, {spelled, "900x700+0+0", "--version"});
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output.rfind(std::string(p.name) + " ", 0), 0u) << r.output;
            r = run(p.path, {"--version", spelled});
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find(std::string(spelled) + " needs a value"), std::string::npos) << r.output;
        }
    }
}

} // namespace
