// Alignment of measured points to the model: point-to-plane ICP (best fit
// to the surfaces), started from picked pairs, from a given pose or from
// principal axes.  A fit that does not converge, that the points do not
// determine, or whose residual lies far above the points' uncertainty is
// a failure, never a pose to use.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deviation.h"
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
    std::string method; // "none", "best-fit", "auto"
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

} // namespace kdx::inspect
