// The measurement file as the view sees it: points and "illegal" gaps in
// file order, numbered by their line, and the lines that could not be read.
#pragma once

#include <string>
#include <vector>

#include "follower.h"
#include "mline.h"
#include "quality.h"
#include "setup.h"

namespace kdx::view {

struct Entry {
    long number = 0;      // line number in the file: the measurement's number
    bool illegal = false; // no point could be computed for it
    Vec3 p;
    Quality q;
};

struct BadLine {
    long number = 0;
    std::string text; // as read, cut to 80 characters
    std::string why;
};

class PointSet {
public:
    void clear();
    // Replaces the setup and recomputes every point's quality.
    void set_setup(Setup s);
    const Setup &setup() const { return setup_; }

    void add(const NumberedLine &line);
    void add(const std::vector<NumberedLine> &lines) {
        for (const auto &l : lines) add(l);
    }

    const std::vector<Entry> &entries() const { return entries_; }
    const std::vector<BadLine> &bad_lines() const { return bad_; }
    // Index in entries() of the newest point (not a gap); -1 when none.
    int newest_point() const { return newest_; }
    std::size_t point_count() const { return points_; }

private:
    Setup setup_;
    std::vector<Entry> entries_;
    std::vector<BadLine> bad_;
    int newest_ = -1;
    std::size_t points_ = 0;
};

} // namespace kdx::view
