// Alignment of measured points to the model: point-to-plane ICP (best fit
// to the surfaces), started from picked pairs, from a given pose or from
// principal axes.  A fit that does not converge, that the points do not
// determine, or whose residual lies far above the points' uncertainty is
// a failure, never a pose to use.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deviation.h"
#include "facenominal.h"
#include "fit.h"
#include "model.h"

namespace kdx::inspect {

// Point `point` (index into the points) lies roughly at `on_model`.
struct PointPair {
    std::size_t point = 0;
    Vec3 on_model = Vec3::Zero();
};

struct AlignOptions {
    std::vector<std::size_t> use; // indices of the points to fit; empty: all
    // The points are the tip's centre: the surface lies this far inside them, mm.
    double tip_radius = 0;
    int max_iterations = 100;
    // Converged when the last step moved no fitted point by more than this, mm.
    double converge = 1e-9;
    // Failed when the residual RMS exceeds this many times the points' RMS
    // standard uncertainty along the normals (with covariances) ...
    double max_rms_ratio = 10;
    // ... or, without covariances, this many mm.
    double max_rms = 0.5;
    unsigned threads = 0;
    Progress progress;
};

struct Alignment {
    bool ok = false;
    bool cancelled = false;
    std::string error;  // why it failed, in plain words
    std::string method; // "none", "best-fit", "auto", "3-2-1 faces"
    Pose pose;
    std::optional<PoseCov> cov; // from the points' covariances
    double rms = 0;             // mm, of the fitted points' distances
    std::size_t points = 0;     // fitted
    int iterations = 0;
    // Automatic start: the best distinct alternative's residual, so that a
    // symmetric part shows as ambiguous.
    std::optional<double> runner_up_rms;
    std::optional<Pose> runner_up;
    std::vector<std::string> notes;
};

// The rigid pose that carries the pairs' points onto their model places
// (least squares); `error` when fewer than 3 or all in a line.
std::optional<Pose> pose_from_pairs(std::span<const Vec3> points, std::span<const PointPair> pairs,
                                    std::string &error);

// A whole text that is one finite number, as the pairs file and the
// command's options take it.
bool parse_number(const std::string &t, double &out);

// Lines "N x y z" of the file `path`: the point numbered N lies near
// (x, y, z) on the model; blank lines and lines starting with '#' are
// skipped.  `index_of` gives the index of the point numbered N, none when
// no point has that number.  False and why (naming the path and line).
bool read_pairs(const std::string &path, const std::function<std::optional<std::size_t>(long)> &index_of,
                std::vector<PointPair> &out, std::string &error);

// Best fit from `start`.
Alignment best_fit(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                   const Pose &start, const AlignOptions &opt = {});

// Best fit from picked pairs.
Alignment best_fit_from_pairs(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                              std::span<const PointPair> pairs, const AlignOptions &opt = {});

// Principal axes of the points and of the model's surface, each of the
// four proper (det +1) matchings refined by the best fit; lowest residual wins.
Alignment auto_align(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                     const AlignOptions &opt = {});

// 3-2-1 on the model's faces.  Each measured feature (the measuring frame)
// with its nominal from the face of the model its points lie on
// (facenominal.h), in the measuring frame as placed through the pose the
// face was found with; or why it has none.
struct FaceDatum {
    std::string name;
    features::Feature measured;
    std::optional<features::Feature> nominal;
    std::string no_nominal;
};

// The primary is a plane.  The secondary is an axis (cylinder, cone or
// line), or with `secondary_to` a centre: the direction runs from its
// centre to that one's.  The origin and both centres are a point, a
// sphere or a circle.
struct FaceFrame {
    FaceDatum primary, secondary;
    std::optional<FaceDatum> secondary_to;
    FaceDatum origin;
};

struct FaceFrameOptions {
    // A secondary direction closer than this to the primary plane's normal
    // fixes the turn about that normal too poorly: refused, degrees.
    double min_secondary_deg = 5;
    // A circle's centre is fixed by the model only across its cylinder's
    // axis: used as a centre, that axis must be square to the primary
    // plane (within this, degrees), so that the plane takes up the rest.
    double max_centre_tilt_deg = 0.01;
};

// The pose that carries the 3-2-1 frame of the measured features (primary
// plane: z; the secondary direction projected into it: x; the origin's
// point projected onto it: the origin) onto the same frame built from
// their nominals in the model's frame.  `at` is the pose the nominals were
// found with.  Its covariance is propagated from the measured features'
// (taken as independent of each other); none, and a note saying why, when
// one of them has none.  The nominals are the model's exact faces: they
// add none.
Alignment align_321_on_faces(const FaceFrame &f, const Pose &at, const FaceFrameOptions &opt = {});

// The same, finding each feature's face and nominal first (face_nominal,
// with the points as placed by `at`).
struct FaceFeature {
    std::string name;
    features::Feature fitted; // measuring frame
    std::vector<Vec3> points; // the ones it was fitted to
};
struct FaceFeatures {
    FaceFeature primary, secondary;
    std::optional<FaceFeature> secondary_to;
    FaceFeature origin;
};
Alignment align_321_on_model(const Model &model, const Pose &at, const std::optional<PoseCov> &at_cov,
                             const FaceFeatures &f, const FaceNominalOptions &nominal_opt = {},
                             const FaceFrameOptions &opt = {});

} // namespace kdx::inspect
