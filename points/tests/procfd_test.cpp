/*
 * The test process inspects itself: it holds files open in different modes and checks which one
 * find_written_file reports for its own pid. What is open at each call decides the answer, so the
 * lifetimes of the Fd objects are part of the test. A second test covers pids that cannot be
 * inspected.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "procfd.h"
#include "kdxtest/scratch.h"

using namespace kdx::points;
using kdx::test::Scratch;

namespace {

// Owns one descriptor, so the end of a scope stands for the writer closing its file. The mode 0600
// matters only with O_CREAT.
struct Fd {
    int fd;
    Fd(const std::string &p, int flags) : fd(::open(p.c_str(), flags | O_CLOEXEC, 0600)) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

TEST(FollowPid, FindsTheMeasurementFileTheProcessWrites) {
    Scratch s;
    const std::string cfg = s.file("kordavex.cfg");
    const std::string notes = s.file("notes.bin");
    const std::string read_only = s.file("read.txt");
    const std::string lock = s.file("app.lock");
    kdx::test::write_text(lock, "4711\nkordavexinterface\nhost\n"); // a lock file also starts with digits
    Fd l(lock, O_WRONLY);
    kdx::test::write_text(cfg, "x");
    // The literal is split because E is a hex digit and would otherwise be read into the \x
    // escape.
    kdx::test::write_text(notes, "\x7f" "ELF");
    kdx::test::write_text(read_only, "1 2 3\n");
    Fd c(cfg, O_WRONLY);
    Fd n(notes, O_WRONLY | O_APPEND);
    Fd r(read_only, O_RDONLY);
    EXPECT_EQ(find_written_file(::getpid()).path, "");

    const std::string first = s.file("first.txt");
    // Still empty after O_TRUNC, yet it must already be found.
    Fd f1(first, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(find_written_file(::getpid()).path, first);

    // A second one opened later wins; once it is closed the first is back.
    const std::string second = s.file("second.txt");
    {
        Fd f2(second, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_EQ(::write(f2.fd, "illegal\r\n", 9), 9);
        const WrittenFile w = find_written_file(::getpid());
        EXPECT_TRUE(w.process_alive);
        EXPECT_EQ(w.path, second);
    }
    EXPECT_EQ(find_written_file(::getpid()).path, first);

    // Deleted while open: nothing to follow under that name.
    ASSERT_EQ(::unlink(first.c_str()), 0);
    EXPECT_EQ(find_written_file(::getpid()).path, "");
}

TEST(FollowPid, NamesAProcessThatIsGoneOrForeign) {
    // Above the largest pid Linux hands out, so no process can have it.
    const WrittenFile gone = find_written_file(999999999);
    EXPECT_FALSE(gone.process_alive);
    EXPECT_NE(gone.error.find("no process"), std::string::npos);
    // Root may inspect pid 1, so the refusal is expected for ordinary users only.
    if (::getuid() != 0) {
        const WrittenFile init = find_written_file(1);
        EXPECT_NE(init.error.find("another user"), std::string::npos);
    }
}
