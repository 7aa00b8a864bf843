#include "RigModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace kdx::rig {

double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double norm(Vec3 a) { return std::sqrt(dot(a, a)); }

int64_t SteadyClock::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char *mode_name(Mode m) {
    switch (m) {
    case Mode::ZeroPosition: return "Zero position";
    case Mode::CalibrationBar: return "Calibration bar";
    case Mode::BaseDistances: return "Base distances";
    case Mode::Probe: return "Probe";
    }
    return "?";
}

std::string check_params(const RigParams &p) {
    for (int c = 0; c < 3; ++c) {
        const std::string cord = "cord " + std::to_string(c + 1);
        if (!(p.scale[c] > 0.0) || !std::isfinite(p.scale[c])) return "the scale of " + cord + " must be above 0";
        if (!(p.top_cord[c] >= 0.0) || !std::isfinite(p.top_cord[c]))
            return "the top cord of " + cord + " must be 0 or more";
        const Vec3 b = p.base[c];
        if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.z))
            return "base " + std::to_string(c + 1) + " needs finite coordinates";
    }
    if (!(p.bar_length > 0.0) || !std::isfinite(p.bar_length)) return "the bar length must be above 0";
    if (p.jitter < 0 || p.jitter > 1000) return "the jitter must be 0 to 1000 counts";
    return {};
}

int64_t probe_move_ms(Vec3 a, Vec3 b) {
    const double ms = std::ceil(norm(b - a) * 1000.0 / kProbeSpeed);
    return std::max<int64_t>(kMinProbeMoveMs, static_cast<int64_t>(std::min(ms, 3.6e6)));
}

int64_t to_counts(double extension_mm, double scale) {
    const double v = std::round(extension_mm / scale);
    // Far beyond any 24-bit counter; keeps llround-free conversion defined.
    constexpr double kLimit = 4.0e18;
    if (std::isnan(v)) return 0;
    if (v >= kLimit) return static_cast<int64_t>(kLimit);
    if (v <= -kLimit) return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(v);
}

namespace {
// Smooth start and stop: 0 -> 1 with zero speed at both ends.
double ease(int64_t t, int64_t t0, int64_t dur) {
    if (dur <= 0 || t >= t0 + dur) return 1.0;
    if (t <= t0) return 0.0;
    const double u = static_cast<double>(t - t0) / static_cast<double>(dur);
    return u * u * (3.0 - 2.0 * u);
}
} // namespace

RigModel::RigModel(const Clock &clock, uint32_t jitter_seed)
    : clock_(clock), blend_t0_(clock.now_ms() - kModeChangeMs), rng_(jitter_seed) {
    const auto &b = params_.base;
    const Vec3 centre = (b[0] + b[1] + b[2]) * (1.0 / 3.0);
    place_probe(centre + Vec3{0.0, 0.0, 600.0});
}

void RigModel::set_params(const RigParams &p) {
    if (const std::string why = check_params(p); !why.empty()) throw std::invalid_argument(why);
    params_ = p;
}

void RigModel::set_mode(Mode m, int bar_cord) {
    bar_cord = std::clamp(bar_cord, 1, 3);
    if (m == mode_ && (m != Mode::CalibrationBar || bar_cord == bar_cord_)) return;
    const int64_t now = clock_.now_ms();
    blend_from_ = extensions_at(now);
    blend_t0_ = now;
    mode_ = m;
    bar_cord_ = bar_cord;
}

Vec3 Path::start() const { return at(0.0); }

double Path::length() const {
    constexpr double kTwoPi = 6.283185307179586;
    switch (kind) {
    case Kind::Line: return norm(b - a);
    case Kind::Circle: return kTwoPi * radius * turns;
    case Kind::Helix: return std::hypot(kTwoPi * radius, pitch) * turns;
    }
    return 0.0;
}

Vec3 Path::at(double s) const {
    const double len = length();
    s = std::clamp(s, 0.0, len);
    if (kind == Kind::Line) return len > 0.0 ? a + (b - a) * (s / len) : a;
    constexpr double kTwoPi = 6.283185307179586;
    // Turns done; the angle and the rise follow the arc length evenly.
    const double u = len > 0.0 ? turns * s / len : 0.0;
    const double th = kTwoPi * u;
    const double rise = kind == Kind::Helix ? pitch * u : 0.0;
    return a + Vec3{radius * std::cos(th), radius * std::sin(th), rise};
}

const char *path_kind_name(Path::Kind k) {
    switch (k) {
    case Path::Kind::Line: return "line";
    case Path::Kind::Circle: return "circle";
    case Path::Kind::Helix: return "helix";
    }
    return "?";
}

std::string check_path(const Path &p, double speed) {
    auto finite = [](Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
    if (!(speed > 0.0) || !(speed <= kMaxPathSpeed))
        return "the speed must be above 0 and at most " + std::to_string(static_cast<int>(kMaxPathSpeed)) + " mm/s";
    if (!finite(p.a) || !finite(p.b)) return "the path needs finite coordinates";
    if (p.kind != Path::Kind::Line) {
        if (!(p.radius > 0.0) || !std::isfinite(p.radius)) return "the radius must be above 0";
        if (!(p.turns > 0.0) || !(p.turns <= 1000.0)) return "the turns must be above 0 and at most 1000";
        if (!std::isfinite(p.pitch)) return "the pitch must be finite";
    }
    // A run of at most an hour, like a typed move.
    if (!(p.length() / speed <= 3600.0)) return "the path would take more than an hour";
    return {};
}

int64_t RigModel::start_path(const Path &p, double speed_mm_s) {
    if (const std::string why = check_path(p, speed_mm_s); !why.empty()) throw std::invalid_argument(why);
    const int64_t now = clock_.now_ms();
    const Vec3 from = probe_at(now);
    const Vec3 start = p.start();
    // Already there: no approach, the run starts at once.
    const int64_t approach = norm(start - from) < 1e-9 ? 0 : probe_move_ms(from, start);
    legs_.assign(1, Leg{now, from, start, approach});
    tour_ = false;
    path_on_ = true;
    path_ = p;
    path_t0_ = now + approach;
    path_speed_ = speed_mm_s;
    return path_end_ms() - now;
}

int64_t RigModel::path_end_ms() const {
    return path_t0_ + static_cast<int64_t>(std::ceil(path_.length() * 1000.0 / path_speed_));
}

bool RigModel::on_path() const { return path_on_ && clock_.now_ms() < path_end_ms(); }

Vec3 RigModel::probe_at(int64_t t) const {
    if (path_on_ && t >= path_t0_) return path_.at(path_speed_ * static_cast<double>(t - path_t0_) / 1000.0);
    // The last leg that has started decides.
    const Leg *leg = &legs_.front();
    for (const Leg &l : legs_) {
        if (l.t0 > t) break;
        leg = &l;
    }
    if (t <= leg->t0) return leg->from;
    const double s = ease(t, leg->t0, leg->dur);
    return leg->from + (leg->to - leg->from) * s;
}

Vec3 RigModel::probe() const { return probe_at(clock_.now_ms()); }

Vec3 RigModel::probe_target() const {
    if (path_on_) return path_.at(path_.length());
    const int64_t now = clock_.now_ms();
    for (const Leg &l : legs_)
        if (now < l.t0 + l.dur) return l.to;
    return legs_.back().to;
}

void RigModel::place_probe(Vec3 p) {
    legs_.assign(1, Leg{clock_.now_ms(), p, p, 0});
    tour_ = false;
    path_on_ = false;
}

int64_t RigModel::move_probe(Vec3 p) {
    const int64_t now = clock_.now_ms();
    const Vec3 from = probe_at(now);
    const int64_t dur = probe_move_ms(from, p);
    legs_.assign(1, Leg{now, from, p, dur});
    tour_ = false;
    path_on_ = false;
    return dur;
}

void RigModel::start_tour(const std::vector<Vec3> &points) {
    if (points.empty()) return;
    const int64_t now = clock_.now_ms();
    Vec3 from = probe_at(now);
    std::vector<Leg> legs;
    int64_t t = now;
    for (const Vec3 &p : points) {
        const int64_t dur = probe_move_ms(from, p);
        legs.push_back(Leg{t, from, p, dur});
        t += dur + kTourRestMs;
        from = p;
    }
    legs_ = std::move(legs);
    tour_ = true;
    path_on_ = false;
}

void RigModel::stop_tour() {
    if (tour_ || path_on_) place_probe(probe());
}

int64_t RigModel::motion_end_ms() const {
    const Leg &last = legs_.back();
    int64_t end = last.t0 + last.dur + (tour_ ? kTourRestMs : 0);
    if (path_on_) end = std::max(end, path_end_ms());
    return std::max(end, blend_t0_ + kModeChangeMs);
}

bool RigModel::touring() const { return tour_ && clock_.now_ms() < motion_end_ms(); }

std::array<double, 3> RigModel::probe_distances() const {
    const Vec3 p = probe();
    std::array<double, 3> r{};
    for (int c = 0; c < 3; ++c) r[c] = norm(p - params_.base[c]);
    return r;
}

std::array<double, 3> RigModel::target_extensions(int64_t t) const {
    const auto &b = params_.base;
    switch (mode_) {
    case Mode::ZeroPosition: return {0.0, 0.0, 0.0};
    case Mode::CalibrationBar: {
        std::array<double, 3> e{0.0, 0.0, 0.0};
        e[bar_cord_ - 1] = params_.bar_length + errors_.bar[bar_cord_ - 1];
        return e;
    }
    case Mode::BaseDistances:
        // Each cord runs from its own base to the next one.
        return {norm(b[1] - b[0]) + errors_.base[0], norm(b[2] - b[1]) + errors_.base[1],
                norm(b[0] - b[2]) + errors_.base[2]};
    case Mode::Probe: {
        const Vec3 p = probe_at(t);
        std::array<double, 3> e{};
        for (int c = 0; c < 3; ++c) e[c] = norm(p - b[c]) - params_.top_cord[c];
        return e;
    }
    }
    return {0.0, 0.0, 0.0};
}

std::array<double, 3> RigModel::extensions_at(int64_t t) const {
    std::array<double, 3> e = target_extensions(t);
    const double s = ease(t, blend_t0_, kModeChangeMs);
    if (s < 1.0)
        for (int c = 0; c < 3; ++c) e[c] = blend_from_[c] + (e[c] - blend_from_[c]) * s;
    return e;
}

std::array<double, 3> RigModel::extensions() const { return extensions_at(clock_.now_ms()); }

std::array<int64_t, 3> RigModel::exact_positions() const {
    const std::array<double, 3> e = extensions();
    return {to_counts(e[0], params_.scale[0]), to_counts(e[1], params_.scale[1]),
            to_counts(e[2], params_.scale[2])};
}

std::array<int64_t, 3> RigModel::positions() {
    std::array<int64_t, 3> n = exact_positions();
    if (params_.jitter > 0) {
        std::uniform_int_distribution<int> d(-params_.jitter, params_.jitter);
        for (int64_t &v : n) v += d(rng_);
    }
    return n;
}

std::optional<Vec3> RigModel::probe_in_measuring_frame() const {
    const auto &b = params_.base;
    const Vec3 u = b[1] - b[0];
    const double lu = norm(u);
    if (!(lu > 0.0)) return std::nullopt;
    const Vec3 ex = u * (1.0 / lu);
    const Vec3 w = b[2] - b[0];
    const Vec3 v = w - ex * dot(w, ex);
    const double lv = norm(v);
    // Bases (nearly) in line: no frame.
    if (!(lv > 1e-9 * std::max(lu, norm(w)))) return std::nullopt;
    const Vec3 ey = v * (1.0 / lv);
    const Vec3 ez = cross(ex, ey);
    const Vec3 d = probe() - b[0];
    return Vec3{dot(d, ex), dot(d, ey), dot(d, ez)};
}

const char *preset_name(SetupPreset p) { return p == SetupPreset::Workshop ? "workshop" : "ideal"; }

bool parse_preset(const std::string &name, SetupPreset &out) {
    if (name == "ideal") out = SetupPreset::Ideal;
    else if (name == "workshop") out = SetupPreset::Workshop;
    else return false;
    return true;
}

SetupErrors draw_setup_errors(SetupPreset p, uint32_t seed) {
    SetupErrors e;
    if (p == SetupPreset::Ideal) return e;
    // mt19937's raw output is fixed by the standard; the distributions of
    // <random> are not, so the uniform value is made here.
    std::mt19937 g(seed);
    auto uniform = [&](double half) { return half * (2.0 * ((static_cast<double>(g()) + 0.5) / 4294967296.0) - 1.0); };
    for (double &v : e.bar) v = uniform(kWorkshopBarError);
    for (double &v : e.base) v = uniform(kWorkshopBaseError);
    for (double &v : e.top) v = uniform(kWorkshopTopError);
    return e;
}

void RigModel::set_setup(SetupPreset p, uint32_t seed) {
    preset_ = p;
    seed_ = seed;
    errors_ = draw_setup_errors(p, seed);
}

std::array<double, 3> RigModel::top_cords_to_type() const {
    if (preset_ == SetupPreset::Ideal) return params_.top_cord;
    std::array<double, 3> t{};
    for (int c = 0; c < 3; ++c) t[c] = std::round((params_.top_cord[c] + errors_.top[c]) * 10.0) / 10.0;
    return t;
}

std::vector<BarPose> RigModel::default_bar_poses(int rounds) const {
    // Around the centre of the bases, rounded to whole mm so that a scenario
    // file can spell the ends exactly.  Directions with components 0, 0.48,
    // 0.6, 0.64, 0.8 or 1 keep the ends exact decimals of the bar length.
    const auto &b = params_.base;
    const Vec3 m = (b[0] + b[1] + b[2]) * (1.0 / 3.0);
    const Vec3 c{std::round(m.x), std::round(m.y), std::round(m.z)};
    struct PoseStart {
        Vec3 start, dir;
    };
    static const PoseStart starts[] = {
        {{-350, -300, 250}, {1, 0, 0}},        {{-300, -350, 250}, {0, 1, 0}},
        {{-400, 200, 300}, {0.6, -0.8, 0}},    {{-300, -300, 200}, {0.6, 0, 0.8}},
        {{300, -300, 200}, {0, 0.6, 0.8}},     {{-500, -200, 250}, {0, 0, 1}},
        {{500, -200, 300}, {0, 0, 1}},         {{0, 500, 450}, {0, 0, 1}},
        {{-350, 0, 700}, {1, 0, 0}},           {{0, -350, 700}, {0, 1, 0}},
        {{-250, -250, 650}, {0.6, 0.8, 0}},    {{-400, 300, 500}, {0.48, -0.6, 0.64}},
        {{400, -350, 400}, {-0.48, 0.6, 0.64}}, {{-350, -300, 1150}, {1, 0, 0}},
        {{300, -350, 1150}, {0, 1, 0}},        {{-300, 300, 1200}, {0.6, 0, -0.8}},
        {{300, 300, 1200}, {0, -0.6, -0.8}},   {{250, -250, 1000}, {-0.6, 0.8, 0}},
    };
    // Shifts that are no round number of counts, so that the rounding of
    // one round does not repeat in the next.
    static const Vec3 shifts[] = {{0, 0, 0},          {-37.3, -41.7, 23.9}, {41.9, 33.1, -17.3}, {-29.7, 47.3, 31.1},
                                  {35.9, -27.1, -23.7}, {-47.9, 13.7, 13.3},  {19.3, -45.1, 37.7}, {51.1, 21.9, -31.9}};
    rounds = std::clamp(rounds, 1, static_cast<int>(std::size(shifts)));
    std::vector<BarPose> out;
    for (int r = 0; r < rounds; ++r)
        for (const PoseStart &s : starts) {
            const Vec3 a = c + s.start + shifts[r];
            out.push_back({a, a + s.dir * params_.bar_length});
        }
    return out;
}

std::vector<Vec3> RigModel::bar_pose_tour(int rounds) const {
    std::vector<Vec3> t;
    for (const BarPose &p : default_bar_poses(rounds)) {
        t.push_back(p.a);
        t.push_back(p.b);
    }
    return t;
}

std::vector<Vec3> RigModel::default_tour() const {
    const auto &b = params_.base;
    const Vec3 c = (b[0] + b[1] + b[2]) * (1.0 / 3.0);
    return {c + Vec3{0, 0, 800},       c + Vec3{-500, -400, 400}, c + Vec3{500, -400, 300},
            c + Vec3{0, 500, 1000},    c + Vec3{-300, 200, 150},  c + Vec3{300, 300, 600},
            c + Vec3{0, 0, 600}};
}

} // namespace kdx::rig
