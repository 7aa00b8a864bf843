// STL (binary and ASCII) and PLY (ASCII and binary, either byte order).
// Strict and bounded: every count is checked against the bytes that are
// there before anything is allocated for it, and anything the format does
// not allow is refused with where it was found.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "model_impl.h"

namespace kdx::inspect::detail {

namespace {

// Whitespace-separated words with their line numbers.
class Words {
public:
    // Keeps a view of the text, not a copy, so the text must outlive both the reader and the words
    // it hands out. Lines count from 1 at `from`, wherever that lies in the file.
    explicit Words(std::string_view s, std::size_t from = 0) : s_(s), i_(from) {}
    bool next(std::string_view &w) {
        // Line breaks are counted as they are skipped ahead of a word, so after a successful call
        // line() is the line that word stands on. skip_line() stops in front of the break for the
        // same reason: the next call still counts it.
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) {
            if (s_[i_] == '\n') ++line_;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        const std::size_t b = i_;
        while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        w = s_.substr(b, i_ - b);
        return true;
    }
    // The rest of the current line (an STL solid's name).
    void skip_line() {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }
    std::size_t line() const { return line_; }
    std::size_t remaining() const { return s_.size() - i_; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
};

// The whole word must be one number: "1.5x" fails because the parse stops early, "1e999" because
// it is out of range. "nan" and "inf" do parse and are turned away by isfinite. from_chars ignores
// the locale, so the decimal sign is a point on every machine.
bool number(std::string_view w, double &v) {
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    return r.ec == std::errc() && r.ptr == w.data() + w.size() && std::isfinite(v);
}

std::string at_line(const std::string &name, std::size_t line) { return name + ": line " + std::to_string(line) + ": "; }

// Corners are not shared: each call appends three new vertices, so the second triangle of an empty
// model gets the indices 3, 4 and 5.
void add_triangle(Model::Impl &out, const Vec3 &a, const Vec3 &b, const Vec3 &c) {
    const auto base = static_cast<std::uint32_t>(out.tri.vertices.size());
    out.tri.vertices.push_back(a);
    out.tri.vertices.push_back(b);
    out.tri.vertices.push_back(c);
    out.tri.triangles.push_back({base, base + 1, base + 2});
}

// Walks the fixed grammar word by word. Within a facet `e` keeps the first error, and each later
// step runs only while it is empty, so the message points to where the text first went wrong.
std::string read_ascii_stl(const std::string &name, const std::string &bytes, Model::Impl &out) {
    Words w(bytes);
    std::string_view t;
    if (!w.next(t) || t != "solid") return name + ": not an STL file (neither 'solid' nor a binary triangle count)";
    // The solid's name may hold several words, even "facet", so the rest of the line is passed
    // over instead of being parsed.
    w.skip_line();
    // Reads into the shared `t`, and returns an empty text when the word matches. What was found
    // is quoted up to 40 characters, since a word in a file that is not really text can be very
    // long.
    auto expect = [&](std::string_view word) -> std::string {
        if (!w.next(t)) return at_line(name, w.line()) + "the file ends inside a facet (truncated?)";
        if (t != word) return at_line(name, w.line()) + "'" + std::string(word) + "' expected, found '" + std::string(t.substr(0, 40)) + "'";
        return {};
    };
    for (;;) {
        if (!w.next(t)) return at_line(name, w.line()) + "the file ends without 'endsolid' (truncated?)";
        if (t == "endsolid") break;
        if (t != "facet") return at_line(name, w.line()) + "'facet' or 'endsolid' expected, found '" + std::string(t.substr(0, 40)) + "'";
        std::string e = expect("normal");
        // The normal must be three numbers but is not kept: only the corners go into the model.
        double v[3];
        for (int k = 0; k < 3 && e.empty(); ++k)
            if (!w.next(t) || !number(t, v[k])) e = at_line(name, w.line()) + "a facet's normal is not three numbers";
        if (e.empty()) e = expect("outer");
        if (e.empty()) e = expect("loop");
        Vec3 p[3];
        for (int j = 0; j < 3 && e.empty(); ++j) {
            e = expect("vertex");
            for (int k = 0; k < 3 && e.empty(); ++k)
                if (!w.next(t) || !number(t, p[j][k])) e = at_line(name, w.line()) + "a vertex is not three finite numbers";
        }
        if (e.empty()) e = expect("endloop");
        if (e.empty()) e = expect("endfacet");
        if (!e.empty()) return e;
        // Reached only after 'endfacet', so a facet cut short adds nothing.
        add_triangle(out, p[0], p[1], p[2]);
    }
    return {};
}

// Copied out with memcpy because the records are 50 bytes long and their floats need not be
// aligned; a cast pointer would be undefined behaviour. The bytes are swapped as an integer before
// they are taken as a float.
float le_float(const char *p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// PLY's scalar types.
enum class Scalar { None, I8, U8, I16, U16, I32, U32, F32, F64 };
// Both naming styles in use for PLY types are taken. None marks an unknown name, which makes the
// header parser refuse the property.
Scalar scalar_of(std::string_view t) {
    if (t == "char" || t == "int8") return Scalar::I8;
    if (t == "uchar" || t == "uint8") return Scalar::U8;
    if (t == "short" || t == "int16") return Scalar::I16;
    if (t == "ushort" || t == "uint16") return Scalar::U16;
    if (t == "int" || t == "int32") return Scalar::I32;
    if (t == "uint" || t == "uint32") return Scalar::U32;
    if (t == "float" || t == "float32") return Scalar::F32;
    if (t == "double" || t == "float64") return Scalar::F64;
    return Scalar::None;
}
std::size_t size_of(Scalar s) {
    switch (s) {
    case Scalar::I8: case Scalar::U8: return 1;
    case Scalar::I16: case Scalar::U16: return 2;
    case Scalar::I32: case Scalar::U32: case Scalar::F32: return 4;
    case Scalar::F64: return 8;
    case Scalar::None: break;
    }
    return 0;
}

// For a list, `type` is that of the entries and `count_type` that of the length in front of them;
// for a single value `count_type` stays None.
struct Property {
    std::string name;
    Scalar type = Scalar::None;
    bool list = false;
    Scalar count_type = Scalar::None;
};
// The properties keep the order of the header, which is the order in which the body stores them
// for each instance.
struct Element {
    std::string name;
    std::size_t count = 0;
    std::vector<Property> props;
};

// Reads binary scalars one after another from a view of the file; like Words it does not own the
// bytes.
class BinaryIn {
public:
    BinaryIn(std::string_view s, std::size_t at, bool big) : s_(s), i_(at), big_(big) {}
    bool read(Scalar t, double &v) {
        const std::size_t n = size_of(t);
        // Checked before the copy, so a short file gives false and the position stays put. The
        // position therefore never passes the end, and the subtraction cannot wrap as long as the
        // start lies within the data.
        if (s_.size() - i_ < n) return false;
        unsigned char b[8];
        std::memcpy(b, s_.data() + i_, n);
        i_ += n;
        // Swaps only when the file's byte order differs from the machine's: the big-endian bytes
        // 00 00 00 03 become 03 00 00 00 on a little-endian machine and read as 3.
        if (big_ != (std::endian::native == std::endian::big))
            for (std::size_t k = 0; k < n / 2; ++k) std::swap(b[k], b[n - 1 - k]);
        // Every type here fits a double exactly, 32-bit integers included, so indices and list
        // lengths lose nothing on the way.
        switch (t) {
        case Scalar::I8: { std::int8_t x; std::memcpy(&x, b, 1); v = x; break; }
        case Scalar::U8: { std::uint8_t x; std::memcpy(&x, b, 1); v = x; break; }
        case Scalar::I16: { std::int16_t x; std::memcpy(&x, b, 2); v = x; break; }
        case Scalar::U16: { std::uint16_t x; std::memcpy(&x, b, 2); v = x; break; }
        case Scalar::I32: { std::int32_t x; std::memcpy(&x, b, 4); v = x; break; }
        case Scalar::U32: { std::uint32_t x; std::memcpy(&x, b, 4); v = x; break; }
        case Scalar::F32: { float x; std::memcpy(&x, b, 4); v = x; break; }
        case Scalar::F64: { double x; std::memcpy(&x, b, 8); v = x; break; }
        case Scalar::None: return false;
        }
        return true;
    }
    std::size_t remaining() const { return s_.size() - i_; }

private:
    std::string_view s_;
    std::size_t i_;
    bool big_;
};

} // namespace

// Binary is tried first and recognised by its size, not by its first word, because a binary file's
// free 80-byte header may itself begin with "solid". Only when the size does not match is the text
// form considered.
std::string read_stl(const std::string &name, const std::string &bytes, Model::Impl &out) {
    out.format = Format::Stl;
    if (bytes.size() >= 84) {
        std::uint32_t n;
        std::memcpy(&n, bytes.data() + 80, 4);
        if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap32(n);
        // 80 header bytes, 4 for the count and 50 per triangle: 12 triangles make 684 bytes. In 64
        // bits even the largest count cannot wrap, and nothing is reserved until the count agrees
        // with the size.
        if (84 + 50 * static_cast<std::uint64_t>(n) == bytes.size()) {
            out.tri.vertices.reserve(3 * std::size_t{n});
            out.tri.triangles.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                // Each record is a normal of 12 bytes, three corners of 12 and 2 more bytes. The
                // 12 added here skips the normal; the last 2 bytes are not read.
                const char *f = bytes.data() + 84 + 50 * std::size_t{i} + 12;
                Vec3 p[3];
                for (int j = 0; j < 3; ++j)
                    for (int k = 0; k < 3; ++k) p[j][k] = le_float(f + 12 * j + 4 * k);
                if (!p[0].allFinite() || !p[1].allFinite() || !p[2].allFinite())
                    return name + ": triangle " + std::to_string(i + 1) + " has a coordinate that is not a number";
                add_triangle(out, p[0], p[1], p[2]);
            }
            return {};
        }
        // Here the size does not fit a binary file. Without a leading "solid" the text parser
        // could say little of use, so the message gives the expected and the actual size instead.
        std::size_t i = 0;
        while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
        if (bytes.compare(i, 5, "solid") != 0)
            return name + ": not a model: as a binary STL its header counts " + std::to_string(n) + " triangles (" +
                   std::to_string(84 + 50 * static_cast<std::uint64_t>(n)) + " bytes), but the file has " +
                   std::to_string(bytes.size()) + " bytes (truncated or not an STL)";
    }
    // Files under 84 bytes come straight here, being too short for a binary header and count.
    return read_ascii_stl(name, bytes, out);
}

// Parses the header into elements, checks their counts against the file's size, then reads the
// body in the header's order. Vertices and triangles gather in local vectors and move to `out` at
// the end, so a failure part way leaves out.tri as it was.
std::string read_ply(const std::string &name, const std::string &bytes, Model::Impl &out) {
    out.format = Format::Ply;
    // The search for 'end_header' covers the whole file, but one found beyond 64 KiB is refused.
    const std::size_t end = bytes.find("end_header", 0);
    if (bytes.compare(0, 3, "ply") != 0 || end == std::string::npos || end > (64u << 10))
        return name + ": not a PLY file (no 'ply' ... 'end_header' header)";
    // Looking for the break from 'end_header' on lets a carriage return stand before it; the body
    // starts right after the break.
    std::size_t body = bytes.find('\n', end);
    if (body == std::string::npos) return name + ": the PLY header does not end with a line break";
    ++body;
    // The header, line by line.
    std::string_view header(bytes.data(), end);
    std::vector<Element> elements;
    int format = -1; // 0 ascii, 1 little endian, 2 big endian
    std::size_t line = 0, pos = 0;
    while (pos < header.size()) {
        std::size_t nl = header.find('\n', pos);
        if (nl == std::string_view::npos) nl = header.size();
        std::string_view l = header.substr(pos, nl - pos);
        pos = nl + 1;
        ++line;
        // Skipped after the count went up, so the line numbers in messages match the file's.
        if (line == 1) continue; // "ply"
        Words w(l);
        std::string_view k;
        if (!w.next(k) || k == "comment" || k == "obj_info") continue;
        std::vector<std::string_view> a;
        for (std::string_view x; w.next(x);) a.push_back(x);
        // Built afresh for each line, so that its message carries the current line number.
        auto bad = [&](const std::string &what) { return at_line(name, line) + what; };
        if (k == "format") {
            if (a.size() != 2 || a[1] != "1.0") return bad("unknown PLY format line");
            if (a[0] == "ascii") format = 0;
            else if (a[0] == "binary_little_endian") format = 1;
            else if (a[0] == "binary_big_endian") format = 2;
            else return bad("unknown PLY format '" + std::string(a[0]) + "'");
        } else if (k == "element") {
            std::uint64_t c = 0;
            if (a.size() != 2 || std::from_chars(a[1].data(), a[1].data() + a[1].size(), c).ec != std::errc())
                return bad("an element's count is not a number");
            // Keeps an absurd count out of the products further down. The tighter test against the
            // properties has to wait until the whole header is known.
            if (c > bytes.size())
                return bad("the header counts " + std::to_string(c) + " " + std::string(a[0]) + ", more than the file's " +
                           std::to_string(bytes.size()) + " bytes can hold (truncated?)");
            elements.push_back({std::string(a[0]), static_cast<std::size_t>(c), {}});
        } else if (k == "property") {
            // A property belongs to the element line before it, so there must be one.
            if (elements.empty()) return bad("a property before any element");
            Property p;
            // The type is assigned inside the test, and None sends control on to the list form.
            // "list uchar int vertex_indices" has four words: count type U8, entry type I32.
            if (a.size() == 2 && (p.type = scalar_of(a[0])) != Scalar::None) {
                p.name = a[1];
            } else if (a.size() == 4 && a[0] == "list" && (p.count_type = scalar_of(a[1])) != Scalar::None &&
                       (p.type = scalar_of(a[2])) != Scalar::None) {
                p.list = true;
                p.name = a[3];
            } else {
                return bad("a property this reader does not know");
            }
            elements.back().props.push_back(p);
        } else {
            return bad("unknown header line '" + std::string(k) + "'");
        }
    }
    if (format < 0) return name + ": the PLY header has no format line";
    // Pointers into `elements`, valid because the vector no longer grows. The body loop compares
    // addresses with them, so if a name occurs twice only the last such element supplies data.
    const Element *vert = nullptr, *face = nullptr;
    for (const Element &e : elements) {
        if (e.name == "vertex") vert = &e;
        if (e.name == "face") face = &e;
    }
    if (!vert || !face) return name + ": the PLY file has no " + std::string(vert ? "faces" : "vertices") + ": not a surface model";
    // Positions within the element's properties; -1 means not found. Other properties, such as
    // colours, may stand between them in any order.
    int ix = -1, iy = -1, iz = -1, ilist = -1;
    for (std::size_t i = 0; i < vert->props.size(); ++i) {
        const auto &p = vert->props[i];
        if (p.name == "x" && !p.list) ix = static_cast<int>(i);
        if (p.name == "y" && !p.list) iy = static_cast<int>(i);
        if (p.name == "z" && !p.list) iz = static_cast<int>(i);
    }
    for (std::size_t i = 0; i < face->props.size(); ++i)
        if (face->props[i].list && (face->props[i].name == "vertex_indices" || face->props[i].name == "vertex_index"))
            ilist = static_cast<int>(i);
    if (ix < 0 || iy < 0 || iz < 0) return name + ": the PLY vertices have no x, y and z";
    if (ilist < 0) return name + ": the PLY faces have no vertex_indices list";

    // Every instance takes at least one byte (binary) or two characters
    // (ASCII) per property: a count the bytes cannot hold is refused before
    // anything is reserved for it.
    const std::size_t left = bytes.size() - body;
    std::uint64_t least = 0;
    // 8 vertices of 3 properties and 12 faces of 1 need at least 48 + 24 = 72 bytes in ASCII, and
    // 36 in binary.
    for (const Element &e : elements) least += static_cast<std::uint64_t>(e.count) * e.props.size() * (format == 0 ? 2 : 1);
    if (least > left)
        return name + ": the PLY header counts more vertices and faces than the file's " + std::to_string(bytes.size()) +
               " bytes can hold (truncated?)";

    std::vector<Vec3> vertices;
    vertices.reserve(vert->count);
    std::vector<std::array<std::uint32_t, 3>> triangles;
    triangles.reserve(face->count);
    // Both readers start at the body, but only the one that suits the format is advanced.
    Words words(bytes, body);
    BinaryIn bin(bytes, body, format == 2);
    std::vector<double> values;
    // Bounds the memory that a single list's length can ask for.
    constexpr std::size_t kMaxPolygon = 1024;
    // Elements the model has no use for are read as well, since the data behind them can only be
    // reached by going through them.
    for (const Element &e : elements) {
        for (std::size_t n = 0; n < e.count; ++n) {
            auto truncated = [&] {
                return name + ": the file ends in " + e.name + " " + std::to_string(n + 1) + " of " + std::to_string(e.count) + " (truncated?)";
            };
            Vec3 p = Vec3::Zero();
            for (std::size_t pi = 0; pi < e.props.size(); ++pi) {
                const Property &pr = e.props[pi];
                auto get = [&](Scalar t, double &v) {
                    if (format != 0) return bin.read(t, v);
                    std::string_view w;
                    return words.next(w) && number(w, v);
                };
                if (!pr.list) {
                    // Every value is read to move on, but only a vertex's x, y and z are kept.
                    double v;
                    if (!get(pr.type, v)) return truncated();
                    if (&e == vert && static_cast<int>(pi) == ix) p.x() = v;
                    if (&e == vert && static_cast<int>(pi) == iy) p.y() = v;
                    if (&e == vert && static_cast<int>(pi) == iz) p.z() = v;
                    continue;
                }
                double c;
                if (!get(pr.count_type, c)) return truncated();
                // The length comes back as a double, so a float count type could give 2.5 or NaN;
                // both fail the comparison with floor. This has to precede the cast and the
                // resize.
                if (c < 0 || c > kMaxPolygon || c != std::floor(c))
                    return name + ": " + e.name + " " + std::to_string(n + 1) + " has a list of " + std::to_string(c) + " entries";
                values.resize(static_cast<std::size_t>(c));
                for (double &v : values)
                    if (!get(pr.type, v)) return truncated();
                // Other lists, and lists in other elements, have been read past by now and are
                // dropped.
                if (&e != face || static_cast<int>(pi) != ilist) continue;
                // A list of n corners gives n - 2 triangles, all sharing the first corner: 4 7 6 5
                // becomes (4, 7, 6) and (4, 6, 5).
                if (values.size() < 3) return name + ": face " + std::to_string(n + 1) + " has fewer than 3 vertices";
                // Compared with the header's vertex count, not with the vertices read so far, so
                // it also holds when the faces come first in the file. With 8 vertices, 0 to 7
                // pass.
                for (double v : values)
                    if (v < 0 || v >= static_cast<double>(vert->count) || v != std::floor(v))
                        return name + ": face " + std::to_string(n + 1) + " names vertex " + std::to_string(v) +
                               ", not one of the " + std::to_string(vert->count);
                // A polygon as a fan of triangles.
                for (std::size_t k = 1; k + 1 < values.size(); ++k)
                    triangles.push_back({static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[k]),
                                         static_cast<std::uint32_t>(values[k + 1])});
            }
            if (&e == vert) {
                // Matters for binary files, whose floats can hold NaN or infinity; in ASCII
                // number() has already refused them.
                if (!p.allFinite()) return name + ": vertex " + std::to_string(n + 1) + " has a coordinate that is not a number";
                vertices.push_back(p);
            }
        }
        if (&e == vert && vertices.size() > std::numeric_limits<std::uint32_t>::max())
            return name + ": too many vertices";
    }
    if (format == 0) {
        std::string_view w;
        // A file cut inside its last number would still parse, to another number.
        if (bytes.back() != '\n') return name + ": the file ends inside a line (truncated?)";
        if (words.next(w)) return name + ": data after the last element ('" + std::string(w.substr(0, 40)) + "')";
    } else if (bin.remaining() != 0) {
        // The counts and the data must agree to the byte: anything left over suggests that the
        // header was misread or does not describe this body.
        return name + ": " + std::to_string(bin.remaining()) + " bytes after the last element (not what the header says)";
    }
    // Every check has passed by now, and the vectors are handed over without copying.
    out.tri.vertices = std::move(vertices);
    out.tri.triangles = std::move(triangles);
    return {};
}

} // namespace kdx::inspect::detail
