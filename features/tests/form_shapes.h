// Elements with and without a known form error, for the form's Monte
// Carlo tests: where the probe touches them.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

#include "fit.h"

namespace kdx::features {

struct FormShape {
    const char *name;
    Kind kind;
    int n;
    // Touch i, moved by s (mm) along the surface, with form amplitude e (mm).
    std::function<Vec3(int i, double s, double e)> at;
    double amplitude; // mm, the known form's
};

// About o, with (u, v, w) an orthonormal frame, w the axis or normal.
inline std::vector<FormShape> form_shapes(const Vec3 &o, const Vec3 &u, const Vec3 &v, const Vec3 &w) {
    constexpr double kPi = 3.14159265358979323846;
    auto radial = [u, v](double t) { return Vec3(std::cos(t) * u + std::sin(t) * v); };
    const double psi = 20 * kPi / 180;
    return {
        {"line, bowed", Kind::Line, 12,
         [=](int i, double s, double e) {
             const double x = -55 + 10.0 * i + s;
             return Vec3(o + x * u + e * (1 - x * x / 3025) * v);
         }, 0.010},
        {"plane, saddle", Kind::Plane, 25,
         [=](int i, double s, double e) {
             const double x = -60 + 30.0 * (i % 5) + s, y = -40 + 20.0 * (i / 5) - s;
             return Vec3(o + x * u + y * v + e * (x * y / 2400) * w);
         }, 0.010},
        {"circle, oval", Kind::Circle, 16,
         [=](int i, double s, double e) {
             const double a = 2 * kPi * i / 16 + s / 20;
             return Vec3(o + (20 + 0.5 * e * std::cos(2 * a)) * radial(a));
         }, 0.010},
        {"sphere, oval", Kind::Sphere, 20,
         [=](int i, double s, double e) {
             const double a = 2 * kPi * (i % 8) / 8 + s / 15, pol = (0.4 + 0.35 * (i / 8)) * kPi / 2 + s / 30;
             return Vec3(o + (15 + 0.5 * e * std::cos(2 * a)) * (std::cos(pol) * w + std::sin(pol) * radial(a)));
         }, 0.010},
        {"cylinder, oval", Kind::Cylinder, 24,
         [=](int i, double s, double e) {
             const double a = 2 * kPi * (i % 8) / 8 + 0.3 * (i / 8) + s / 20;
             return Vec3(o + (8.0 * (i / 8) + s) * w + (20 + 0.5 * e * std::cos(2 * a)) * radial(a));
         }, 0.010},
        {"cone, oval", Kind::Cone, 24,
         [=](int i, double s, double e) {
             const double a = 2 * kPi * (i % 8) / 8 + 0.3 * (i / 8) + s / 20, z = 6.0 * (i / 8) + 0.3 * s;
             return Vec3(o + z * w + (15 + z * std::tan(psi) + 0.5 * e * std::cos(2 * a)) * radial(a));
         }, 0.010},
    };
}

} // namespace kdx::features
