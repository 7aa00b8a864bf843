// The features a user defines on the points of the followed file: each
// fitted to point numbers (lines of the file, so that it refits as they
// arrive or change) or constructed from two others, with its nominal,
// tolerance and verdict, and the part frame they set up.  Qt-free; the
// window shows it, the sidecar stores its definitions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fit.h"
#include "frame.h"
#include "outline.h"
#include "pointset.h"
#include "relations.h"
#include "tolerance.h"

namespace kdx::features {

namespace fx = kdx::features;

// Point numbers as ranges of lines, "20-35,40".
struct NumberRange {
    long first = 0, last = 0;
    bool operator==(const NumberRange &) const = default;
};
// Line numbers from 1, each range ascending; false and why otherwise.
bool parse_ranges(const std::string &s, std::vector<NumberRange> &out, std::string &why);
std::string format_ranges(const std::vector<NumberRange> &r);
// Ascending runs of the numbers (any order, duplicates allowed).
std::vector<NumberRange> ranges_of(std::vector<long> numbers);

enum class Construct { None, LinePlane, PlanePlane, Midpoint };
const char *construct_name(Construct c); // "", "line-plane", "plane-plane", "midpoint"
std::optional<Construct> construct_from_name(const std::string &s);

// What the user asked of a feature.  With a nominal, the size (diameter, or
// a cone's full angle) is judged against nominal -minus/+plus; without one,
// the form against the zone `plus`.
struct ToleranceSpec {
    std::optional<double> nominal;
    std::optional<double> minus, plus; // both set, or neither
    bool operator==(const ToleranceSpec &) const = default;
};
// "0.05" or "±0.05" (symmetric), "+0.1/-0.05", "" (none); false and why otherwise.
bool parse_tolerance(const std::string &s, double &minus, double &plus, std::string &why);
std::string format_tolerance(const ToleranceSpec &t);
// The tolerance the verdict applies; none when no limits are given.
std::optional<fx::Tolerance> tolerance_of(const ToleranceSpec &t);

struct FeatureDef {
    std::string name;
    fx::Kind kind = fx::Kind::Plane;
    std::vector<NumberRange> points; // fitted features
    Construct construct = Construct::None;
    std::string from_a, from_b; // constructed: the two features' names
    ToleranceSpec tol;
    bool operator==(const FeatureDef &) const = default;
};

// A nominal taken from the face of the part's model that the feature's
// points lie on (found elsewhere: the inspection), in the measuring frame.
// It is not the user's and not kept in the sidecar: it follows the model
// and its alignment.
struct ModelNominal {
    std::string source; // "model face 7"
    std::string detail; // what the face is, in words, for the user
    // A size's nominal is the shape's diameter or full angle; a plane's is
    // its position.
    fx::NominalShape nominal;
    // The model's tolerance on the surface, +-mm: it limits a size or
    // position from the model where no tolerance is typed (a diameter
    // twice it).  None: only a typed one.
    std::optional<double> general;
};

struct Measured {
    FeatureDef def;
    bool ok = false;
    std::string error;    // when !ok: why there is no result
    fx::Feature f;        // in the measuring frame
    fx::Outline outline;  // in the measuring frame, over the points fitted
    std::size_t missing = 0; // numbers of the definition not (yet) in the file, or gaps
    // A plane's or circle's minimum zone is still to come for these points
    // (computed elsewhere, see FeatureSet::set_minimum_zone); the form
    // shown meanwhile is the Gaussian range or an earlier zone.
    bool zone_pending = false;
    // No result yet: its fit, or that of what it is made from, is under way
    // elsewhere (FeatureSet::apply_fit brings it); ok is false meanwhile.
    bool fitting = false;
    // The nominal from the model, or why there is none (empty: no model
    // was asked).  A typed nominal wins over it.
    std::optional<ModelNominal> model;
    std::string no_model_nominal;
};

// What a feature's verdict applies: the tolerance, with its nominal typed
// or from the model, and the nominal plane a plane's position is judged
// against.
struct VerdictBasis {
    std::optional<fx::Tolerance> tolerance;
    const fx::NominalShape *nominal = nullptr; // into the Measured
    bool from_model = false;                   // the nominal is the model's
    bool general = false;                      // ... and so are the limits
};

// What a fitted feature is fitted to now: its points, how count rounding
// reaches each of them (points::Quality::rounding(), which gives their
// covariances too; empty when not all are known), and how many of its
// numbers are missing.
struct FitInput {
    fx::Kind kind = fx::Kind::Plane;
    std::vector<fx::Vec3> points;
    std::vector<fx::Mat3f> rounding;
    std::size_t missing = 0;

    fx::PointErrors errors() const { return fx::PointErrors::rounding(rounding); }
};
FitInput fit_input(const FeatureDef &d, const points::PointSet &set);

// A fit made elsewhere (a worker) with what the set needs of its points:
// the outline over them, made there too since it costs as much as the fit
// on a large feature, and how many numbers were missing.
struct FitDone {
    fx::FitResult r;
    fx::Outline outline;
    std::size_t missing = 0;
};
// The residuals per point are not kept: the set shows none.
FitDone fit_done(fx::FitResult r, const FitInput &in);
// How many lines of `set` the definition's numbers name (illegal ones too).
std::size_t points_defined(const FeatureDef &d, const points::PointSet &set);

struct NominalPoint {
    std::string name;
    fx::Vec3 p = fx::Vec3::Zero();
    bool operator==(const NominalPoint &) const = default;
};
// "name,x,y,z" per line (also ';' or tabs); a first line without numbers is
// a header, and further columns (such as the view's own u95) are ignored.
bool read_nominals(const std::string &text, std::vector<NominalPoint> &out, std::string &why);

struct AlignmentDef {
    enum class Method { None, ThreeTwoOne, BestFit } method = Method::None;
    // 3-2-1, by feature names: secondary_to empty for a line or axis.
    std::string primary, secondary, secondary_to, origin;
    bool flip_z = false, flip_x = false;
    // Best fit: each nominal's name is a feature's (its point or centre) or
    // a point number of the file.
    std::vector<NominalPoint> nominals;
    std::string nominals_file; // where they came from, for the user
    bool operator==(const AlignmentDef &) const = default;
};

struct Residual {
    std::string name;
    bool found = false;
    double distance = 0; // mm
};

class FeatureSet {
public:
    const std::vector<Measured> &items() const { return items_; }
    int find(const std::string &name) const; // index, or -1

    // Adds a feature fitted to these entries of `set`; empty, or why nothing
    // was added.  On more than `largest` points it is added unfitted, for a
    // fit elsewhere (Measured::fitting): that fit says whether the points
    // give the element.
    std::string add_fit(fx::Kind kind, const points::PointSet &set, const std::vector<int> &entries,
                        std::size_t largest = std::size_t(-1));
    // Adds a construction from items a and b; empty, or why nothing was added.
    std::string add_construction(Construct c, int a, int b);
    // Adds a definition as read back; refit() computes it.
    void add_def(FeatureDef d);
    void remove(int i);
    void clear();
    // Empty, or why not (a name in use, or empty).
    std::string rename(int i, const std::string &name);
    void set_tolerance(int i, const ToleranceSpec &t) { items_[i].def.tol = t; }
    void set_points(int i, std::vector<NumberRange> r) { items_[i].def.points = std::move(r); }

    // Fits everything again from `set`, then the constructions and the frame.
    // Features on more than `largest` lines are named in `larger`, when
    // given, for a fit elsewhere (apply_fit): they have no result until it
    // comes (Measured::fitting), nor has what is made from them.
    void refit(const points::PointSet &set, const fx::FitOptions &opt = {}, std::size_t largest = 0,
               std::vector<int> *larger = nullptr);
    // Refits only what lines numbered first..last change: the features
    // defined on them, then the constructions made from those, then the
    // frame.  The indices refitted, in order.
    // Features on more than `largest` lines are left as they are and named
    // in `larger`, when given, for a fit elsewhere (apply_fit).
    std::vector<int> refit_lines(const points::PointSet &set, long first, long last, const fx::FitOptions &opt = {},
                                 std::size_t largest = 0, std::vector<int> *larger = nullptr);
    // A fit of item i made elsewhere (fit_done), then the constructions
    // made from it and the frame; the indices changed.  Nothing in it costs
    // more than the constructions and the frame.
    std::vector<int> apply_fit(int i, const FitDone &d, const points::PointSet &set);
    // True when lines numbered first..last change a result: a feature is
    // defined on one of them, or the part frame is a best fit that may
    // name points by number.
    bool touches(long first, long last) const;
    // Whether a minimum zone would be computed for this feature's kind.
    static bool has_minimum_zone(const Measured &m);
    // A minimum zone computed elsewhere for item i: `current` when it is of
    // the points the item was last fitted to.
    void set_minimum_zone(int i, std::optional<double> width, bool current);

    // The one verdict (fx::judge_feature) on what the feature's tolerance
    // applies to; a feature without a result cannot be decided.
    static fx::Judged judge(const Measured &m);
    // A typed nominal wins.  Without one, a nominal from the model is the
    // size's (a plane: its position), limited by the typed tolerance, or
    // else by the model's general tolerance (not an angle's: degrees are
    // typed).  A plane's typed tolerance stays its form's.
    static VerdictBasis basis(const Measured &m);
    // The nominal from the model for item i, or why there is none; none
    // and no reason: no model is asked.
    void set_model_nominal(int i, std::optional<ModelNominal> n, std::string why);

    // The part frame.
    const AlignmentDef &alignment() const { return align_def_; }
    // Sets the definition and computes it; empty, or why it does not give a frame.
    std::string set_alignment(AlignmentDef d, const points::PointSet &set);
    // As read back: computed with the next refit.
    void restore_alignment(AlignmentDef d) { align_def_ = std::move(d); }
    // The part frame; aligned().error says why there is none.
    const fx::Alignment &aligned() const { return aligned_; }
    std::vector<Residual> residuals() const { return residuals_; }
    // The frame things are shown in: the part frame when there is one and
    // it is chosen, otherwise the measuring frame.
    const fx::Frame &shown_frame() const;
    bool part_frame_shown() const { return show_part_ && aligned_.ok; }
    void show_part_frame(bool on) { show_part_ = on; }
    bool part_frame_chosen() const { return show_part_; }

private:
    void compute(Measured &m, const points::PointSet &set, const fx::FitOptions &opt = {}) const;
    static void settle(Measured &m, const fx::FitResult &r, std::size_t missing, fx::Outline outline, bool with_zone);
    // No result until the fit made elsewhere comes.
    static void await_fit(Measured &m, const points::PointSet &set);
    std::vector<int> follow(const points::PointSet &set, const fx::FitOptions &opt, std::vector<char> changed);
    std::string align(const points::PointSet &set);
    std::string unique_name(fx::Kind k) const;

    std::vector<Measured> items_;
    AlignmentDef align_def_;
    fx::Alignment aligned_;
    std::vector<Residual> residuals_;
    bool show_part_ = false;
    fx::Frame measuring_;
};

// The points a fitted feature uses, from `set` (none for a construction).
std::vector<fx::Vec3> points_of(const FeatureDef &d, const points::PointSet &set);

// The relations between two features that apply to their kinds, each
// labelled ("distance point–plane", …), in the order they are shown.
struct Relation {
    std::string label;
    fx::Value v;
    bool degrees = false;
};
std::vector<Relation> relations(const fx::Feature &a, const fx::Feature &b);
// The constructions two features allow.
std::vector<Construct> constructions(const fx::Feature &a, const fx::Feature &b);

// Number of the feature's points: a kind's word for the user ("Plane").
std::string display_kind(fx::Kind k);

} // namespace kdx::features
