// Follows a measurement file while another program appends to it: new
// complete lines as they arrive, a start-over when the file is cut or
// replaced, and an incomplete last line held back until its LF arrives.
// Polled; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kdx::points {

struct NumberedLine {
    long number = 0;  // 1-based line number in the file
    std::string text; // without LF (a CR may remain)
};

struct FollowUpdate {
    bool restarted = false; // the lines read so far no longer stand: start over
    bool more = false;      // the file holds more than this poll read
    std::vector<NumberedLine> lines;
};

class FileFollower {
public:
    // Longer lines are cut to this and reported as they are (the library's
    // lines are under 1 KiB; a file without line ends must not fill memory).
    static constexpr std::size_t kMaxLine = 4096;

    explicit FileFollower(std::string path);
    ~FileFollower();
    FileFollower(const FileFollower &) = delete;
    FileFollower &operator=(const FileFollower &) = delete;

    // Reads what is new, at most `max_bytes` of it: the rest waits for the
    // next poll, so that the lines handed out at once stay bounded whatever
    // the file holds.  Never blocks: a FIFO or device is refused.
    FollowUpdate poll(std::size_t max_bytes = SIZE_MAX);

    // Empty while all is well; otherwise why the file cannot be followed now.
    const std::string &problem() const { return problem_; }
    // Bytes of a last line that has no LF yet.
    std::size_t pending_bytes() const { return pending_.size(); }
    // Bytes the file held past what has been read, at the last poll: what
    // a reader may expect to come, to make room for it at once.
    std::size_t unread_bytes() const { return unread_; }

private:
    void close_file();
    void restart(FollowUpdate &u);

    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t offset_ = 0;
    std::size_t unread_ = 0;
    std::string tail_;    // the last bytes before offset_, to notice a rewrite
    std::string pending_; // incomplete last line
    bool overlong_ = false;
    long next_line_ = 1;
    bool had_file_ = false;
    std::string problem_;
};

} // namespace kdx::points
