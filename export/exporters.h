// Exports of points and fitted features: CSV, PLY (ASCII) and DXF R12.
// Numbers are written with six decimals and '.', whatever the locale.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "namedfeature.h"
#include "pointset.h"

namespace kdx::exports {

using kdx::features::Judged;
using kdx::features::NamedFeature;
using kdx::features::NamedRelation;
using kdx::points::Entry;
using kdx::points::PointSet;
using kdx::points::Vec3;

// `which`: indices into set.entries(); gaps ("illegal") are left out.
std::string to_csv(const PointSet &set, const std::vector<int> &which);
std::string to_ply(const PointSet &set, const std::vector<int> &which);
std::string to_dxf(const PointSet &set, const std::vector<int> &which);

// The same in a named frame (the part's): every point carried into it, and
// the frame named in the file (a CSV line "# frame: NAME" before the column
// names, a PLY comment, a DXF 999 comment).  The 95% radius does not
// change with the frame.
std::string to_csv(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame);
std::string to_ply(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame);
std::string to_dxf(const PointSet &set, const std::vector<int> &which, const kdx::features::Frame &frame);

// Fitted features in `frame` (each given in the measuring frame).
// CSV: "# frame: NAME", the column names (kFeatureCsvColumns), one row a
// feature; a cell is empty where the feature has no such quantity or its
// uncertainty is not known.
std::string features_to_csv(const std::vector<NamedFeature> &features, const kdx::features::Frame &frame);
// DXF: one layer per feature type (kDxfFeatureLayerPrefix + "CIRCLE", ...):
//   circle     a CIRCLE in its own plane (extrusion direction and OCS);
//   line       a LINE over its points' extent along it;
//   plane      a closed 3D POLYLINE, the rectangle along the plane's OCS
//              axes that holds its points' projections;
//   cylinder   CIRCLEs at both ends of its points' extent along the axis,
//   cone       and four LINEs along the surface between them;
//   sphere     three great CIRCLEs, the outlines in the three views;
//   point      a POINT.
// Lines, planes, cylinders and cones without `measured` points have no
// extent and are left out (a 999 comment at the top says so).  Each feature's name is
// a TEXT at its point on kDxfFeatureNameLayer.
std::string features_to_dxf(const std::vector<NamedFeature> &features, const kdx::features::Frame &frame);

constexpr const char *kFeatureCsvColumns =
    "name,type,points,n,x_mm,y_mm,z_mm,position_u95_mm,dir_x,dir_y,dir_z,direction_u95_deg,radius_mm,radius_u95_mm,"
    "half_angle_deg,half_angle_u95_deg,form_mm,form_u95_mm,toleranced,value,value_u95,nominal,lower,upper,deviation,"
    "verdict,why";
constexpr const char *kDxfFeatureLayerPrefix = "KORDAVEX_FEATURE_";
constexpr const char *kDxfFeatureNameLayer = "KORDAVEX_FEATURE_NAMES";

// The layer of the DXF's POINT entities, and that of their numbers (each
// point's line in the measurement file, as a TEXT entity at the point).
constexpr const char *kDxfLayer = "KORDAVEX_POINTS";
constexpr const char *kDxfNumberLayer = "KORDAVEX_NUMBERS";
constexpr double kDxfNumberHeight = 5.0; // mm

// Measured points coloured by their deviation from a part's model, as
// CloudCompare and MeshLab show vertex colours: ASCII PLY in the model's
// frame (mm), x y z, red green blue and the deviation itself.
struct DeviationPoint {
    Vec3 p = Vec3::Zero(); // in the model's frame
    double deviation = 0;  // mm, positive outside the material
};
// Green within +-tolerance, red above it, blue below; without one, a ramp
// from blue through green to red over +-range.
std::array<unsigned char, 3> deviation_colour(double deviation, std::optional<double> tolerance, double range);
// The ramp's range is the largest deviation either way; the header names
// the probe tip's radius taken off.
std::string deviations_to_ply(const std::vector<DeviationPoint> &points, std::optional<double> tolerance,
                              double tip_radius);

// Replaces `path` whole (kdx::replace_file): a failed export never leaves a
// cut file, and an export written over keeps its mode.  Returns an empty
// string or the error, which names `path`.
std::string write_file(const std::string &path, const std::string &data);

// `path` with ".ext" added when its file name has no extension of its own.
std::string with_extension(const std::string &path, const std::string &ext);

} // namespace kdx::exports
