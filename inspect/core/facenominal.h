// A fitted feature's nominal from the part's model: the face its points lie
// on (each point's nearest face, as the deviations find it), that face's
// exact surface, carried into the measuring frame through the alignment.
// Only a face of the feature's own kind gives one: a plane a plane, a
// cylinder a cylinder or a circle across it, a cone a cone, a sphere a
// sphere.  Anything else gives none, and says why.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "deviation.h"
#include "fit.h"
#include "model.h"

namespace kdx::inspect {

struct FaceNominalOptions {
    // Share of the points that must lie on the one face.
    double majority = 0.9;
    // Points farther than this from the model's surface lie on no face, mm.
    double max_distance = 1.0;
    // The points are the probe tip's centre: the nominal is the surface
    // moved this far out of the material, where the centre runs, mm.
    double tip_radius = 0;
    // A circle is a section of a cylinder when its plane lies within this
    // angle of square to the axis, degrees: beyond, the section is an
    // ellipse whose fitted circle has no nominal diameter.
    double max_tilt_deg = 2;
    unsigned threads = 0; // 0: the machine's cores
    Progress progress;
};

struct FaceNominal {
    bool ok = false;
    bool cancelled = false;
    std::string why; // when !ok, in plain words
    // The face the points lie on, also when it gives no nominal.
    std::optional<std::size_t> face; // index into Model::faces()
    int face_id = 0;                 // its number in the file, from 1
    FaceType face_type = FaceType::FreeForm;
    double share = 0; // of the points on it
    // The nominal element in the measuring frame, for the tip's centre:
    // kind, point, direction, radius and half angle as features::fit gives
    // them.  Point: on the plane or axis nearest the points' centroid; a
    // circle's centre where the axis crosses the circle's plane.
    // Direction: in the fitted feature's sense; a plane's out of the
    // material.
    features::Feature shape;
    // The face's own radius at `shape.point`, without the tip's, mm.
    double face_radius = 0;
    // The alignment's share in a plane's position along its normal:
    // a standard uncertainty, mm; 0 without the pose's covariance.
    double position_u = 0;
};

// `fitted` is the feature fitted to `points` (measuring frame); `pose`
// carries measured points into the model's frame.
FaceNominal face_nominal(const Model &model, const Pose &pose, const std::optional<PoseCov> &pose_cov,
                         const features::Feature &fitted, std::span<const Vec3> points,
                         const FaceNominalOptions &opt = {});

} // namespace kdx::inspect
