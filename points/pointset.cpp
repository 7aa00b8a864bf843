#include "pointset.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

namespace kdx::points {
namespace {

// Bytes handed from the follower at once.
constexpr std::size_t kFeedBytes = 1u << 20;
// The library's shortest point line, "0.000000 0.000000 0.000000" and CR LF:
// the unread bytes of a measurement file hold at most about this many lines
// (gaps are shorter, but rare).
constexpr std::size_t kPointLineBytes = 28;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A NUL, or a control byte other than tab and CR: no text file, let alone
// a measurement file.
bool binary(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F;
    });
}

} // namespace

void PointSet::clear() {
    // Released, not kept: the next file may be small.
    entries_ = {};
    bad_.clear();
    bad_count_ = 0;
    unkept_ = 0;
    lines_ = 0;
    verdict_ = Verdict::Undecided;
    newest_ = -1;
    points_ = 0;
}

void PointSet::set_setup(Setup s) {
    setup_ = std::move(s);
    for (auto &e : entries_) e.q = e.illegal ? Quality{} : assess(setup_, e.p);
}

void PointSet::expect(std::size_t lines) {
    const std::size_t want = std::min(kMaxEntries, entries_.size() + std::min(lines, kMaxEntries));
    // Below twice the room there is, growth by doubling serves as well (a
    // live file arrives a line at a time).
    if (!(want > entries_.capacity() && want >= 2 * entries_.capacity())) return;
    entries_.reserve(want);
    // A large file fills this at once: in 2 MiB pages it takes one page
    // fault where 4 KiB pages take 512 (a hint; refused, nothing changes).
    const auto first = reinterpret_cast<std::uintptr_t>(entries_.data());
    const std::uintptr_t begin = (first + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (first + entries_.capacity() * sizeof(Entry)) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

void PointSet::add(const NumberedLine &line) {
    ++lines_;
    const ParsedLine p = parse_line(line.text);
    if (p.kind != LineKind::Bad && entries_.size() >= kMaxEntries) {
        ++unkept_;
        return;
    }
    switch (p.kind) {
    case LineKind::Point: {
        Entry e;
        e.number = line.number;
        e.p = p.p;
        e.q = assess(setup_, e.p);
        entries_.push_back(e);
        newest_ = static_cast<int>(entries_.size()) - 1;
        ++points_;
        break;
    }
    case LineKind::Illegal: {
        Entry e;
        e.number = line.number;
        e.illegal = true;
        entries_.push_back(e);
        break;
    }
    case LineKind::Bad: {
        ++bad_count_;
        if (verdict_ == Verdict::Undecided && (binary(line.text) || lines_ >= kProbeLines))
            verdict_ = Verdict::NotMeasurements;
        if (bad_.size() >= kListedBad) break;
        std::string shown;
        for (const char c : line.text.substr(0, 80)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
        bad_.push_back({line.number, shown, p.why});
        break;
    }
    }
    if (p.kind != LineKind::Bad) verdict_ = Verdict::Measurements;
}

Feed feed(FileFollower &f, PointSet &set, std::chrono::steady_clock::time_point deadline) {
    Feed out;
    for (;;) {
        FollowUpdate u = f.poll(kFeedBytes);
        if (u.restarted) {
            set.clear();
            out.restarted = true;
        }
        out.read = out.read || !u.lines.empty();
        // Once the file shows that it holds measurements, room for all of
        // it at once.
        bool sized = false;
        for (std::size_t i = 0; i < u.lines.size(); ++i) {
            if (!sized && set.verdict() == Verdict::Measurements) {
                set.expect(u.lines.size() - i + f.unread_bytes() / kPointLineBytes);
                sized = true;
            }
            set.add(u.lines[i]);
        }
        if (!u.more) return out;
        if (set.verdict() == Verdict::NotMeasurements && std::chrono::steady_clock::now() >= deadline) {
            out.more = true;
            return out;
        }
    }
}

} // namespace kdx::points
