#include "Scenario.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "cmdline.h"
#include <thread>

#include "CounterTree.h"
#include "RigLink.h"

namespace kdx::rig {

namespace {

constexpr int64_t kMaxRestMs = 86'400'000; // a day

struct LineParser {
    std::vector<std::string_view> tokens;
    std::size_t next = 0;
    std::string error; // "expected ..., got ..."

    std::string_view peek() const { return next < tokens.size() ? tokens[next] : std::string_view{}; }
    std::string got() const {
        return next < tokens.size() ? "'" + std::string(tokens[next]) + "'" : std::string("end of line");
    }
    bool fail(const std::string &what) {
        if (error.empty()) error = "expected " + what + ", got " + got();
        return false;
    }
    bool number(double &out, const std::string &what) {
        const std::string_view t = peek();
        double v = 0.0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
            return fail(what);
        out = v;
        ++next;
        return true;
    }
    bool integer(int64_t &out, int64_t lo, int64_t hi, const std::string &what) {
        const std::string_view t = peek();
        int64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v < lo || v > hi)
            return fail(what);
        out = v;
        ++next;
        return true;
    }
    bool cord(int &out, bool all_allowed, const std::string &after) {
        if (all_allowed && peek() == "all") {
            out = 0;
            ++next;
            return true;
        }
        int64_t v = 0;
        if (!integer(v, 1, 3, std::string("a cord number 1, 2 or 3") + (all_allowed ? " or 'all'" : "") +
                                  " after '" + after + "'"))
            return false;
        out = static_cast<int>(v);
        return true;
    }
    bool end() {
        if (next < tokens.size()) return fail("end of line");
        return true;
    }
};

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// One line into a step; false with p.error set when it does not parse.
bool parse_line(LineParser &p, Step &s, bool &in_probe_mode) {
    const std::string_view kw = p.peek();
    ++p.next;
    if (kw == "mode") {
        s.kind = Step::Kind::Mode;
        const std::string_view m = p.peek();
        if (m == "zero") s.mode = Mode::ZeroPosition;
        else if (m == "bar") s.mode = Mode::CalibrationBar;
        else if (m == "bases") s.mode = Mode::BaseDistances;
        else if (m == "probe") s.mode = Mode::Probe;
        else return p.fail("a mode (zero, bar, bases or probe) after 'mode'");
        ++p.next;
        if (s.mode == Mode::CalibrationBar && !p.cord(s.cord, false, "mode bar")) return false;
        in_probe_mode = s.mode == Mode::Probe;
        return p.end();
    }
    if (kw == "point") {
        if (!in_probe_mode) {
            p.error = "expected 'mode probe' before 'point'";
            return false;
        }
        s.kind = Step::Kind::Point;
        return p.number(s.point.x, "X in mm after 'point'") && p.number(s.point.y, "Y in mm after 'point X'") &&
               p.number(s.point.z, "Z in mm after 'point X Y'") && p.end();
    }
    if (kw == "line" || kw == "circle" || kw == "helix") {
        if (!in_probe_mode) {
            p.error = "expected 'mode probe' before '" + std::string(kw) + "'";
            return false;
        }
        s.kind = Step::Kind::Path;
        const std::string k(kw);
        Path &path = s.path;
        path.kind = kw == "line" ? Path::Kind::Line : kw == "circle" ? Path::Kind::Circle : Path::Kind::Helix;
        Vec3 &xyz = path.kind == Path::Kind::Line ? path.b : path.a;
        if (!p.number(xyz.x, "X in mm after '" + k + "'") || !p.number(xyz.y, "Y in mm after '" + k + " X'") ||
            !p.number(xyz.z, "Z in mm after '" + k + " X Y'"))
            return false;
        auto positive = [&](double &out, const std::string &what) {
            const std::size_t at = p.next;
            if (!p.number(out, what)) return false;
            if (!(out > 0.0)) {
                p.next = at;
                return p.fail(what);
            }
            return true;
        };
        if (path.kind != Path::Kind::Line && !positive(path.radius, "a radius above 0 in mm after '" + k + " X Y Z'"))
            return false;
        if (path.kind == Path::Kind::Helix && !p.number(path.pitch, "a pitch in mm per turn after 'helix X Y Z R'"))
            return false;
        const std::size_t at = p.next;
        if (!positive(s.value, "a speed above 0 in mm/s")) return false;
        if (s.value > kMaxPathSpeed) {
            p.next = at;
            return p.fail("a speed of at most " + std::to_string(static_cast<int>(kMaxPathSpeed)) + " mm/s");
        }
        if (path.kind != Path::Kind::Line && !p.peek().empty()) {
            const std::size_t tat = p.next;
            if (!p.number(path.turns, "a number of turns above 0 and at most 1000")) return false;
            if (!(path.turns > 0.0 && path.turns <= 1000.0)) {
                p.next = tat;
                return p.fail("a number of turns above 0 and at most 1000");
            }
        }
        if (!p.end()) return false;
        // A line starts where the probe is when the step is played.
        if (path.kind == Path::Kind::Line) return true;
        if (const std::string why = check_path(path, s.value); !why.empty()) {
            p.error = why;
            return false;
        }
        return true;
    }
    if (kw == "rest") {
        s.kind = Step::Kind::Rest;
        return p.integer(s.count, 0, kMaxRestMs, "a rest time in ms (a whole number from 0 to 86400000)") &&
               p.end();
    }
    if (kw == "base") {
        s.kind = Step::Kind::Base;
        return p.cord(s.cord, false, "base") && p.number(s.point.x, "X in mm after 'base CORD'") &&
               p.number(s.point.y, "Y in mm after 'base CORD X'") &&
               p.number(s.point.z, "Z in mm after 'base CORD X Y'") && p.end();
    }
    if (kw == "scale" || kw == "top") {
        const bool scale = kw == "scale";
        s.kind = scale ? Step::Kind::Scale : Step::Kind::Top;
        if (!p.cord(s.cord, true, std::string(kw))) return false;
        const std::string what = scale ? "a scale above 0 in mm per count" : "a top cord of 0 mm or more";
        const std::size_t at = p.next;
        if (!p.number(s.value, what)) return false;
        if (scale ? !(s.value > 0.0) : !(s.value >= 0.0)) {
            p.next = at;
            return p.fail(what);
        }
        return p.end();
    }
    if (kw == "bar") {
        s.kind = Step::Kind::Bar;
        const std::size_t at = p.next;
        if (!p.number(s.value, "a bar length above 0 in mm")) return false;
        if (!(s.value > 0.0)) {
            p.next = at;
            return p.fail("a bar length above 0 in mm");
        }
        return p.end();
    }
    if (kw == "setup") {
        s.kind = Step::Kind::Setup;
        if (!parse_preset(std::string(p.peek()), s.preset)) return p.fail("a preset (ideal or workshop) after 'setup'");
        ++p.next;
        s.count = 1;
        if (!p.peek().empty() && !p.integer(s.count, 0, 4294967295LL, "a seed (a whole number from 0 to 4294967295)"))
            return false;
        return p.end();
    }
    if (kw == "jitter") {
        s.kind = Step::Kind::Jitter;
        return p.integer(s.count, 0, 1000, "a jitter of 0 to 1000 counts") && p.end();
    }
    --p.next;
    return p.fail("a step (mode, point, line, circle, helix, rest, base, scale, top, bar, jitter or setup)");
}

std::string format_ms(int64_t ms) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(3) << static_cast<double>(ms) / 1000.0 << " s";
    return o.str();
}

} // namespace

ParseResult parse_scenario(std::string_view text, const std::string &file_name) {
    ParseResult r;
    bool in_probe_mode = false;
    int line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        ++line_no;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        LineParser p;
        p.tokens = split(line);
        if (p.tokens.empty()) continue;
        Step s;
        s.line = line_no;
        std::string shown;
        for (std::string_view t : p.tokens) shown += (shown.empty() ? "" : " ") + std::string(t);
        s.text = shown;
        if (!parse_line(p, s, in_probe_mode)) {
            r.steps.clear();
            r.error = file_name + ":" + std::to_string(line_no) + ": " + p.error;
            return r;
        }
        r.steps.push_back(s);
    }
    return r;
}

ParseResult load_scenario(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ParseResult r;
        r.error = path + ": cannot read: " + std::strerror(errno);
        return r;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_scenario(ss.str(), path);
}

int64_t apply_step(const Step &s, RigModel &model, const Clock &clock) {
    const int64_t now = clock.now_ms();
    RigParams p = model.params();
    auto each = [&](std::array<double, 3> &arr) {
        for (int c = 1; c <= 3; ++c)
            if (s.cord == 0 || s.cord == c) arr[c - 1] = s.value;
    };
    switch (s.kind) {
    case Step::Kind::Mode:
        model.set_mode(s.mode, s.cord == 0 ? 1 : s.cord);
        return model.motion_end_ms();
    case Step::Kind::Point: return now + model.move_probe(s.point);
    case Step::Kind::Path: {
        Path path = s.path;
        if (path.kind == Path::Kind::Line) path.a = model.probe();
        // Checked when parsed; a line is checked here, from where the probe is.
        if (!check_path(path, s.value).empty()) return now;
        return now + model.start_path(path, s.value);
    }
    case Step::Kind::Rest: return now + s.count;
    case Step::Kind::Base: p.base[s.cord - 1] = s.point; break;
    case Step::Kind::Scale: each(p.scale); break;
    case Step::Kind::Top: each(p.top_cord); break;
    case Step::Kind::Bar: p.bar_length = s.value; break;
    case Step::Kind::Jitter: p.jitter = static_cast<int>(s.count); break;
    case Step::Kind::Setup: model.set_setup(s.preset, static_cast<uint32_t>(s.count)); return now;
    }
    model.set_params(p);
    return now;
}

void play(const std::vector<Step> &steps, RigModel &model, const Clock &clock, const PositionSink &sink,
          const Sleeper &sleep, int64_t tick_ms, std::ostream *log) {
    tick_ms = std::max<int64_t>(1, tick_ms);
    const int64_t start = clock.now_ms();
    for (const Step &s : steps) {
        if (log != nullptr) *log << "[" << format_ms(clock.now_ms() - start) << "] line " << s.line << ": " << s.text
                                 << std::endl;
        const int64_t until = apply_step(s, model, clock);
        for (;;) {
            sink(model.positions());
            const int64_t now = clock.now_ms();
            if (now >= until) break;
            sleep(std::min(tick_ms, until - now));
        }
    }
}

int run_script(const std::string &file, const std::string &link_path, std::ostream &out, std::ostream &err,
               const SetupChoice &setup, const std::string &counter_tree, const std::string &counter_driver) {
    const ParseResult parsed = load_scenario(file);
    if (!parsed.ok()) {
        err << "kordavex-rig: " << parsed.error << "\n";
        return 2;
    }
    RigLink link;
    switch (link.open(link_path, true)) {
    case RigLink::Status::Ok: break;
    case RigLink::Status::InUse:
        err << "kordavex-rig: another rig simulator holds the link " << link.path()
            << "; not playing, so as not to fight over the encoders\n";
        return 1;
    case RigLink::Status::OpenFailed:
        err << "kordavex-rig: cannot open the link " << link.path() << ": " << link.error() << "\n";
        return 1;
    }
    CounterTree tree;
    CounterDriver driver = CounterDriver::Ready;
    if (!counter_driver.empty()) parse_counter_driver(counter_driver, driver);
    if (!counter_tree.empty() && !tree.open(counter_tree, driver)) {
        err << "kordavex-rig: cannot write the counter tree " << counter_tree << ": " << tree.error() << "\n";
        return 1;
    }
    SteadyClock clock;
    RigModel model(clock, static_cast<uint32_t>(clock.now_ms()));
    model.set_setup(setup.preset, setup.seed);
    out << "kordavex-rig: playing " << file << " on " << link.path() << " (setup " << preset_name(setup.preset)
        << ", seed " << setup.seed << ")" << std::endl;
    play(
        parsed.steps, model, clock,
        [&](const std::array<int64_t, 3> &n) {
            link.set_positions(n[0], n[1], n[2]);
            tree.set_positions(n[0], n[1], n[2]);
        },
        [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, 10, &out);
    out << "kordavex-rig: done" << std::endl;
    return 0;
}

const char *const kUsage =
    "usage: kordavex-rig [--link PATH] [--counter-tree DIR [--counter-driver NAME]] [--script FILE]\n"
    "                    [--grab PNG] [--setup PRESET] [--seed N] [--compact] [--geometry GEOMETRY]\n"
    "                    [--help] [--version]\n"
    "  --link PATH    rig link file (default: $KORDAVEX_RIG, else $XDG_RUNTIME_DIR/kordavex-rig,\n"
    "                 else /tmp/kordavex-rig-<uid>)\n"
    "  --counter-tree DIR  also write the encoders as a stand-in kernel counter tree,\n"
    "                 DIR/counter0 (KORDAVEX_CARD=counter KORDAVEX_COUNTER=DIR/counter0)\n"
    "  --counter-driver NAME  the tree as that driver leaves it at boot, under\n"
    "                 DIR/bus/counter/devices: 104-quad-8, ti-eqep, intel-qep or stm32-timer\n"
    "  --script FILE  play a scenario without a window, then exit\n"
    "  --grab PNG     save a picture of the window to PNG and exit\n"
    "  --setup PRESET setup errors: ideal (default, exact) or workshop (bar +-0.5 mm,\n"
    "                 base distances +-1.5 mm, top cords +-0.5 mm read to 0.1 mm)\n"
    "  --seed N       seed of the setup errors, 0 to 4294967295 (default 1)\n"
    "  --compact      one narrow column, to share a screen with the operator program\n"
    "                 (also when the full window is taller than the screen)\n"
    "  --geometry G   Qt's X11 window placement, e.g. -0+0 for the top right corner\n"
    "                 (also -geometry, as Qt and X11 programs take it)\n";

Options parse_options(const std::vector<std::string> &args) {
    Options o;
    const std::vector<kdx::cli::Option> table = {
        kdx::cli::flag("help", o.help, 'h'),
        kdx::cli::flag("version", o.version),
        kdx::cli::flag("compact", o.compact),
        kdx::cli::text("geometry", o.geometry),
        kdx::cli::text("script", o.script),
        kdx::cli::text("link", o.link),
        kdx::cli::text("grab", o.grab),
        kdx::cli::text("counter-tree", o.counter_tree),
        kdx::cli::text("counter-driver", o.counter_driver),
        {"setup", true,
         [&o](const std::string &v, const std::string &spelled) {
             if (v.empty()) return spelled + " needs a value";
             return parse_preset(v, o.setup.preset) ? std::string()
                                                    : spelled + " takes ideal or workshop, got '" + v + "'";
         }},
        {"seed", true,
         [&o](const std::string &v, const std::string &spelled) {
             if (v.empty()) return spelled + " needs a value";
             uint32_t seed = 0;
             const auto r = std::from_chars(v.data(), v.data() + v.size(), seed);
             if (r.ec != std::errc() || r.ptr != v.data() + v.size())
                 return spelled + " takes a whole number from 0 to 4294967295, got '" + v + "'";
             o.setup.seed = seed;
             return std::string();
         }},
    };
    const kdx::cli::Parsed p = kdx::cli::parse(args, table);
    o.error = p.error;
    if (o.error.empty() && !p.operands.empty()) o.error = "unexpected argument '" + p.operands[0] + "'";
    if (o.error.empty() && !o.script.empty() && !o.grab.empty()) o.error = "--script and --grab do not go together";
    CounterDriver driver{};
    if (o.error.empty() && !o.counter_driver.empty() && !parse_counter_driver(o.counter_driver, driver))
        o.error = std::string("--counter-driver takes ") + kCounterDriverNames + ", got '" + o.counter_driver + "'";
    else if (o.error.empty() && !o.counter_driver.empty() && o.counter_tree.empty())
        o.error = "--counter-driver goes with --counter-tree";
    return o;
}

} // namespace kdx::rig
