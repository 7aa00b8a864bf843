/*
 * Keeps a list of features, defined by point numbers or by two other features, and works out their
 * results, the part alignment built on them and their verdicts. The path of a fit is fit_input,
 * the fit, then settle; a feature with too many points is parked by await_fit and its result comes
 * back through apply_fit. Constructions and alignments refer to features by name, so the partial
 * refits pass through follow, which recomputes what depends on a changed feature and then aligns
 * again. The functions before the class's methods mostly turn typed text into ranges, tolerances
 * and nominal points, and back.
 */
#include "featureset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kdx::features {

using points::Entry;
using points::PointSet;
using points::Quality;
namespace {

constexpr double kPi = 3.14159265358979323846;

// Which kinds can serve as a point, a line or a plane. A circle counts as a point by its centre
// and as a plane by its own plane, so one pair of features can have several relations.
bool point_like(fx::Kind k) { return k == fx::Kind::Point || k == fx::Kind::Circle || k == fx::Kind::Sphere; }
bool line_like(fx::Kind k) { return k == fx::Kind::Line || k == fx::Kind::Cylinder || k == fx::Kind::Cone; }
bool plane_like(fx::Kind k) { return k == fx::Kind::Plane || k == fx::Kind::Circle; }

// Quotes go as well as blanks, so a quoted field of a table comes out bare; the carriage return
// goes because lines are split at the newline alone.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\"");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\"");
    return s.substr(b, e - b + 1);
}

// The whole text must be one finite number: "1.5mm" is refused, though v may already have been
// overwritten by then. The leading plus is skipped by hand because from_chars does not accept one.
bool to_double(const std::string &t, double &v) {
    const std::string s = trim(t);
    if (s.empty()) return false;
    const char *b = s.data(), *e = s.data() + s.size();
    if (*b == '+') ++b;
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

// Entries of `set` whose number is in [first, last]: the file's lines are
// kept in ascending order.
std::pair<std::size_t, std::size_t> entries_between(const PointSet &set, long first, long last) {
    const auto &es = set.entries();
    const auto lo = std::lower_bound(es.begin(), es.end(), first, [](const Entry &e, long n) { return e.number < n; });
    const auto hi = std::upper_bound(lo, es.end(), last, [](long n, const Entry &e) { return n < e.number; });
    // Indices, the second one past the end: with the numbers 1, 2, 4, 5 in the file, 2..4 gives 1
    // and 3. Two equal indices mean that no line is in the range.
    return {std::size_t(lo - es.begin()), std::size_t(hi - es.begin())};
}


} // namespace

// Appends to out, and only after the whole text has been read, so a bad item leaves out untouched.
// "1-8, 12" gives {1,8} and {12,12}; order and overlaps stay as typed.
bool parse_ranges(const std::string &s, std::vector<NumberRange> &out, std::string &why) {
    std::vector<NumberRange> r;
    std::string t;
    for (const char c : s)
        if (c != ' ' && c != '\t') t += c;
    if (t.empty()) {
        why = "empty";
        return false;
    }
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = t.find(',', pos);
        // A comma at the end leaves an empty last item, which number refuses, so "1-3," is an
        // error.
        const std::string item = t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        auto number = [](const std::string &x, long &v) {
            if (x.empty() || x.size() > 12 || x.find_first_not_of("0123456789") != std::string::npos) return false;
            v = std::stol(x);
            return v >= 1;
        };
        // The split is at the first dash. A second one, as in "1-2-3", falls into the second
        // number and is refused there, since number takes digits only.
        const std::size_t dash = item.find('-');
        NumberRange one;
        if (dash == std::string::npos) {
            if (!number(item, one.first)) {
                why = "'" + item + "' is not a line number (they count from 1)";
                return false;
            }
            one.last = one.first;
        } else if (!number(item.substr(0, dash), one.first) || !number(item.substr(dash + 1), one.last)) {
            why = "'" + item + "' is not a range of line numbers like 1-8";
            return false;
        } else if (one.last < one.first) {
            why = "'" + item + "' runs backwards";
            return false;
        }
        r.push_back(one);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    out.insert(out.end(), r.begin(), r.end());
    return true;
}

// Writes the form that parse_ranges reads: {1,8} and {12,12} become "1-8,12".
std::string format_ranges(const std::vector<NumberRange> &rs) {
    std::string s;
    for (const NumberRange &r : rs) {
        if (!s.empty()) s += ',';
        s += std::to_string(r.first);
        if (r.last != r.first) s += '-' + std::to_string(r.last);
    }
    return s;
}

// Sorting and dropping duplicates come first because the loop only joins a number to the range
// that ends just before it: 3, 1, 2, 2, 7 gives 1-3 and 7, while a repeated 2 would start a new
// range.
std::vector<NumberRange> ranges_of(std::vector<long> n) {
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
    std::vector<NumberRange> out;
    for (const long v : n) {
        if (!out.empty() && out.back().last + 1 == v) out.back().last = v;
        else out.push_back({v, v});
    }
    return out;
}

const char *construct_name(Construct c) {
    switch (c) {
    case Construct::None: return "";
    case Construct::LinePlane: return "line-plane";
    case Construct::PlanePlane: return "plane-plane";
    case Construct::Midpoint: return "midpoint";
    }
    return "";
}

// Compares with construct_name, so the spellings stand in one place; a new Construct must also be
// added to this list to be read back. An unknown name gives nullopt, which is not the same as
// Construct::None.
std::optional<Construct> construct_from_name(const std::string &s) {
    for (Construct c : {Construct::None, Construct::LinePlane, Construct::PlanePlane, Construct::Midpoint})
        if (s == construct_name(c)) return c;
    return std::nullopt;
}

// minus and plus are both magnitudes, not signed limits: "+0.1/-0.05" gives plus 0.1 and minus
// 0.05, and "±0.05" gives 0.05 for both. They are left alone when the text is refused.
bool parse_tolerance(const std::string &text, double &minus, double &plus, std::string &why) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "±" in UTF-8
        if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0xB1) {
            // The two bytes become one character, so that the steps below can test a single one.
            s += '~';
            ++i;
        } else if (text[i] != ' ' && text[i] != '\t') {
            s += text[i];
        }
    }
    // Set ahead of the checks so that they can simply return false; after a success the text means
    // nothing.
    why = "'" + text + "' is not a tolerance: give 0.05, ±0.05 or +0.1/-0.05 (mm or degrees)";
    double v = 0;
    // Has to come before the search for a slash, or the slash inside "+/-" would be taken for the
    // one between two limits.
    if (s.rfind("+/-", 0) == 0) s = "~" + s.substr(3);
    if (!s.empty() && s[0] == '~') s = s.substr(1);
    const std::size_t slash = s.find('/');
    if (slash == std::string::npos) {
        if (!to_double(s, v) || v <= 0 || s[0] == '-') return false;
        minus = plus = v;
        return true;
    }
    const std::string a = s.substr(0, slash), b = s.substr(slash + 1);
    double pa = 0, pb = 0;
    // Both signs are required, in this order, so "-0.05/+0.1" is refused. The minus is cut off
    // before the conversion to leave a magnitude. A doubled sign such as "+-0.1" is read by
    // to_double as -0.1 and falls to the sign test below.
    if (a.empty() || b.empty() || a[0] != '+' || b[0] != '-' || !to_double(a, pa) || !to_double(b.substr(1), pb))
        return false;
    // +0.1/-0.05; a limit may sit on the nominal, but the zone has a width.
    if (pa < 0 || pb < 0 || pa + pb <= 0) return false;
    plus = pa;
    minus = pb;
    return true;
}

// Both limits must be set, even for a form zone, which then takes its width from plus alone.
std::optional<fx::Tolerance> tolerance_of(const ToleranceSpec &t) {
    if (!t.minus || !t.plus) return std::nullopt;
    return t.nominal ? fx::Tolerance::limits(*t.nominal, *t.minus, *t.plus) : fx::Tolerance::form_zone(*t.plus);
}

std::string format_tolerance(const ToleranceSpec &t) {
    if (!t.plus || !t.minus) return {};
    // Plain decimals, as typed: no exponent, no trailing zeros.
    auto n = [](double v) {
        char b[64];
        std::snprintf(b, sizeof b, "%.9f", v);
        std::string s = b;
        // "%.9f" writes a decimal point, and the zeros are cut back no further than that:
        // 100.000000000 becomes "100." and then "100", not "1".
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    };
    // Without a nominal the number is a zone's width and gets no sign. parse_tolerance reads
    // either spelling back as the same pair.
    if (*t.plus == *t.minus) return (t.nominal ? "±" : "") + n(*t.plus);
    return "+" + n(*t.plus) + "/-" + n(*t.minus);
}

// Reads one point per line into a local list and replaces out only when the whole text is good, so
// a failed read keeps the nominals held before.
bool read_nominals(const std::string &text, std::vector<NominalPoint> &out, std::string &why) {
    std::vector<NominalPoint> pts;
    std::set<std::string> names;
    long line_no = 0;
    bool first = true;
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // After a last line without a newline, pos goes one past the size to end the loop. A text
        // that ends in a newline gives one more, empty line, which is skipped.
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Blank lines and comments are counted too, so that the number in a message is the line's
        // place in the text.
        ++line_no;
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        std::vector<std::string> f;
        std::string cur;
        for (const char c : line) {
            if (c == ',' || c == ';' || c == '\t') {
                f.push_back(trim(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        f.push_back(trim(cur));
        NominalPoint p;
        // Fields after the fourth are ignored. The coordinates are written straight into p, which
        // is dropped if one of them does not convert.
        const bool numbers = f.size() >= 4 && to_double(f[1], p.p.x()) && to_double(f[2], p.p.y()) &&
                             to_double(f[3], p.p.z());
        if (!numbers) {
            // Only the first line that is neither blank nor a comment may lack the numbers; a
            // second such line is an error.
            if (first) { // a header
                first = false;
                continue;
            }
            why = "line " + std::to_string(line_no) + ": not a name and three coordinates (name,x,y,z)";
            return false;
        }
        first = false;
        p.name = f[0];
        if (p.name.empty()) {
            why = "line " + std::to_string(line_no) + ": the point has no name";
            return false;
        }
        // align finds a nominal's partner by name, so a name may stand for one point only.
        if (!names.insert(p.name).second) {
            why = "line " + std::to_string(line_no) + ": '" + p.name + "' is named twice";
            return false;
        }
        pts.push_back(p);
    }
    if (pts.empty()) {
        why = "no nominal points (lines of name,x,y,z)";
        return false;
    }
    out = std::move(pts);
    return true;
}

std::string display_kind(fx::Kind k) {
    std::string s = fx::kind_name(k);
    if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// Index of the first feature with this name, or -1. An index holds only until a feature before it
// is removed, which is why definitions store names.
int FeatureSet::find(const std::string &name) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].def.name == name) return int(i);
    return -1;
}

// Takes the lowest free number, so a gap is filled: with "Circle 1" and "Circle 3" in the list the
// next is "Circle 2".
std::string FeatureSet::unique_name(fx::Kind k) const {
    for (int n = 1;; ++n) {
        const std::string s = display_kind(k) + " " + std::to_string(n);
        if (find(s) < 0) return s;
    }
}

// Works out m from its definition. m may be an item of the list or a new one not yet added, as
// add_fit and add_construction pass it. The flags and the feature are reset first, so an early
// return cannot leave the old result marked as good.
void FeatureSet::compute(Measured &m, const PointSet &set, const fx::FitOptions &opt) const {
    m.zone_pending = false;
    m.fitting = false;
    m.ok = false;
    m.error.clear();
    m.missing = 0;
    m.f = fx::Feature{};
    m.f.kind = m.def.kind;
    if (m.def.construct != Construct::None) {
        const int a = find(m.def.from_a), b = find(m.def.from_b);
        if (a < 0 || b < 0) {
            m.error = "made from '" + (a < 0 ? m.def.from_a : m.def.from_b) + "', which is not there";
            return;
        }
        const Measured &ma = items_[a], &mb = items_[b];
        // A listed construction that names itself also stops here, since its own ok was cleared
        // above.
        if (!ma.ok || !mb.ok) {
            const Measured &none = ma.ok ? mb : ma;
            // Nothing of what it was made from before: it follows once the fit comes.
            m.fitting = none.fitting;
            m.error = "made from '" + none.def.name + (none.fitting ? "', which is still being fitted" : "', which has no result");
            return;
        }
        fx::Construction c;
        switch (m.def.construct) {
        case Construct::LinePlane: c = fx::intersect_line_plane(ma.f, mb.f); break;
        case Construct::PlanePlane: c = fx::intersect_planes(ma.f, mb.f); break;
        case Construct::Midpoint: c = fx::midpoint(ma.f, mb.f); break;
        case Construct::None: break;
        }
        if (!c.ok) {
            m.error = c.error;
            return;
        }
        m.f = c.feature;
        // The construction decides the kind that comes out; the one in the definition until now
        // was add_construction's expectation.
        m.def.kind = c.feature.kind;
        m.outline = fx::outline_of(m.f, {});
        m.ok = true;
        return;
    }
    FitInput in = fit_input(m.def, set);
    const fx::FitResult r = fx::fit(m.def.kind, in.points, in.errors(), opt);
    // The last argument tells settle whether this fit was asked for the minimum zone; if not, a
    // plane or circle is marked as still waiting for it.
    settle(m, r, in.missing, r.ok ? fx::outline_of(r.feature, in.points) : fx::Outline{}, opt.minimum_zone);
}

// Packs a fit for apply_fit. The outline is made here, where the fitted points are at hand, and
// before r is moved from. The residuals are dropped because settle reads only ok, error and
// feature.
FitDone fit_done(fx::FitResult r, const FitInput &in) {
    FitDone d;
    d.missing = in.missing;
    if (r.ok) d.outline = fx::outline_of(r.feature, in.points);
    r.residuals = {};
    d.r = std::move(r);
    return d;
}

// Collects the defined points in the order of the ranges. If 1-10 finds 8 lines in the file and
// one of them is illegal, 7 points are fitted and 3 are missing: two absent numbers and the
// illegal line.
FitInput fit_input(const FeatureDef &d, const PointSet &set) {
    FitInput in;
    in.kind = d.kind;
    bool all_known = true;
    for (const NumberRange &r : d.points) {
        const auto [lo, hi] = entries_between(set, r.first, r.last);
        in.missing += std::size_t(r.last - r.first + 1) - (hi - lo);
        for (std::size_t i = lo; i < hi; ++i) {
            const Entry &e = set.entries()[i];
            if (e.illegal) {
                ++in.missing;
                continue;
            }
            in.points.push_back(e.p);
            if (e.q.known && std::isfinite(e.q.radius95)) in.rounding.push_back(e.q.rounding());
            else all_known = false;
        }
    }
    // The roundings go with the points by position. One unknown value would leave the list short
    // and shift the rest, so then none are passed on.
    if (!all_known) in.rounding.clear();
    return in;
}

// A count by binary search, without copying points, to compare with the limit for fitting at once.
// Illegal lines are included, so it can be higher than the number of points fitted.
std::size_t points_defined(const FeatureDef &d, const PointSet &set) {
    std::size_t n = 0;
    for (const NumberRange &r : d.points) {
        const auto [lo, hi] = entries_between(set, r.first, r.last);
        n += hi - lo;
    }
    return n;
}

// Stores a fit's outcome, whether compute made it or apply_fit brought it. After a failure the
// feature is emptied except for its kind, and the fit's error is kept.
void FeatureSet::settle(Measured &m, const fx::FitResult &r, std::size_t missing, fx::Outline outline, bool with_zone) {
    m.ok = false;
    m.zone_pending = false;
    m.fitting = false;
    m.missing = missing;
    m.error.clear();
    if (!r.ok) {
        m.f = fx::Feature{};
        m.f.kind = m.def.kind;
        m.error = r.error;
        return;
    }
    m.f = r.feature;
    // While this is set, judge gives no verdict on the form; set_minimum_zone clears it when the
    // zone arrives.
    m.zone_pending = !with_zone && has_minimum_zone(m);
    m.outline = std::move(outline);
    m.ok = true;
}

// Puts a feature on hold until settle stores its fit. Meanwhile constructions made from it and
// alignments that name it report that it is still being fitted.
void FeatureSet::await_fit(Measured &m, const PointSet &set) {
    // The result shown before may be of other points (another file or
    // setup) or another definition: none is shown until the fit comes.
    m.ok = false;
    m.zone_pending = false;
    m.fitting = true;
    m.error = "still being fitted";
    m.f = fx::Feature{};
    m.f.kind = m.def.kind;
    m.outline = fx::Outline{};
    // Missing as fit_input counts them: numbers not in the file, and illegal lines.
    m.missing = 0;
    for (const NumberRange &r : m.def.points) {
        const auto [lo, hi] = entries_between(set, r.first, r.last);
        m.missing += std::size_t(r.last - r.first + 1) - (hi - lo);
        for (std::size_t i = lo; i < hi; ++i) m.missing += set.entries()[i].illegal;
    }
}

// entries are indices into the set, but the definition stores the line numbers found there.
// Returns an empty text on success; otherwise a message, and nothing is added.
std::string FeatureSet::add_fit(fx::Kind kind, const PointSet &set, const std::vector<int> &entries,
                                std::size_t largest) {
    std::vector<long> numbers;
    for (const int i : entries)
        if (i >= 0 && std::size_t(i) < set.entries().size() && !set.entries()[i].illegal)
            numbers.push_back(set.entries()[i].number);
    if (numbers.empty()) return "no point is selected: select the points of the feature first";
    Measured m;
    m.def.kind = kind;
    m.def.points = ranges_of(numbers);
    m.def.name = unique_name(kind);
    // A large feature is added without knowing whether its points give the element; if they do
    // not, the error appears on the feature when its fit arrives.
    if (numbers.size() > largest) {
        await_fit(m, set);
        items_.push_back(std::move(m));
        return {};
    }
    // Only whether the points give the element: the minimum zone and the
    // form's noise, which take long on many points, come with the refit
    // that follows an addition (on a worker for a large feature).
    fx::FitOptions quick;
    quick.minimum_zone = false;
    quick.form_noise = false;
    compute(m, set, quick);
    if (!m.ok) return m.error;
    items_.push_back(std::move(m));
    return {};
}

// Indices are taken from the caller, but names are stored. Returns an empty text on success; a
// construction that cannot be computed is not added.
std::string FeatureSet::add_construction(Construct c, int a, int b) {
    if (a < 0 || b < 0 || std::size_t(a) >= items_.size() || std::size_t(b) >= items_.size() || a == b)
        return "select two features";
    if (!items_[a].ok || !items_[b].ok) return "both features need a result";
    // The line before the plane, as the construction takes them.
    if (c == Construct::LinePlane && !line_like(items_[a].f.kind)) std::swap(a, b);
    Measured m;
    m.def.construct = c;
    m.def.from_a = items_[a].def.name;
    m.def.from_b = items_[b].def.name;
    // The kind is needed before the computation because the name is made from it: two planes meet
    // in a line, the other constructions give a point.
    m.def.kind = c == Construct::PlanePlane ? fx::Kind::Line : fx::Kind::Point;
    m.def.name = unique_name(m.def.kind);
    // An empty point set will do, since a construction reads only the features it is made from.
    compute(m, PointSet());
    if (!m.ok) return m.error;
    // Added at the end and so after both its sources, the order in which refit computes.
    items_.push_back(std::move(m));
    return {};
}

// Takes the definition unchecked and uncomputed, so a construction may be added before its sources
// exist; results come with a refit.
void FeatureSet::add_def(FeatureDef d) {
    Measured m;
    m.def = std::move(d);
    m.error = "not computed yet";
    items_.push_back(std::move(m));
}

// Later features move down by one index. Constructions made from the removed one stay in the list
// and report the missing name when they are next computed.
void FeatureSet::remove(int i) {
    if (i >= 0 && std::size_t(i) < items_.size()) items_.erase(items_.begin() + i);
}

void FeatureSet::clear() {
    items_.clear();
    align_def_ = {};
    aligned_ = {};
    residuals_.clear();
    show_part_ = false;
}

// i must be a valid index; it is not checked here. Giving a feature the name it already has is
// allowed, since the search then finds the feature itself.
std::string FeatureSet::rename(int i, const std::string &name) {
    const std::string n = trim(name);
    if (n.empty()) return "a feature needs a name";
    const int other = find(n);
    if (other >= 0 && other != i) return "'" + n + "' is the name of another feature";
    const std::string old = items_[i].def.name;
    // What refers to the feature by name follows it.
    for (Measured &m : items_) {
        if (m.def.from_a == old) m.def.from_a = n;
        if (m.def.from_b == old) m.def.from_b = n;
    }
    // The nominal points of a best fit keep their names, so the feature matches one of them only
    // under its new name from the next align on.
    for (std::string *s : {&align_def_.primary, &align_def_.secondary, &align_def_.secondary_to, &align_def_.origin})
        if (*s == old) *s = n;
    items_[i].def.name = n;
    return {};
}

void FeatureSet::refit(const PointSet &set, const fx::FitOptions &opt, std::size_t largest, std::vector<int> *larger) {
    // In order: what a construction is made from comes before it.
    for (std::size_t i = 0; i < items_.size(); ++i) {
        Measured &m = items_[i];
        // With larger given, a feature above the limit is put on hold and its index handed to the
        // caller to fit; without it, everything is fitted here.
        if (larger && m.def.construct == Construct::None && points_defined(m.def, set) > largest) {
            await_fit(m, set);
            larger->push_back(int(i));
            continue;
        }
        compute(m, set, opt);
    }
    // Comes last because the alignment reads the features' new results.
    align(set);
}

namespace {
// Two ranges overlap when each starts no later than the other ends: 1-8 meets 8-12 but not 9-12.
// Constructions answer false because follow reaches them through their sources.
bool on_lines(const Measured &m, long first, long last) {
    if (m.def.construct != Construct::None) return false;
    for (const NumberRange &r : m.def.points)
        if (r.first <= last && first <= r.last) return true;
    return false;
}
} // namespace

// Recomputes the features that use lines first..last, then what is made from them, and returns the
// indices of those recomputed.
std::vector<int> FeatureSet::refit_lines(const PointSet &set, long first, long last, const fx::FitOptions &opt,
                                         std::size_t largest, std::vector<int> *larger) {
    std::vector<char> changed(items_.size(), 0);
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (on_lines(items_[i], first, last)) {
            if (larger && points_defined(items_[i].def, set) > largest) {
                // Unlike in refit, the old result stays in place while the caller fits the new
                // points. The feature is not marked as changed, so its constructions wait for
                // apply_fit.
                larger->push_back(int(i));
                continue;
            }
            compute(items_[i], set, opt);
            changed[i] = 1;
        }
    return follow(set, opt, std::move(changed));
}

// i must still be the feature the fit was started for: only its range is checked. The result is
// stored as one that includes the minimum zone, so no zone is awaited after it.
std::vector<int> FeatureSet::apply_fit(int i, const FitDone &d, const points::PointSet &set) {
    std::vector<char> changed(items_.size(), 0);
    if (i < 0 || std::size_t(i) >= items_.size()) return {};
    settle(items_[std::size_t(i)], d.r, d.missing, d.outline, true);
    changed[std::size_t(i)] = 1;
    fx::FitOptions quick;
    quick.minimum_zone = false;
    quick.form_noise = false;
    // The reduced options lose nothing, because follow computes constructions only and these do
    // not use the fit options.
    return follow(set, quick, std::move(changed));
}

// Passes over the list until one marks nothing new. With M2 made from M1, M1 made from a changed
// circle, and the list in the order M2, M1, circle, the first pass computes M1 and the second M2.
// A marked item is not computed again, so the loop also ends when constructions refer to each
// other in a ring.
std::vector<int> FeatureSet::follow(const PointSet &set, const fx::FitOptions &opt, std::vector<char> changed) {
    // Constructions follow their sources, also through other constructions,
    // whatever order they were defined in.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            Measured &m = items_[i];
            if (changed[i] || m.def.construct == Construct::None) continue;
            const int a = find(m.def.from_a), b = find(m.def.from_b);
            if ((a >= 0 && changed[std::size_t(a)]) || (b >= 0 && changed[std::size_t(b)])) {
                compute(m, set, opt);
                changed[i] = more = 1;
            }
        }
    }
    std::vector<int> out;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (changed[i]) out.push_back(int(i));
    // A best fit can use single points by their number, so it may have moved even when no feature
    // changed.
    if (!out.empty() || align_def_.method == AlignmentDef::Method::BestFit) align(set);
    return out;
}

// Tells whether new or changed lines in this range call for a refit. A best fit answers yes for
// any range, since its nominals may name bare point numbers.
bool FeatureSet::touches(long first, long last) const {
    // Lines still missing, or "illegal", change nothing until lines with
    // their numbers arrive: those are in [first, last] then.
    if (align_def_.method == AlignmentDef::Method::BestFit) return true;
    for (const Measured &m : items_)
        if (on_lines(m, first, last)) return true;
    return false;
}

bool FeatureSet::has_minimum_zone(const Measured &m) {
    return m.def.construct == Construct::None && (m.def.kind == fx::Kind::Plane || m.def.kind == fx::Kind::Circle);
}

// An empty width makes form_value fall back on the Gaussian range. With current false the width is
// stored for display but zone_pending stays as it was, so judge keeps holding its verdict back.
void FeatureSet::set_minimum_zone(int i, std::optional<double> width, bool current) {
    if (i < 0 || std::size_t(i) >= items_.size() || !items_[i].ok) return;
    items_[i].f.form.minimum_zone = width;
    if (current) items_[i].zone_pending = false;
}

// Chooses what a feature is judged against. A typed nominal comes first; without one, the model's
// element serves if the feature was fitted and is of the same kind; otherwise the typed tolerance
// stands alone.
VerdictBasis FeatureSet::basis(const Measured &m) {
    VerdictBasis b;
    const ToleranceSpec &t = m.def.tol;
    const bool typed_limits = t.minus && t.plus;
    const ModelNominal *mn = m.model && m.def.construct == Construct::None ? &*m.model : nullptr;
    if (t.nominal || !mn) {
        b.tolerance = tolerance_of(t);
        return b;
    }
    const fx::Feature &shape = mn->nominal.shape;
    const fx::Kind k = m.def.kind;
    if (shape.kind != k) {
        b.tolerance = tolerance_of(t);
        return b;
    }
    if (k == fx::Kind::Plane) {
        // A plane has no size: a typed tolerance is its form's, as always.
        if (typed_limits) {
            b.tolerance = tolerance_of(t);
            return b;
        }
        // Centred on 0 because a plane's position is measured from the nominal plane itself.
        // Without a general tolerance the nominal is still passed on, but no verdict follows.
        if (mn->general) {
            b.tolerance = fx::Tolerance::limits(0, *mn->general, *mn->general);
            b.general = true;
        }
        // Points into m, so the basis must not outlive m or a change of its model nominal.
        b.nominal = &mn->nominal;
        b.from_model = true;
        return b;
    }
    const bool angle = k == fx::Kind::Cone;
    // In the unit and sense of judge_feature's value: the full angle in degrees or the diameter,
    // not the half angle or the radius.
    const double size = angle ? 2 * shape.half_angle * 180 / kPi : 2 * shape.radius;
    b.from_model = true;
    if (typed_limits) {
        // The model's size turns typed limits into size limits: on a cylinder whose nominal radius
        // is 5, ±0.05 judges the diameter against 10 ±0.05, where without a model it would be a
        // form zone of 0.05.
        b.tolerance = fx::Tolerance::limits(size, *t.minus, *t.plus);
    } else if (mn->general && !angle) {
        // The surface within +-t: its diameter within +-2t.
        b.tolerance = fx::Tolerance::limits(size, 2 * *mn->general, 2 * *mn->general);
        b.general = true;
    }
    return b;
}

// Needs no refit: the nominal plays no part in the fit, and judge reads it afresh through basis.
// An index out of range is ignored.
void FeatureSet::set_model_nominal(int i, std::optional<ModelNominal> n, std::string why) {
    if (i < 0 || std::size_t(i) >= items_.size()) return;
    items_[std::size_t(i)].model = std::move(n);
    items_[std::size_t(i)].no_model_nominal = std::move(why);
}

fx::Judged FeatureSet::judge(const Measured &m) {
    const VerdictBasis b = basis(m);
    const std::optional<fx::Tolerance> &tol = b.tolerance;
    if (!m.ok && tol) {
        fx::Judged j;
        j.toleranced = true;
        // Set although there is no value, so that verdict_text answers "cannot decide" and not
        // "nothing to judge".
        j.judged = true;
        j.judgement.why = m.fitting ? "no result yet: " + m.error : "no result";
        return j;
    }
    fx::Judged j = fx::judge_feature(m.f, m.def.construct != Construct::None, tol, b.nominal);
    // Only a form verdict is withdrawn; a diameter or position does not depend on the minimum zone
    // and stands.
    if (j.judged && tol && tol->form && m.zone_pending) {
        // The form shown is of fewer points, or not yet the minimum zone:
        // not a verdict until it is.
        j.judgement = fx::Judgement{};
        j.judgement.deviation = j.value;
        j.judgement.why = "the form of the newest points is still being computed";
    }
    return j;
}

// Tries the new definition and goes back to the previous one if it fails. The second align is
// needed because the first has already overwritten the frame and the residuals.
std::string FeatureSet::set_alignment(AlignmentDef d, const PointSet &set) {
    const AlignmentDef before = align_def_;
    align_def_ = std::move(d);
    const std::string err = align(set);
    if (!err.empty() && align_def_.method != AlignmentDef::Method::None) {
        align_def_ = before;
        align(set);
        return err;
    }
    if (align_def_.method != AlignmentDef::Method::None) show_part_ = true;
    return {};
}

// Builds the frame anew from the current definition. An error is both returned and left in
// aligned_.error, so callers that ignore the return value, such as refit, do not lose it.
std::string FeatureSet::align(const PointSet &set) {
    aligned_ = {};
    residuals_.clear();
    const AlignmentDef &d = align_def_;
    auto feature = [this](const std::string &name, std::string &err) -> const fx::Feature * {
        const int i = find(name);
        if (i < 0) {
            err = "no feature is named '" + name + "'";
            return nullptr;
        }
        if (!items_[i].ok) {
            err = "'" + name + (items_[i].fitting ? "' is still being fitted" : "' has no result");
            return nullptr;
        }
        return &items_[i].f;
    };
    std::string err;
    switch (d.method) {
    case AlignmentDef::Method::None: return {};
    case AlignmentDef::Method::ThreeTwoOne: {
        const fx::Feature *p = feature(d.primary, err);
        // A lookup runs only if those before it succeeded, so err names the first feature that
        // fails. A null s2 can also mean that no second centre was named, which is why the
        // origin's condition tests secondary_to too.
        const fx::Feature *s = p ? feature(d.secondary, err) : nullptr;
        const fx::Feature *s2 = s && !d.secondary_to.empty() ? feature(d.secondary_to, err) : nullptr;
        const fx::Feature *o = s && (d.secondary_to.empty() || s2) ? feature(d.origin, err) : nullptr;
        if (!o) break;
        if (d.secondary_to.empty() && !line_like(s->kind)) {
            err = "the secondary '" + d.secondary + "' is no line or axis: give a line, or two centres";
            break;
        }
        aligned_ = s2 ? fx::align_321(*p, *s, *s2, *o, d.flip_z, d.flip_x)
                      : fx::align_321(*p, *s, *o, d.flip_z, d.flip_x);
        if (!aligned_.ok) err = aligned_.error;
        break;
    }
    case AlignmentDef::Method::BestFit: {
        std::vector<fx::Vec3> measured, nominal;
        std::vector<std::size_t> at;
        std::string fitting; // a feature it names, still to come: no frame of the others meanwhile
        for (const NominalPoint &n : d.nominals) {
            // One entry per nominal, in their order and not found at first; at remembers which
            // entry a matched pair belongs to.
            residuals_.push_back({n.name, false, 0});
            const int i = find(n.name);
            if (i >= 0 && items_[i].fitting && fitting.empty()) fitting = n.name;
            if (i >= 0) {
                if (items_[i].ok && point_like(items_[i].f.kind)) {
                    measured.push_back(items_[i].f.point);
                    nominal.push_back(n.p);
                    at.push_back(residuals_.size() - 1);
                }
                continue;
            }
            long number = 0;
            const auto r = std::from_chars(n.name.data(), n.name.data() + n.name.size(), number);
            // The whole name must be a number; "12a" matches no point and its nominal stays not
            // found.
            if (r.ec != std::errc() || r.ptr != n.name.data() + n.name.size()) continue;
            const auto [lo, hi] = entries_between(set, number, number);
            if (lo < hi && !set.entries()[lo].illegal) {
                const Vec3 &p = set.entries()[lo].p;
                measured.push_back(p);
                nominal.push_back(n.p);
                at.push_back(residuals_.size() - 1);
            }
        }
        // Checked before the count, which would otherwise blame missing matches for a feature that
        // is merely late.
        if (!fitting.empty()) {
            err = "'" + fitting + "' is still being fitted";
            break;
        }
        // Fewer than three points leave a rotation of the part free.
        if (measured.size() < 3) {
            err = "only " + std::to_string(measured.size()) +
                  " of the nominal points match a feature's name (its point or centre) or a point number: 3 are needed";
            break;
        }
        aligned_ = fx::align_best_fit(measured, nominal);
        if (!aligned_.ok) {
            err = aligned_.error;
            break;
        }
        // Of four nominals with the second unmatched, at holds 0, 2, 3, so the fit's second
        // residual goes to the third entry.
        for (std::size_t k = 0; k < at.size() && k < aligned_.residuals.size(); ++k) {
            residuals_[at[k]].found = true;
            residuals_[at[k]].distance = aligned_.residuals[k];
        }
        break;
    }
    }
    if (!err.empty()) {
        // Drops a half-made result but keeps residuals_, where after a failed best fit no nominal
        // is marked as found.
        aligned_ = {};
        aligned_.error = err;
    }
    return err;
}

const fx::Frame &FeatureSet::shown_frame() const { return part_frame_shown() ? aligned_.frame : measuring_; }

// Picks the same points in the same order as fit_input, without their roundings. A construction
// has no points of its own.
std::vector<fx::Vec3> points_of(const FeatureDef &d, const PointSet &set) {
    std::vector<fx::Vec3> out;
    if (d.construct != Construct::None) return out;
    for (const NumberRange &r : d.points) {
        const auto [lo, hi] = entries_between(set, r.first, r.last);
        for (std::size_t i = lo; i < hi; ++i)
            if (!set.entries()[i].illegal) out.push_back(set.entries()[i].p);
    }
    return out;
}

// Lists what can be measured between two features, in either order. A cylinder and a circle, for
// example, give the distance of the centre from the axis and the angle between the axis and the
// circle's plane.
std::vector<Relation> relations(const fx::Feature &a, const fx::Feature &b) {
    std::vector<Relation> out;
    const fx::Feature *x = &a, *y = &b;
    // Tries the pair both ways round and points x at the feature that fits pa and y at the one
    // that fits pb. A later successful call sets them again, so they must be used right after the
    // call they belong to.
    auto either = [&](auto pa, auto pb) {
        if (pa(a.kind) && pb(b.kind)) {
            x = &a;
            y = &b;
            return true;
        }
        if (pa(b.kind) && pb(a.kind)) {
            x = &b;
            y = &a;
            return true;
        }
        return false;
    };
    auto is_plane = [](fx::Kind k) { return k == fx::Kind::Plane; };
    if (point_like(a.kind) && point_like(b.kind))
        out.push_back({"distance centre–centre", fx::centre_distance(a, b)});
    if (either(point_like, is_plane) && !(a.kind == fx::Kind::Plane && b.kind == fx::Kind::Plane))
        out.push_back({"distance point–plane", fx::point_plane_distance(*x, *y)});
    if (either(point_like, line_like)) out.push_back({"distance point–line", fx::point_line_distance(*x, *y)});
    if (line_like(a.kind) && line_like(b.kind)) {
        out.push_back({"distance line–line", fx::line_line_distance(a, b)});
        out.push_back({"angle line–line", fx::line_line_angle(a, b), true});
    }
    if (plane_like(a.kind) && plane_like(b.kind))
        out.push_back({"angle plane–plane", fx::plane_plane_angle(a, b), true});
    if (either(line_like, plane_like)) out.push_back({"angle line–plane", fx::line_plane_angle(*x, *y), true});
    return out;
}

// A circle is not offered as a plane here, unlike in the angles above; it takes part only through
// its centre. For a line and a plane either order will do, since add_construction puts the line
// first.
std::vector<Construct> constructions(const fx::Feature &a, const fx::Feature &b) {
    std::vector<Construct> out;
    auto is_plane = [](fx::Kind k) { return k == fx::Kind::Plane; };
    if ((line_like(a.kind) && is_plane(b.kind)) || (line_like(b.kind) && is_plane(a.kind)))
        out.push_back(Construct::LinePlane);
    if (is_plane(a.kind) && is_plane(b.kind)) out.push_back(Construct::PlanePlane);
    if (point_like(a.kind) && point_like(b.kind)) out.push_back(Construct::Midpoint);
    return out;
}

} // namespace kdx::features
