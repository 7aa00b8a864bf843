// The measurement file's lines: "x y z" or "illegal", each ending in CR LF.
// The writer (the library's) and the one reader (every program that reads
// such a file) side by side, so that they cannot drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kdxseam/numfmt.h"
#include "kordavex.h"

namespace kdx {

// The line written when no point could be computed.
constexpr char kIllegalLine[] = "illegal\r\n";

// "x y z" with six decimals each, then CR LF and a terminating zero.
constexpr std::size_t kPointLineSize = 3 * kFixed6Size + 2;
// Returns the length without the zero.
std::size_t format_point_line(const Vector3 &p, char *out);

enum class LineKind { Point, Illegal, Bad };

struct PointLine {
    LineKind kind = LineKind::Bad;
    Vector3 p{};
    std::string why; // for Bad: what is wrong, in plain words
};

// One line, without its LF.  Spaces, tabs and CRs around and between the
// numbers are ignored (so CR LF and LF files read alike).  A point is three
// finite decimal numbers of any precision with '.' as the decimal point,
// whatever the locale (no '+', no hex); "illegal" is a gap; anything else,
// an empty line too, is Bad.
PointLine read_point_line(std::string_view line);

// A whole file's lines, numbered from 1.
struct NumberedLine {
    int number = 0;
    PointLine line;
};
// Splits at LF; a final LF ends the last line rather than starting an empty
// one, and one blank last line is passed over.  Stops at the first Bad line,
// which is the last one returned.
std::vector<NumberedLine> read_point_lines(std::string_view text);

} // namespace kdx
