#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "follower.h"
#include "pointset.h"
#include "scratch.h"

using namespace kdx::view;
using kdx::view::test::Scratch;
using kdx::view::test::write_text;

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
