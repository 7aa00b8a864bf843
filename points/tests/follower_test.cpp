#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "follower.h"
#include "pointset.h"
#include "kdxtest/random_file.h"
#include "kdxtest/scratch.h"

#include "kdxtest/sanitizer.h"

using kdx::test::kAddressSanitizer;

using namespace kdx::points;
using kdx::test::Scratch;
using kdx::test::write_text;

namespace {

std::vector<std::string> texts(const FollowUpdate &u) {
    std::vector<std::string> out;
    for (const auto &l : u.lines) out.push_back(std::to_string(l.number) + ":" + l.text);
    return out;
}

} // namespace

TEST(FileFollower, GrowingFileGivesEachCompleteLineOnceAndHoldsBackAnIncompleteOne) {
    Scratch s;
    const std::string f = s.file("m.txt");
    write_text(f, "");
    FileFollower ff(f);
    FollowUpdate u = ff.poll();
    EXPECT_FALSE(u.restarted);
    EXPECT_TRUE(u.lines.empty());
    EXPECT_TRUE(ff.problem().empty());

    write_text(f, "1 2 3\r\nillegal\r\n4 5", true);
    u = ff.poll();
    EXPECT_EQ(texts(u), (std::vector<std::string>{"1:1 2 3\r", "2:illegal\r"}));
    EXPECT_EQ(ff.pending_bytes(), 3u);
    EXPECT_TRUE(ff.poll().lines.empty());

    write_text(f, " 6\r\n7 8 9\r\n", true);
    u = ff.poll();
    EXPECT_FALSE(u.restarted);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"3:4 5 6\r", "4:7 8 9\r"}));
    EXPECT_EQ(ff.pending_bytes(), 0u);
}

TEST(FileFollower, CutReplacedOrRewrittenFileStartsOver) {
    Scratch s;
    const std::string f = s.file("m.txt");
    write_text(f, "1 1 1\n2 2 2\n3 3 3\n");
    FileFollower ff(f);
    ASSERT_EQ(ff.poll().lines.size(), 3u);

    // Cut (create_mfile on the same name truncates it), then one new line.
    write_text(f, "9 9 9\n");
    FollowUpdate u = ff.poll();
    EXPECT_TRUE(u.restarted);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"1:9 9 9"}));

    // Cut and written past the old end between two polls.
    write_text(f, "5 5 5\n6 6 6\n");
    u = ff.poll();
    EXPECT_TRUE(u.restarted);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"1:5 5 5", "2:6 6 6"}));

    // Replaced by another file under the same name.
    const std::string other = s.file("new.txt");
    write_text(other, "7 7 7\n");
    ASSERT_EQ(std::rename(other.c_str(), f.c_str()), 0);
    u = ff.poll();
    EXPECT_TRUE(u.restarted);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"1:7 7 7"}));

    // Gone: what was read stays, and the problem is named; back again: a new file.
    ASSERT_EQ(::unlink(f.c_str()), 0);
    u = ff.poll();
    EXPECT_FALSE(u.restarted);
    EXPECT_NE(ff.problem().find("gone"), std::string::npos);
    write_text(f, "8 8 8\n");
    u = ff.poll();
    EXPECT_TRUE(u.restarted);
    EXPECT_EQ(texts(u), (std::vector<std::string>{"1:8 8 8"}));
    EXPECT_TRUE(ff.problem().empty());
}

TEST(FileFollower, MissingFileFifoAndEndlessLineNeitherBlockNorGrowWithoutBound) {
    Scratch s;
    FileFollower missing(s.file("none.txt"));
    EXPECT_TRUE(missing.poll().lines.empty());
    EXPECT_NE(missing.problem().find("cannot open"), std::string::npos);

    const std::string fifo = s.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FileFollower ff(fifo);
    EXPECT_TRUE(ff.poll().lines.empty());
    EXPECT_EQ(ff.problem(), "not a regular file");

    const std::string big = s.file("big.txt");
    write_text(big, std::string(3 * FileFollower::kMaxLine, 'x') + "\n1 2 3\n");
    FileFollower fb(big);
    const FollowUpdate u = fb.poll();
    ASSERT_EQ(u.lines.size(), 2u);
    EXPECT_EQ(u.lines[0].text.size(), FileFollower::kMaxLine);
    EXPECT_EQ(u.lines[1].text, "1 2 3");
    EXPECT_EQ(u.lines[1].number, 2);
}

TEST(PointSet, NumbersPointsAndGapsByLineAndListsUnreadableLines) {
    PointSet set;
    set.add({{1, "1 2 3\r"}, {2, "illegal\r"}, {3, "1,5 2 3"}, {4, "4 5 6"}, {5, "garbage\x01"}});
    ASSERT_EQ(set.entries().size(), 3u);
    EXPECT_EQ(set.entries()[0].number, 1);
    EXPECT_TRUE(set.entries()[1].illegal);
    EXPECT_EQ(set.entries()[1].number, 2);
    EXPECT_EQ(set.entries()[2].number, 4);
    EXPECT_EQ(set.newest_point(), 2);
    EXPECT_EQ(set.point_count(), 2u);
    ASSERT_EQ(set.bad_lines().size(), 2u);
    EXPECT_EQ(set.bad_lines()[0].number, 3);
    EXPECT_EQ(set.bad_lines()[1].number, 5);
    EXPECT_EQ(set.bad_lines()[1].text, "garbage?");
    EXPECT_FALSE(set.entries()[0].q.known); // no setup: no uncertainty
}

TEST(PointSet, ListsTheFirstUnreadableLinesCountsAllAndJudgesTheStart) {
    const struct {
        const char *name;
        std::vector<std::string> lines;
        Verdict verdict;
    } cases[] = {
        {"points", {"1 2 3", "illegal"}, Verdict::Measurements},
        {"a heading, then points", {"x y z", "1 2 3"}, Verdict::Measurements},
        {"a few words", {"hello", "world"}, Verdict::Undecided},
        {"a binary first line", {std::string("\x7f" "ELF\x02\x01", 6)}, Verdict::NotMeasurements},
        {"many words", std::vector<std::string>(PointSet::kProbeLines, "some text"), Verdict::NotMeasurements},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PointSet set;
        long n = 0;
        for (const std::string &l : c.lines) set.add({++n, l});
        EXPECT_EQ(set.verdict(), c.verdict);
    }

    PointSet set;
    const long lines = 5000;
    for (long n = 1; n <= lines; ++n) set.add({n, "garbage " + std::to_string(n)});
    EXPECT_EQ(set.bad_count(), static_cast<std::size_t>(lines));
    ASSERT_EQ(set.bad_lines().size(), PointSet::kListedBad);
    EXPECT_EQ(set.bad_lines().back().number, static_cast<long>(PointSet::kListedBad));
    set.add({lines + 1, "1 2 3"});
    EXPECT_EQ(set.verdict(), Verdict::Measurements) << "a point later on still counts";
    set.clear();
    EXPECT_EQ(set.bad_count(), 0u);
    EXPECT_EQ(set.verdict(), Verdict::Undecided);
}

// A wrong file of random bytes: read in bounded pieces, stopped at the
// deadline once its start shows what it is, and read on to count it all
// in memory that does not grow with the file.
TEST(PointSet, RandomBytesAreCountedInBoundedMemory) {
    Scratch dir;
    const std::string path = dir.file("random.bin");
    constexpr std::size_t kBytes = 64u << 20;
    ASSERT_TRUE(kdx::test::write_random_file(path, kBytes));

    // Past the deadline: only the start is read, and it is judged.
    {
        FileFollower f(path);
        PointSet set;
        const Feed first = feed(f, set, std::chrono::steady_clock::now());
        EXPECT_TRUE(first.more);
        EXPECT_EQ(set.verdict(), Verdict::NotMeasurements);
        EXPECT_LT(set.bad_count(), 100000u);
    }

    // All of it, in a child whose peak memory is its own.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        const bool reset = kdx::test::reset_peak_rss();
        const long before = kdx::test::peak_rss_kb();
        FileFollower f(path);
        PointSet set;
        const Feed all = feed(f, set);
        const long after = kdx::test::peak_rss_kb();
        char out[200];
        const int n = std::snprintf(out, sizeof out, "%d %ld %ld %zu %zu %d", reset ? 1 : 0, before, after,
                                    set.bad_count(), set.bad_lines().size(), all.more ? 1 : 0);
        if (::write(fds[1], out, static_cast<std::size_t>(n)) != n) _exit(3);
        _exit(0);
    }
    ::close(fds[1]);
    char buf[200] = {};
    const ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(got, 0);
    int reset = 0, more = 1;
    long before = 0, after = 0;
    std::size_t counted = 0, listed = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %ld %ld %zu %zu %d", &reset, &before, &after, &counted, &listed, &more), 6) << buf;
    EXPECT_EQ(more, 0);
    // One line per LF byte: about one in 256.
    EXPECT_GT(counted, kBytes / 256 * 9 / 10);
    EXPECT_LT(counted, kBytes / 256 * 11 / 10);
    EXPECT_EQ(listed, PointSet::kListedBad);
    // Lines in memory at once stay within a few MiB, whatever the file's size.
    // AddressSanitizer keeps freed blocks in quarantine (256 MiB by default),
    // so under it the peak says nothing about what the code holds.
    if (before > 0 && after > 0 && !kAddressSanitizer) {
        EXPECT_LT(after - before, 32 * 1024) << "peak grew by " << (after - before) << " kB";
    }
    std::printf("peak memory grew by %ld kB reading %zu MiB (peak reset: %s)\n", after - before, kBytes >> 20,
                reset ? "yes" : "no");
}

// A file larger than one poll's share: read in several polls, with room
// made for it at once, it gives the same entries as its lines one by one.
TEST(PointSet, ALargeFileFedInPiecesKeepsEveryLine) {
    Scratch dir;
    const std::string path = dir.file("large.txt");
    std::string text;
    std::vector<std::string> lines;
    for (int i = 0; i < 160000; ++i) {
        lines.push_back(i % 997 == 5 ? "illegal" : std::to_string(i) + ".125000 " + std::to_string(i % 1000) + ".5 -3.000001");
        text += lines.back() + "\r\n";
    }
    write_text(path, text);
    ASSERT_GT(text.size(), 4u << 20); // more than one poll's worth

    FileFollower f(path);
    PointSet fed;
    const Feed r = feed(f, fed);
    EXPECT_FALSE(r.more);
    EXPECT_EQ(f.unread_bytes(), 0u);
    PointSet one_by_one;
    for (std::size_t i = 0; i < lines.size(); ++i) one_by_one.add({static_cast<long>(i + 1), lines[i] + "\r"});
    ASSERT_EQ(fed.entries().size(), lines.size());
    ASSERT_EQ(one_by_one.entries().size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Entry &a = fed.entries()[i], &b = one_by_one.entries()[i];
        ASSERT_EQ(a.number, b.number);
        ASSERT_EQ(a.illegal, b.illegal);
        ASSERT_EQ(a.p.x(), b.p.x());
        ASSERT_EQ(a.p.y(), b.p.y());
        ASSERT_EQ(a.p.z(), b.p.z());
    }
    EXPECT_EQ(fed.point_count(), one_by_one.point_count());
    EXPECT_EQ(fed.newest_point(), one_by_one.newest_point());
}
