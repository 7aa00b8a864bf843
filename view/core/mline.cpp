#include "mline.h"

#include <charconv>
#include <cmath>

namespace kdx::view {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

} // namespace

ParsedLine parse_line(std::string_view line) {
    ParsedLine out;
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (line.empty()) {
        out.why = "empty line";
        return out;
    }
    if (line == "illegal") {
        out.kind = LineKind::Illegal;
        return out;
    }
    double v[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        while (pos < line.size() && blank(line[pos])) ++pos;
        if (pos == line.size()) {
            out.why = i == 0 ? "no number" : "only " + std::to_string(i) + " of 3 numbers";
            return out;
        }
        const char *first = line.data() + pos;
        const char *last = line.data() + line.size();
        // from_chars is locale-free; it takes no '+' and no hex in this form.
        const auto r = std::from_chars(first, last, v[i], std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            out.why = "number " + std::to_string(i + 1) + " out of range";
            return out;
        }
        if (r.ec != std::errc() || (r.ptr != last && !blank(*r.ptr))) {
            out.why = "number " + std::to_string(i + 1) + " is not a number";
            return out;
        }
        if (!std::isfinite(v[i])) {
            out.why = "number " + std::to_string(i + 1) + " is not finite";
            return out;
        }
        pos = static_cast<std::size_t>(r.ptr - line.data());
    }
    while (pos < line.size() && blank(line[pos])) ++pos;
    if (pos != line.size()) {
        out.why = "more than 3 numbers";
        return out;
    }
    out.kind = LineKind::Point;
    out.p = {v[0], v[1], v[2]};
    return out;
}

} // namespace kdx::view
