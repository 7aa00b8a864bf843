#include "frame.h"

#include <Eigen/Geometry>
#include <cmath>

namespace kdx::features {
namespace {

bool axial(const Feature &f) {
    return f.kind == Kind::Line || f.kind == Kind::Cylinder || f.kind == Kind::Cone;
}

Alignment from_axes(const Feature &primary, Vec3 xdir, const Feature &origin, bool flip_z, bool flip_x,
                    const std::string &name) {
    Alignment a;
    if (primary.kind != Kind::Plane && primary.kind != Kind::Circle) {
        a.error = "the primary feature must be a plane";
        return a;
    }
    Vec3 z = primary.direction.normalized();
    if (flip_z) z = -z;
    Vec3 x = xdir - xdir.dot(z) * z;
    if (x.norm() < 1e-9 * xdir.norm() || !(xdir.norm() > 0)) {
        a.error = "the secondary direction is perpendicular to the primary plane";
        return a;
    }
    x.normalize();
    if (flip_x) x = -x;
    const Vec3 y = z.cross(x);
    Eigen::Matrix3d R;
    R.row(0) = x.transpose();
    R.row(1) = y.transpose();
    R.row(2) = z.transpose();
    const Vec3 o = origin.point - (origin.point - primary.point).dot(z) * z;
    a.frame.name = name;
    a.frame.from_measuring.linear() = R;
    a.frame.from_measuring.translation() = -R * o;
    a.ok = true;
    return a;
}

} // namespace

Feature Frame::feature(const Feature &m) const {
    Feature f = m;
    const Eigen::Matrix3d R = from_measuring.linear();
    f.point = from_measuring * m.point;
    f.direction = R * m.direction;
    Eigen::Matrix<double, kParams, kParams> T = Eigen::Matrix<double, kParams, kParams>::Identity();
    T.block<3, 3>(0, 0) = R;
    T.block<3, 3>(3, 3) = R;
    f.u.cov = T * m.u.cov * T.transpose();
    if (m.u.setup.cols() > 0) f.u.setup = T * m.u.setup;
    return f;
}

Frame Frame::inverse() const {
    Frame f;
    f.name = "measuring";
    f.from_measuring = from_measuring.inverse(Eigen::Isometry);
    return f;
}

Alignment align_321(const Feature &primary, const Feature &secondary, const Feature &origin, bool flip_z, bool flip_x,
                    const std::string &name) {
    if (!axial(secondary)) {
        Alignment a;
        a.error = "the secondary feature must be a line or an axis";
        return a;
    }
    return from_axes(primary, secondary.direction, origin, flip_z, flip_x, name);
}

Alignment align_321(const Feature &primary, const Feature &from, const Feature &to, const Feature &origin, bool flip_z,
                    bool flip_x, const std::string &name) {
    return from_axes(primary, to.point - from.point, origin, flip_z, flip_x, name);
}

Alignment align_best_fit(const std::vector<Vec3> &measured, const std::vector<Vec3> &nominal, const std::string &name) {
    Alignment a;
    if (measured.size() != nominal.size()) {
        a.error = "as many measured points as nominal ones are needed";
        return a;
    }
    if (measured.size() < 3) {
        a.error = "a best fit needs at least 3 points";
        return a;
    }
    Eigen::Matrix3Xd src(3, measured.size()), dst(3, nominal.size());
    for (std::size_t i = 0; i < measured.size(); ++i) {
        src.col(i) = measured[i];
        dst.col(i) = nominal[i];
    }
    // Three or more points on one line leave the turn about that line open.
    const Eigen::Matrix3Xd centred = dst.colwise() - dst.rowwise().mean();
    Eigen::JacobiSVD<Eigen::Matrix3Xd> svd(centred);
    const auto sv = svd.singularValues();
    if (!(sv[1] > 1e-9 * sv[0])) {
        a.error = "the nominal points lie on a line: they do not fix the part";
        return a;
    }
    const Eigen::Matrix4d T = Eigen::umeyama(src, dst, false);
    a.frame.name = name;
    a.frame.from_measuring.matrix() = T;
    double ss = 0;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const double r = (a.frame.point(measured[i]) - nominal[i]).norm();
        a.residuals.push_back(r);
        ss += r * r;
    }
    a.rms = std::sqrt(ss / double(measured.size()));
    a.ok = true;
    return a;
}

} // namespace kdx::features
