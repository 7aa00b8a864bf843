#include "pointset.h"

namespace kdx::view {

void PointSet::clear() {
    entries_.clear();
    bad_.clear();
    newest_ = -1;
    points_ = 0;
}

void PointSet::set_setup(Setup s) {
    setup_ = std::move(s);
    for (auto &e : entries_) e.q = e.illegal ? Quality{} : assess(setup_, e.p);
}

void PointSet::add(const NumberedLine &line) {
    const ParsedLine p = parse_line(line.text);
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
        std::string shown;
        for (const char c : line.text.substr(0, 80)) shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
        bad_.push_back({line.number, shown, p.why});
        break;
    }
    }
}

} // namespace kdx::view
