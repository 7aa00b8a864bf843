// The rig: three bases with cords running over encoder pulleys to a probe,
// a calibration bar, and the encoder positions all of that produces.  Pure
// model over an injected clock, so that every motion is reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kdx::rig {

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(Vec3 a, Vec3 b);
Vec3 cross(Vec3 a, Vec3 b);
double norm(Vec3 a);

// Milliseconds on some monotonic time line.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t now_ms() const = 0;
};

class SteadyClock final : public Clock {
public:
    int64_t now_ms() const override;
};

// Time that moves only when told to: tests and the accuracy benchmark.
class ManualClock final : public Clock {
public:
    int64_t now_ms() const override { return now_; }
    void advance(int64_t ms) { now_ += ms; }
    void set(int64_t ms) { now_ = ms; }

private:
    int64_t now_ = 0;
};

enum class Mode { ZeroPosition, CalibrationBar, BaseDistances, Probe };
// "Zero position", "Calibration bar", "Base distances", "Probe".
const char *mode_name(Mode m);

struct RigParams {
    std::array<Vec3, 3> base{{{0.0, 0.0, 0.0}, {2000.0, 0.0, 0.0}, {1000.0, 1732.0, 0.0}}}; // mm
    std::array<double, 3> scale{0.025, 0.025, 0.025}; // true mm per count, > 0
    std::array<double, 3> top_cord{30.0, 30.0, 30.0}; // true cord length at count 0, mm
    double bar_length = 696.73;                       // mm
    int jitter = 0;                                   // counts, each reading off by up to +-jitter
};

// Empty when the parameters describe a rig that can exist; otherwise what is wrong.
std::string check_params(const RigParams &p);

// Motion constants.
constexpr int64_t kModeChangeMs = 1000;  // a mode change (and the bar pull) takes about a second
constexpr int64_t kTourRestMs = 3000;    // a tour rests this long at each point
constexpr double kProbeSpeed = 500.0;    // mm/s for typed moves and tours
constexpr int64_t kMinProbeMoveMs = 500; // even short moves take a moment

// Time a probe move from `a` to `b` takes, ms.
int64_t probe_move_ms(Vec3 a, Vec3 b);

// Extension in mm to an encoder position: extension / scale, rounded to the
// nearest count (halves away from zero); saturates instead of overflowing.
int64_t to_counts(double extension_mm, double scale);

// Setup errors: what the operator's setup captures wrongly, while the true
// geometry and scales stay exact.  `ideal` captures everything exactly;
// `workshop` has the errors of a careful operator with a ruler:
//   bar[c]  cord c pulled the bar length plus this (cord end missed the bar end)
//   base[c] cord c pulled the base-to-base distance plus this
//   top[c]  the top cord shown to type is off by this before rounding to 0.1 mm
enum class SetupPreset { Ideal, Workshop };
const char *preset_name(SetupPreset p); // "ideal", "workshop"
bool parse_preset(const std::string &name, SetupPreset &out);
constexpr double kWorkshopBarError = 0.5;  // mm, uniform in +-this
constexpr double kWorkshopBaseError = 1.5; // mm
constexpr double kWorkshopTopError = 0.5;  // mm
struct SetupErrors {
    std::array<double, 3> bar{}, base{}, top{}; // mm
};
// The same preset and seed give the same errors on every machine.
SetupErrors draw_setup_errors(SetupPreset p, uint32_t seed);

// A path the probe follows at a steady speed: a straight line, a horizontal
// circle, or a helix (a circle rising by `pitch` each turn).  Circles and
// helices start at centre + (radius, 0, 0) and run counter-clockwise seen
// from above.
struct Path {
    enum class Kind { Line, Circle, Helix };
    Kind kind = Kind::Circle;
    Vec3 a;             // Line: start; Circle, Helix: centre (of the first turn)
    Vec3 b;             // Line: end
    double radius = 0;  // mm, Circle and Helix
    double turns = 1;   // Circle and Helix
    double pitch = 0;   // mm per turn, Helix

    Vec3 start() const;
    double length() const; // mm along the path
    // The point `s` mm along the path, clamped to its ends.
    Vec3 at(double s) const;
};
const char *path_kind_name(Path::Kind k); // "line", "circle", "helix"
// Empty when the path can be run at `speed_mm_s`; otherwise what is wrong.
std::string check_path(const Path &p, double speed_mm_s);
constexpr double kMaxPathSpeed = 1000.0; // mm/s

// A bar pose: the two ends of a bar of the rig's bar length.
struct BarPose {
    Vec3 a, b;
};

class RigModel {
public:
    explicit RigModel(const Clock &clock, uint32_t jitter_seed = 1);

    const RigParams &params() const { return params_; }
    // Takes effect at once (the operator has rebuilt the rig); the
    // parameters must pass check_params, otherwise they are refused with
    // std::invalid_argument.
    void set_params(const RigParams &p);

    Mode mode() const { return mode_; }
    int bar_cord() const { return bar_cord_; } // 1..3, the cord on the bar
    // Starts a motion of about a second from where the cords are now to
    // where the mode puts them.  Choosing the mode it is in does nothing.
    // `bar_cord` (1..3) matters only for the calibration bar.
    void set_mode(Mode m, int bar_cord = 1);

    // The probe (kept in every mode; the cords reach it in Probe mode).
    Vec3 probe() const;        // now, on the way during a move
    Vec3 probe_target() const; // where it is going, or where it is
    void place_probe(Vec3 p);  // at once: dragging and the height slider
    int64_t move_probe(Vec3 p); // at kProbeSpeed; returns the duration, ms
    // Moves to each point in turn and rests kTourRestMs at each.
    void start_tour(const std::vector<Vec3> &points);
    void stop_tour();       // the probe stays where it is now (also ends a path)
    bool touring() const;   // a tour is playing (moving or resting)
    // Moves to the path's start (at kProbeSpeed), then along it at
    // `speed_mm_s` without easing, and stops at its end.  Returns the time
    // until the end, ms; a path that fails check_path is refused with
    // std::invalid_argument.
    int64_t start_path(const Path &p, double speed_mm_s);
    bool on_path() const; // a path is being run (or approached)
    int64_t motion_end_ms() const; // clock time when every motion (and tour rest) is over
    bool moving() const { return clock_.now_ms() < motion_end_ms(); }

    // Mm beyond the zero position of cords 1..3, now.
    std::array<double, 3> extensions() const;
    // Encoder positions in counts, now, with fresh jitter on every call.
    std::array<int64_t, 3> positions();
    // Without jitter.
    std::array<int64_t, 3> exact_positions() const;
    // Base-to-probe distances r_c = |P - B_c| (the full cord lengths in Probe mode).
    std::array<double, 3> probe_distances() const;
    // The probe in the measuring frame: base 1 at the origin, base 2 on +x,
    // base 3 in the x-y plane with y >= 0.  Empty when the bases are in line.
    std::optional<Vec3> probe_in_measuring_frame() const;
    // What the operator types as top cords: the cord lengths at count 0,
    // exact with the ideal setup, read off a ruler (0.1 mm) in the workshop.
    std::array<double, 3> top_cords_to_type() const;

    void set_setup(SetupPreset p, uint32_t seed);
    SetupPreset setup_preset() const { return preset_; }
    uint32_t setup_seed() const { return seed_; }
    const SetupErrors &setup_errors() const { return errors_; }

    // Poses of the bar for a bar self-calibration, spread over the working
    // volume at several heights and orientations; both ends exactly the bar
    // length apart.  18 poses a round; each further round (up to 8) repeats
    // them shifted by a few centimetres.  The default, three rounds, is what
    // removes the workshop's setup errors down to about twice the error of
    // an ideal setup (bench/accuracy).
    static constexpr int kBarPosesPerRound = 18;
    static constexpr int kDefaultBarPoseRounds = 3;
    std::vector<BarPose> default_bar_poses(int rounds = kDefaultBarPoseRounds) const;
    // The same as a tour: first end, second end, next pose, ...
    std::vector<Vec3> bar_pose_tour(int rounds = kDefaultBarPoseRounds) const;

    // The built-in tour: a few points spread over the working volume.
    std::vector<Vec3> default_tour() const;

private:
    struct Leg {
        int64_t t0;
        Vec3 from, to;
        int64_t dur;
    };
    std::array<double, 3> target_extensions(int64_t t) const;
    std::array<double, 3> extensions_at(int64_t t) const;
    Vec3 probe_at(int64_t t) const;

    const Clock &clock_;
    RigParams params_;
    Mode mode_ = Mode::ZeroPosition;
    int bar_cord_ = 1;
    // Blend from the extensions at the last mode change to the mode's own.
    std::array<double, 3> blend_from_{0.0, 0.0, 0.0};
    int64_t blend_t0_;
    std::vector<Leg> legs_; // probe motion; rests between legs for tours
    bool tour_ = false;
    // A path run after the last leg: from path_t0_, at path_speed_ mm/s.
    bool path_on_ = false;
    Path path_;
    int64_t path_t0_ = 0;
    double path_speed_ = 0;
    int64_t path_end_ms() const;
    std::mt19937 rng_;
    SetupPreset preset_ = SetupPreset::Ideal;
    uint32_t seed_ = 1;
    SetupErrors errors_;
};

} // namespace kdx::rig
