/*
 * Turns the definitions kept beside a measurement file into JSON text and back, and reads and
 * replaces that file. A load runs from the size-limited read into decode, which checks nesting,
 * syntax, format name and version before it takes the features, alignment, frame and model in that
 * order. The read_ helpers each wrap their JSON object in a Reader, which collects the values and
 * the message for a bad one. The two save functions look at the existing file before replacing it,
 * save only when it was given no model, so that features and model can be written separately.
 */
#include "sidecar.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "kdxseam/files.h"

namespace kdx::features::sidecar {
namespace {

using nlohmann::json;

// Deeper than any sidecar is written: refused before it is parsed.
constexpr int kMaxDepth = 16;

// These strings are part of the file format: read_alignment compares against the same three, so a
// change here must be made there too. The return after the switch serves a value outside the enum.
const char *method_name(AlignmentDef::Method m) {
    switch (m) {
    case AlignmentDef::Method::None: return "none";
    case AlignmentDef::Method::ThreeTwoOne: return "3-2-1";
    case AlignmentDef::Method::BestFit: return "best-fit";
    }
    return "none";
}

// Counts open brackets over the raw bytes, without recursion. Sixteen levels pass and the
// seventeenth opening bracket refuses. Brackets inside a string do not count, so a feature named
// "A[1" adds nothing. Whether brackets match is left to the parser.
bool too_deep(std::string_view s) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : s) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Reads fields of one object; the first wrong one is remembered.
struct Reader {
    // The Reader owns neither the object nor the message: both must outlive it.
    const json &o;
    std::string where;
    std::string &why;
    bool ok = true;

    // Returns false in every case, so a caller can fail and return in one statement.
    bool fail(const std::string &w) {
        if (ok) why = where + w;
        ok = false;
        return false;
    }
    // A null pointer means the key is absent. A JSON null comes back as a value, which text and
    // flag refuse and number treats as absent.
    const json *field(const char *key) const {
        const auto it = o.find(key);
        return it == o.end() ? nullptr : &*it;
    }
    // An absent optional key leaves out alone, so the field keeps the default it was constructed
    // with.
    void text(const char *key, std::string &out, bool required = false) {
        const json *v = field(key);
        if (!v && !required) return;
        if (!v || !v->is_string()) {
            fail(std::string("“") + key + "” is not text");
            return;
        }
        out = v->get<std::string>();
    }
    void number(const char *key, std::optional<double> &out) {
        const json *v = field(key);
        if (!v || v->is_null()) return;
        if (!v->is_number() || !std::isfinite(v->get<double>())) {
            fail(std::string("“") + key + "” is not a number");
            return;
        }
        out = v->get<double>();
    }
    // When the optional form has already failed on a wrong type, the second fail changes nothing
    // and “is not a number” stands; “is missing” is left for an absent or null value.
    void number(const char *key, double &out) {
        std::optional<double> v;
        number(key, v);
        if (!v) fail(std::string("“") + key + "” is missing");
        else out = *v;
    }
    void flag(const char *key, bool &out) {
        const json *v = field(key);
        if (!v) return;
        if (!v->is_boolean()) {
            fail(std::string("“") + key + "” is not true or false");
            return;
        }
        out = v->get<bool>();
    }
};

// index counts from 1, for the message. def may be half filled when this returns false, so the
// caller has to drop it.
bool read_feature(const json &o, std::size_t index, FeatureDef &def, std::string &why) {
    if (!o.is_object()) {
        why = "it is damaged: feature " + std::to_string(index) + " is no object";
        return false;
    }
    Reader r{o, "it is damaged: feature " + std::to_string(index) + ": ", why};
    std::string kind, construct, points;
    r.text("name", def.name, true);
    r.text("kind", kind, true);
    r.text("construct", construct);
    if (r.ok && def.name.empty()) r.fail("no name");
    if (r.ok) {
        if (const auto k = kind_from_name(kind)) def.kind = *k;
        else r.fail("“" + kind + "” is no kind of feature");
    }
    // The file says in one of two ways where a feature comes from: a construction with the two
    // names it is made “from”, or the measurement lines it is fitted to.
    if (r.ok && !construct.empty()) {
        const auto c = construct_from_name(construct);
        if (!c || *c == Construct::None) r.fail("“" + construct + "” is no construction");
        else def.construct = *c;
        const json *from = r.field("from");
        // The tests run left to right, so size and elements are looked at only on an array that is
        // there. The reads below rely on this.
        if (r.ok && !(from && from->is_array() && from->size() == 2 && (*from)[0].is_string() && (*from)[1].is_string()))
            r.fail("“from” is not two names");
        if (r.ok) {
            def.from_a = (*from)[0].get<std::string>();
            def.from_b = (*from)[1].get<std::string>();
        }
    } else if (r.ok) {
        r.text("points", points, true);
        std::string err;
        // Kind::Point is refused along with unreadable ranges: a point can only come from a
        // construction.
        if (r.ok && (def.kind == Kind::Point || !parse_ranges(points, def.points, err)))
            r.fail("the points “" + points + "” are no line numbers");
    }
    r.number("nominal", def.tol.nominal);
    r.number("minus", def.tol.minus);
    r.number("plus", def.tol.plus);
    if (r.ok && (bool(def.tol.minus) != bool(def.tol.plus))) r.fail("a tolerance needs both “minus” and “plus”");
    // minus and plus are distances from the nominal, neither negative and not both zero: 0 and
    // 0.05 pass, 0 and 0 do not. Testing plus alone is enough, since the check above made sure
    // that both are there or neither.
    if (r.ok && def.tol.plus && (*def.tol.minus < 0 || *def.tol.plus < 0 || *def.tol.minus + *def.tol.plus <= 0))
        r.fail("the tolerance has no width");
    return r.ok;
}

bool read_alignment(const json &al, AlignmentDef &a, std::string &why) {
    if (!al.is_object()) {
        why = "it is damaged: the alignment is no object";
        return false;
    }
    Reader r{al, "it is damaged: alignment: ", why};
    std::string method;
    r.text("method", method, true);
    if (!r.ok) return false;
    if (method == "none") {
        a.method = AlignmentDef::Method::None;
    } else if (method == "3-2-1") {
        // The checks go on after a failed field, which does no harm: the first message stays and
        // the final r.ok carries the failure.
        a.method = AlignmentDef::Method::ThreeTwoOne;
        r.text("primary", a.primary, true);
        r.text("secondary", a.secondary, true);
        r.text("secondary_to", a.secondary_to);
        r.text("origin", a.origin, true);
        r.flag("flip_z", a.flip_z);
        r.flag("flip_x", a.flip_x);
    } else if (method == "best-fit") {
        a.method = AlignmentDef::Method::BestFit;
        r.text("nominals_file", a.nominals_file);
        const json *ns = r.field("nominals");
        if (!ns || !ns->is_array()) return r.fail("no list of nominal points");
        for (std::size_t i = 0; i < ns->size(); ++i) {
            const json &no = (*ns)[i];
            if (!no.is_object()) return r.fail("nominal point " + std::to_string(i + 1) + " is no object");
            // A Reader of its own puts the point's number into the message. Its failure does not
            // reach r.ok, so the loop has to return on nr.ok itself.
            Reader nr{no, "it is damaged: nominal point " + std::to_string(i + 1) + ": ", why};
            NominalPoint n;
            double x = 0, y = 0, z = 0;
            nr.text("name", n.name, true);
            nr.number("x", x);
            nr.number("y", y);
            nr.number("z", z);
            if (!nr.ok) return false;
            n.p = Vec3(x, y, z);
            a.nominals.push_back(std::move(n));
        }
    } else {
        r.fail("“" + method + "” is no method");
    }
    return r.ok;
}

bool read_model(const json &mo, ModelRef &m, std::string &why) {
    if (!mo.is_object()) {
        why = "it is damaged: the model is no object";
        return false;
    }
    Reader r{mo, "it is damaged: model: ", why};
    r.text("path", m.path, true);
    r.text("sha256", m.sha256, true);
    r.text("method", m.method);
    if (r.ok && m.path.empty()) return r.fail("no path");
    // Copies exactly n finite numbers. The length must match because out points into a fixed array
    // of the ModelRef, 9 values for the rotation and 3 for the translation.
    const auto numbers = [&r](const char *key, double *out, std::size_t n) {
        const json *v = r.field(key);
        if (!r.ok) return;
        if (!v || !v->is_array() || v->size() != n) {
            r.fail(std::string("“") + key + "” is not " + std::to_string(n) + " numbers");
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!(*v)[i].is_number() || !std::isfinite((*v)[i].get<double>())) {
                r.fail(std::string("“") + key + "” is not " + std::to_string(n) + " numbers");
                return;
            }
            out[i] = (*v)[i].get<double>();
        }
    };
    numbers("rotation", m.rotation.data(), 9);
    numbers("translation", m.translation.data(), 3);
    if (r.ok) {
        Eigen::Matrix3d R;
        // The nine values are stored row by row: index 5 goes to row 5 / 3 = 1, column 5 % 3 = 2.
        for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = m.rotation[std::size_t(i)];
        // A rotation times its transpose is the identity, here to within 1e-6 for the norm of the
        // difference. The determinant then rules out mirrors: diag(1, 1, -1) passes the first test
        // but has determinant -1.
        if ((R * R.transpose() - Eigen::Matrix3d::Identity()).norm() > 1e-6 || R.determinant() < 0)
            return r.fail("“rotation” is no rotation");
    }
    std::optional<double> tol, tip;
    r.number("tolerance", tol);
    r.number("tip_radius", tip);
    if (r.ok && ((tol && *tol < 0) || (tip && *tip < 0))) return r.fail("a negative tolerance or tip radius");
    // Both values may be missing from the file, which reads as 0.
    m.tolerance = tol.value_or(0);
    m.tip_radius = tip.value_or(0);
    return r.ok;
}

} // namespace

std::string encode(const Data &d) {
    // This json type keeps its keys sorted, so the order of the assignments below does not show in
    // the file.
    json root = json::object();
    root["format"] = kFormat;
    root["version"] = kVersion;
    json fs = json::array();
    for (const FeatureDef &f : d.features) {
        json o = json::object();
        o["name"] = f.name;
        o["kind"] = kind_name(f.kind);
        if (f.construct != Construct::None) {
            o["construct"] = construct_name(f.construct);
            o["from"] = json::array({f.from_a, f.from_b});
        } else {
            o["points"] = format_ranges(f.points);
        }
        if (f.tol.nominal) o["nominal"] = *f.tol.nominal;
        // read_feature refuses one of the two without the other, so a half-set tolerance is left
        // out to keep the file readable.
        if (f.tol.minus && f.tol.plus) {
            o["minus"] = *f.tol.minus;
            o["plus"] = *f.tol.plus;
        }
        fs.push_back(std::move(o));
    }
    root["features"] = std::move(fs);
    const AlignmentDef &a = d.alignment;
    json al = json::object();
    al["method"] = method_name(a.method);
    if (a.method == AlignmentDef::Method::ThreeTwoOne) {
        al["primary"] = a.primary;
        al["secondary"] = a.secondary;
        if (!a.secondary_to.empty()) al["secondary_to"] = a.secondary_to;
        al["origin"] = a.origin;
        al["flip_z"] = a.flip_z;
        al["flip_x"] = a.flip_x;
    } else if (a.method == AlignmentDef::Method::BestFit) {
        al["nominals_file"] = a.nominals_file;
        json ns = json::array();
        for (const NominalPoint &n : a.nominals)
            ns.push_back({{"name", n.name}, {"x", n.p.x()}, {"y", n.p.y()}, {"z", n.p.z()}});
        al["nominals"] = std::move(ns);
    }
    root["alignment"] = std::move(al);
    root["frame"] = d.part_frame ? "part" : "measuring";
    if (d.model) {
        const ModelRef &m = *d.model;
        // Each inner pair starts with a string, which makes the library build an object here and
        // not an array of arrays.
        root["model"] = {{"path", m.path},
                         {"sha256", m.sha256},
                         {"method", m.method},
                         {"rotation", m.rotation},
                         {"translation", m.translation},
                         {"tolerance", m.tolerance},
                         {"tip_radius", m.tip_radius}};
    }
    // Names are the user's: bytes that are no UTF-8 are written replaced, not refused.
    return root.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
}

bool decode(std::string_view bytes, Data &out, std::string &why) {
    if (too_deep(bytes)) {
        why = "it is damaged: nested deeper than a features file is";
        return false;
    }
    json root;
    try {
        root = json::parse(bytes);
    } catch (const json::exception &e) {
        // A syntax error, or a number beyond what a double holds.
        why = "it is damaged: " + std::string(e.what());
        return false;
    }
    if (!root.is_object()) {
        why = "it is damaged: no JSON object";
        return false;
    }
    // Checked before the version, so that some other JSON file is told apart from a damaged or
    // later sidecar.
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || format->get<std::string>() != kFormat) {
        why = "it is no kordavex-view features file";
        return false;
    }
    const auto ver = root.find("version");
    // A missing version, or one that is no number, becomes -1 and fails the next test. It stays a
    // double because converting something like 1e300 to int is undefined.
    const double v = ver != root.end() && ver->is_number() ? ver->get<double>() : -1;
    // Refuses 0 and 1.5 as no version at all; 2 passes here and is then reported as a later one.
    if (!(v >= 1) || v != std::floor(v)) {
        why = "it is damaged: no format version";
        return false;
    }
    if (v > kVersion) {
        char format[64]; // any whole number a double holds, 1e300 too
        std::snprintf(format, sizeof format, "%.0f", v);
        why = std::string("a later version of kordavex-view wrote it (format ") + format + "; this one reads up to " +
              std::to_string(kVersion) + ")";
        return false;
    }
    // Filled aside and moved to out only at the end, so a refusal part way leaves the caller's
    // data as it was.
    Data d;
    const auto fs = root.find("features");
    if (fs == root.end() || !fs->is_array()) {
        why = "it is damaged: no list of features";
        return false;
    }
    for (std::size_t i = 0; i < fs->size(); ++i) {
        FeatureDef def;
        if (!read_feature((*fs)[i], i + 1, def, why)) return false;
        // Constructions refer to features by name, so a name must stand for one feature. The
        // comparison is exact: “A” and “a” are two names.
        for (const FeatureDef &g : d.features)
            if (g.name == def.name) {
                why = "it is damaged: two features are named “" + def.name + "”";
                return false;
            }
        d.features.push_back(std::move(def));
    }
    // Alignment, frame and model may each be absent, which leaves the defaults of Data. A key that
    // is present must be right: a null alignment is refused.
    if (const auto al = root.find("alignment"); al != root.end() && !read_alignment(*al, d.alignment, why)) return false;
    if (const auto fr = root.find("frame"); fr != root.end()) {
        if (!fr->is_string() || (*fr != "part" && *fr != "measuring")) {
            why = "it is damaged: “frame” is neither part nor measuring";
            return false;
        }
        d.part_frame = *fr == "part";
    }
    if (const auto mo = root.find("model"); mo != root.end()) {
        ModelRef m;
        if (!read_model(*mo, m, why)) return false;
        d.model = std::move(m);
    }
    out = std::move(d);
    return true;
}

// The suffix is appended and the file's own extension stays: part.txt gives part.txt.kdxf.json.
std::string path_for(const std::string &measurement_file) { return measurement_file + kSuffix; }

Load load(const std::string &path, Data &out, std::string &why) {
    struct stat st {};
    // Only ENOENT counts as absent. lstat does not follow a symbolic link, so a link to nowhere
    // goes on to the read, as does a path that lstat fails on for another reason.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Load::Absent;
    std::string bytes, err;
    if (!kdx::read_regular_file(path, kMaxBytes, bytes, err)) {
        why = err;
        return Load::Refused;
    }
    if (!decode(bytes, out, why)) {
        // decode sees only bytes, so the path is put in front of its message here.
        why = path + ": " + why;
        return Load::Refused;
    }
    return Load::Read;
}

bool save(const std::string &path, const Data &d, bool keep_backup, std::string &why) {
    if (d.model) return kdx::replace_file(path, encode(d), keep_backup, why);
    Data kept = d;
    Data old;
    std::string ignored;
    // Only a file that reads whole can hand over its model. When it is absent or refused, d is
    // written without one and the reason is dropped.
    if (load(path, old, ignored) == Load::Read) kept.model = std::move(old.model);
    return kdx::replace_file(path, encode(kept), keep_backup, why);
}

bool save_model(const std::string &path, const std::optional<ModelRef> &m, std::string &why) {
    Data d;
    // An absent file is no obstacle: d stays empty and the new sidecar holds the model with no
    // features.
    if (load(path, d, why) == Load::Refused) return false;
    d.model = m;
    // Written directly and not through save, which would put the old model back when m is empty
    // and the model is meant to go.
    return kdx::replace_file(path, encode(d), false, why);
}

} // namespace kdx::features::sidecar
