// The measurement file as the view sees it: points and "illegal" gaps in
// file order, numbered by their line, and the lines that could not be read.
//
// Memory stays bounded whatever file is opened: unreadable lines are
// counted, but only the first kListedBad are kept to be listed, and past
// kMaxEntries points and gaps the rest of the file is counted, not kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "follower.h"
#include "mline.h"
#include "quality.h"
#include "setup.h"

namespace kdx::points {

struct Entry {
    long number = 0;      // line number in the file: the measurement's number
    bool illegal = false; // no point could be computed for it
    Vec3 p = Vec3::Zero();
    Quality q;
};
// Every point of a file holds one, up to PointSet::kMaxEntries of them.
static_assert(sizeof(Entry) <= 96, "an entry grew: the memory a large file takes grows with it");

struct BadLine {
    long number = 0;
    std::string text; // as read, cut to 80 characters
    std::string why;
};

// What the lines read so far say about the file.
enum class Verdict {
    Undecided,       // nothing read yet, or only a few unreadable lines
    Measurements,    // a point or a gap has been read
    NotMeasurements, // no point or gap, and a binary line or kProbeLines unreadable ones
};

class PointSet {
public:
    static constexpr std::size_t kListedBad = 300;
    static constexpr std::size_t kMaxEntries = 1000000; // about 96 MB
    static constexpr std::size_t kProbeLines = 20;

    void clear();
    // Replaces the setup and recomputes every point's quality.
    void set_setup(Setup s);
    const Setup &setup() const { return setup_; }

    void add(const NumberedLine &line);
    void add(const std::vector<NumberedLine> &lines) {
        for (const auto &l : lines) add(l);
    }
    // Makes room for about `lines` more points and gaps at once (up to
    // kMaxEntries), so that a large file is not copied as it grows.
    void expect(std::size_t lines);

    const std::vector<Entry> &entries() const { return entries_; }
    // The first kListedBad unreadable lines; bad_count() counts them all.
    const std::vector<BadLine> &bad_lines() const { return bad_; }
    std::size_t bad_count() const { return bad_count_; }
    // Points and gaps past kMaxEntries: counted, not kept.
    std::size_t unkept_count() const { return unkept_; }
    Verdict verdict() const { return verdict_; }
    // Index in entries() of the newest point (not a gap); -1 when none.
    int newest_point() const { return newest_; }
    std::size_t point_count() const { return points_; }

private:
    Setup setup_;
    std::vector<Entry> entries_;
    std::vector<BadLine> bad_;
    std::size_t bad_count_ = 0;
    std::size_t unkept_ = 0;
    std::size_t lines_ = 0;
    Verdict verdict_ = Verdict::Undecided;
    int newest_ = -1;
    std::size_t points_ = 0;
};

// What one feed() did.
struct Feed {
    bool restarted = false; // the file started over: the set was cleared first
    bool more = false;      // stopped at the deadline with more to read
    bool read = false;      // lines were added
};

// Reads what is new from `f` into `set`, a few MiB at a time so that the
// lines in memory stay bounded; stops when the file is read or, once the
// first lines show it is no measurement file, at `deadline` (the rest of
// such a file is only counted, and the window stays responsive meanwhile).
Feed feed(FileFollower &f, PointSet &set,
          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

} // namespace kdx::points
