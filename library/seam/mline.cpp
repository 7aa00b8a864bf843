#include "kdxseam/mline.h"

#include <charconv>
#include <cfloat>
#include <cmath>

#include <fast_float/fast_float.h>

namespace kdx {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// libstdc++'s from_chars for double goes through strtod under a switched
// locale, and was most of a large file's opening.  fast_float rounds the
// same way (correctly); what it does not read as a normal finite number is
// read again by from_chars, whose verdicts (out of range, not a number)
// the messages keep.
bool quick_number(const char *first, const char *last, double &v, const char *&end) {
    const auto r = fast_float::from_chars(first, last, v, fast_float::chars_format::general);
    if (r.ec != std::errc() || !(std::fabs(v) >= DBL_MIN) || !(std::fabs(v) <= DBL_MAX)) return false;
    end = r.ptr;
    return end == last || blank(*end);
}
constexpr const char *kEmptyLine = "empty line";

} // namespace

std::size_t format_point_line(const Vector3 &p, char *out) {
    std::size_t n = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out[n++] = ' ';
        n += format_fixed6(p.v[i], out + n);
    }
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}

PointLine read_point_line(std::string_view line) {
    PointLine out;
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (line.empty()) {
        out.why = kEmptyLine;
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
        if (const char *end = nullptr; quick_number(first, last, v[i], end)) {
            pos = static_cast<std::size_t>(end - line.data());
            continue;
        }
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
    out.p = Vector3{{v[0], v[1], v[2]}};
    return out;
}

std::vector<NumberedLine> read_point_lines(std::string_view text) {
    std::vector<NumberedLine> out;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        NumberedLine l{++number, read_point_line(text.substr(pos, eol - pos))};
        pos = eol + 1;
        const bool bad = l.line.kind == LineKind::Bad;
        // A blank last line is the end of the file, not a line of it.
        if (bad && pos >= text.size() && l.line.why == kEmptyLine) break;
        out.push_back(std::move(l));
        if (bad) break;
    }
    return out;
}

} // namespace kdx
