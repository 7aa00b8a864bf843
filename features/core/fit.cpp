#include "fit.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "minzone.h"

namespace kdx::features {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector2d;
using Eigen::VectorXd;

std::string fmt(const char *f, double a, double b = 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, f, a, b);
    return buf;
}

// A direction without a sign of its own: the largest component positive,
// so that the same points always give the same answer.
bool make_positive(Vec3 &d) {
    Eigen::Index i;
    d.cwiseAbs().maxCoeff(&i);
    if (d[i] < 0) {
        d = -d;
        return true;
    }
    return false;
}

struct Pca {
    Vec3 centroid;
    Vec3 values;  // ascending eigenvalues of the scatter per point
    Mat3 vectors; // matching columns
    double extent; // sqrt of the largest value: the points' spread, mm
};

Pca pca(std::span<const Vec3> pts) {
    Pca r;
    r.centroid = Vec3::Zero();
    for (const Vec3 &p : pts) r.centroid += p;
    r.centroid /= double(pts.size());
    Mat3 s = Mat3::Zero();
    for (const Vec3 &p : pts) {
        const Vec3 d = p - r.centroid;
        s.noalias() += d * d.transpose();
    }
    s /= double(pts.size());
    Eigen::SelfAdjointEigenSolver<Mat3> es(s);
    r.values = es.eigenvalues().cwiseMax(0.0);
    r.vectors = es.eigenvectors();
    r.extent = std::sqrt(r.values[2]);
    return r;
}

// An orthonormal right-handed frame whose third axis is w.
Mat3 frame_around(const Vec3 &w, const Vec3 &u_hint) {
    Vec3 u = u_hint - u_hint.dot(w) * w;
    if (u.norm() < 1e-6) u = w.unitOrthogonal();
    u.normalize();
    Mat3 r;
    r.col(0) = u;
    r.col(1) = w.cross(u);
    r.col(2) = w;
    return r;
}

// The linearised fit's covariance, in the GUM way: with the fit's Jacobian
// J (rows: residuals, columns: the fit's own parameters) and the residuals'
// covariance S, cov = (J'J)^-1 J' S J (J'J)^-1.  Each point gives `d`
// consecutive residuals whose gradients with respect to the point are the
// rows of G; the points are independent, so S is block diagonal with
// blocks G_i C_i G_i'.  M maps the fit's parameters to the public ones.
struct Work {
    FitResult res;
    MatrixXd J, G;
    int d = 1;
    Eigen::Matrix<double, kParams, Eigen::Dynamic> M;
    bool slow = false;        // the iteration stopped before it converged
    int iterations = 0;       // Gauss-Newton steps taken
    bool need_g = false;      // covariances given: J and G per residual are needed
    MatrixXd jtj;             // J'J, when a fit gives it without J
    VectorXd rows;            // every residual, d per point, when d > 1
    // The plane's J and G are not held for every point: its rows are made
    // again a block at a time from the points, in the frame R at `origin`.
    std::span<const Vec3> pts;
    bool plane_rows = false;
    Mat3 R = Mat3::Identity();
    Vec3 origin = Vec3::Zero();
};

// Which residuals are the smallest and the largest: the form's extremes.
struct Extremes {
    std::size_t imin = 0, imax = 0;
};

// Residual r of point i's kind c (one kind for most elements; across and
// along for the line's and the circle's two).
double residual_at(const Work &w, std::size_t i, std::size_t c) {
    return w.rows.size() ? w.rows[Eigen::Index(i * std::size_t(w.d) + c)] : w.res.residuals[i];
}

// Residual i's gradient with respect to its point: row i of G.
Vec3 gradient_row(const Work &w, std::size_t i) {
    if (w.plane_rows) return w.R.col(2);
    return w.G.row(Eigen::Index(i)).transpose();
}

// Calls f(first, J, G) for blocks of points: J's and G's rows d (i - first)
// on are those of point i.
template <class F>
void for_each_block(const Work &w, F &&f) {
    if (!w.plane_rows) {
        f(std::size_t{0}, w.J, w.G);
        return;
    }
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = w.pts.size();
    MatrixXd J, G;
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t m = std::min(kBlock, n - first);
        J.resize(Eigen::Index(m), 3);
        G.resize(Eigen::Index(m), 3);
        for (std::size_t i = 0; i < m; ++i) {
            const Vec3 l = w.R.transpose() * (w.pts[first + i] - w.origin);
            const Vec3 row(-1, l.x(), l.y());
            J.row(Eigen::Index(i)) = row.transpose();
            G.row(Eigen::Index(i)) = w.R.col(2).transpose();
        }
        f(first, J, G);
    }
}

struct Propagation {
    Eigen::MatrixXd ainv;    // (J'J)^-1
    ParamCov unit;           // M (J'J)^-1 M': for unit, uncorrelated errors across the surface
    std::optional<ParamCov> cov;
    // Per kind of residual, the sum of its squares over their variances
    // from the points' covariances (those with a variance).
    std::vector<double> chi;
    // The variances of the form's two extreme points' residuals, d each.
    std::vector<double> var_min, var_max;
};

// With `rows` (every residual), the residuals of each kind c with
// factor[c] > 0 count for what they are where they exceed what the point's
// covariance explains: a residual e with leverage h stands for a variance
// e^2 / (1 - h)^2 (the jackknife's, which sees that a point the fit leans on
// hides its own deviation), and that kind's variances are multiplied by
// factor[c].  Without them, the residuals' chi-square is summed and the
// extremes' variances kept.
Propagation propagate(const Work &w, const MatrixXd &jtj, const PointErrors &errs, const Extremes &x,
                      const double *rows = nullptr, const std::vector<double> &factor = {}) {
    Propagation p;
    const int d = w.d;
    p.ainv = jtj.ldlt().solve(MatrixXd::Identity(jtj.rows(), jtj.cols()));
    p.unit = w.M * p.ainv * w.M.transpose();
    if (errs.empty()) return p;
    const Eigen::Index k = jtj.cols();
    MatrixXd mid = MatrixXd::Zero(k, k);
    p.chi.assign(std::size_t(d), 0.0);
    for_each_block(w, [&](std::size_t first, const MatrixXd &J, const MatrixXd &G) {
        const std::size_t end = std::min(errs.size(), first + std::size_t(J.rows() / d));
        for (std::size_t i = first; i < end; ++i) {
            const Eigen::Index at = Eigen::Index(i - first) * d;
            const auto g = G.middleRows(at, d);
            MatrixXd s = g * errs.covariance(i) * g.transpose();
            const auto ji = J.middleRows(at, d);
            for (int r = 0; rows && r < d && std::size_t(r) < factor.size(); ++r) {
                const double f = factor[std::size_t(r)];
                if (!(f > 0)) continue;
                const double h = std::min(0.99, ji.row(r).dot(p.ainv * ji.row(r).transpose()));
                const double e = rows[i * std::size_t(d) + std::size_t(r)] / (1 - h);
                const double grow = std::sqrt(f * std::max(1.0, e * e / s(r, r)));
                s.row(r) *= grow;
                s.col(r) *= grow;
            }
            mid.noalias() += ji.transpose() * s * ji;
            if (rows) continue;
            for (int r = 0; r < d; ++r) {
                const double v = s(r, r), e = residual_at(w, i, std::size_t(r));
                if (v > 0) p.chi[std::size_t(r)] += e * e / v;
                if (i == x.imin) p.var_min.push_back(v);
                if (i == x.imax) p.var_max.push_back(v);
            }
        }
    });
    p.cov = w.M * (p.ainv * mid * p.ainv) * w.M.transpose();
    return p;
}

// The 95% quantile of the chi-square distribution with `dof` degrees of
// freedom (Wilson and Hilferty's cube-root normal approximation, within a
// percent from 1 degree of freedom up).
double chi_square_95(double dof) {
    const double a = 2.0 / (9.0 * dof);
    const double c = 1 - a + 1.6448536269514722 * std::sqrt(a);
    return dof * c * c * c;
}

// The 97.5% quantile of Student's t with `dof` degrees of freedom: exact
// for the fewest, Cornish and Fisher's expansion about the normal beyond.
double student_975(double dof) {
    static const double few[] = {12.7062047, 4.30265273, 3.18244631, 2.77644511};
    if (dof < 1) return std::numeric_limits<double>::infinity();
    if (dof < 5) return few[int(dof) - 1];
    const double z = kK95, z3 = z * z * z, z5 = z3 * z * z, z7 = z5 * z * z;
    return z + (z3 + z) / (4 * dof) + (5 * z5 + 16 * z3 + 3 * z) / (96 * dof * dof) +
           (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * dof * dof * dof);
}

double worst(const Mat3 &c) {
    Eigen::SelfAdjointEigenSolver<Mat3> es(c);
    return std::sqrt(std::max(0.0, es.eigenvalues()[2]));
}

// Condition of J'J scaled to a unit diagonal: a measure of rank deficiency that does
// not depend on the units of the parameters.
double condition(const MatrixXd &jtj) {
    const VectorXd scale = jtj.diagonal().cwiseSqrt();
    for (Eigen::Index i = 0; i < scale.size(); ++i)
        if (!(scale[i] > 0)) return std::numeric_limits<double>::infinity();
    const MatrixXd b = scale.cwiseInverse().asDiagonal() * jtj * scale.cwiseInverse().asDiagonal();
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(b);
    const double lo = es.eigenvalues()[0], hi = es.eigenvalues()[es.eigenvalues().size() - 1];
    return lo > 0 ? hi / lo : std::numeric_limits<double>::infinity();
}

// Gauss-Newton with step halving.  `eval(state, r, J)` gives the residuals
// and, when J is not null, their Jacobian at the state; `move(state, step)`
// gives the state moved by a step of the fit's parameters.  Stops when a
// step no longer changes the parameters (relative to `scale`) or no longer
// lowers the sum of squares.  False when the steps stop being finite or
// `give_up(state)` says the estimate has run off (a degenerate shape);
// `*slow` is set when it ran out of iterations first.  Every iteration
// costs a few passes over the points, so both the iterations and the
// halvings within one are bounded: a million points answer in seconds.
constexpr int kMaxIterations = 100;

template <class State, class Eval, class Move, class GiveUp>
bool gauss_newton_until(State &s, Eval &&eval, Move &&move, double scale, bool *slow, int *iterations,
                        GiveUp &&give_up, int max_iter = kMaxIterations) {
    VectorXd r, rt;
    MatrixXd J;
    eval(s, r, &J);
    double cost = r.squaredNorm();
    // A degenerate shape creeps along a valley (a radius growing without
    // end): steps that are not small but lower the sum of squares by next
    // to nothing.  Ten of those in a row and it stops, as not converged.
    double cost_before = cost;
    for (int it = 0; it < max_iter; ++it) {
        if (it > 0 && it % 10 == 0) {
            if (cost_before - cost <= 1e-4 * cost_before) break;
            cost_before = cost;
        }
        ++*iterations;
        const VectorXd step = J.colPivHouseholderQr().solve(-r);
        if (!step.allFinite()) return false;
        double lambda = 1;
        bool moved = false;
        for (int h = 0; h < 30; ++h, lambda *= 0.5) {
            State t = move(s, lambda * step);
            eval(t, rt, nullptr);
            const double c = rt.squaredNorm();
            if (std::isfinite(c) && c <= cost) {
                s = t;
                moved = true;
                const bool small = lambda * step.norm() <= 1e-14 * scale;
                const bool flat = cost - c <= 1e-15 * cost;
                cost = c;
                if (small || (flat && lambda * step.norm() <= 1e-9 * scale)) return true;
                break;
            }
        }
        if (!moved) return true; // at the floor of rounding
        if (give_up(s)) return false;
        eval(s, r, &J);
    }
    *slow = true;
    return true;
}

template <class State, class Eval, class Move>
bool gauss_newton(State &s, Eval &&eval, Move &&move, double scale, bool *slow, int *iterations,
                  int max_iter = kMaxIterations) {
    return gauss_newton_until(s, eval, move, scale, slow, iterations, [](const State &) { return false; }, max_iter);
}

// --- the elements ---------------------------------------------------------

bool fail(FitResult &r, std::string why) {
    r.ok = false;
    r.error = std::move(why);
    return false;
}

// Points that coincide or lie on a line or in a plane, relative to their
// own spread: the checks before any fit.
constexpr double kFlatRatio = 1e-9;

bool spread_ok(std::span<const Vec3> pts, const Pca &p, Kind k, FitResult &r) {
    if (!(p.extent > 1e-12 * (1.0 + p.centroid.norm())))
        return fail(r, "the points coincide");
    // The spreads off the principal line and plane, from the points
    // themselves: the small eigenvalues carry the rounding of the large one.
    double off_line = 0, off_plane = 0;
    for (const Vec3 &q : pts) {
        const Vec3 d = q - p.centroid;
        const double a = d.dot(p.vectors.col(0)), b = d.dot(p.vectors.col(1));
        off_line += a * a + b * b;
        off_plane += a * a;
    }
    const double mid = std::sqrt(off_line / double(pts.size())), low = std::sqrt(off_plane / double(pts.size()));
    if (k != Kind::Line && mid <= kFlatRatio * p.extent)
        return fail(r, std::string("the points lie on a line: no ") + kind_name(k));
    if ((k == Kind::Sphere || k == Kind::Cylinder || k == Kind::Cone) && low <= kFlatRatio * p.extent)
        return fail(r, std::string("the points lie in a plane: no ") + kind_name(k));
    return true;
}

// Line: closed form.  The least-squares line passes through the centroid
// along the principal direction.  Parameters for the uncertainty, in the
// frame (u, v, w = direction) at the centroid: (x0, y0) moves the line
// across itself, (a, b) tilts it to w + a u + b v.  Two residuals per
// point, its offsets along u and v: x - x0 - a z and y - y0 - b z.
bool fit_line(std::span<const Vec3> pts, const Pca &p, Work &w) {
    Vec3 dir = p.vectors.col(2);
    make_positive(dir);
    const Mat3 R = frame_around(dir, p.vectors.col(1));
    const std::size_t n = pts.size();
    w.d = 2;
    w.J.resize(2 * n, 4);
    w.G.resize(2 * n, 3);
    auto &res = w.res;
    res.residuals.resize(n);
    w.rows.resize(2 * Eigen::Index(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = R.transpose() * (pts[i] - p.centroid);
        w.rows[2 * i] = l.x();
        w.rows[2 * i + 1] = l.y();
        w.J.row(2 * i) << -1, 0, -l.z(), 0;
        w.J.row(2 * i + 1) << 0, -1, 0, -l.z();
        w.G.row(2 * i) = R.col(0).transpose();
        w.G.row(2 * i + 1) = R.col(1).transpose();
        res.residuals[i] = std::hypot(l.x(), l.y());
    }
    w.M.setZero(kParams, 4);
    w.M.block<3, 1>(0, 0) = R.col(0);
    w.M.block<3, 1>(0, 1) = R.col(1);
    w.M.block<3, 1>(3, 2) = R.col(0);
    w.M.block<3, 1>(3, 3) = R.col(1);
    res.feature.point = p.centroid;
    res.feature.direction = dir;
    return true;
}

// Plane: closed form through the centroid, normal along the least
// principal direction.  Parameters, in the frame (u, v, w = normal) at the
// centroid: t moves the plane along w, (a, b) tilts the normal to
// w + a u + b v.  One residual per point: z + a x + b y - t.
bool fit_plane(std::span<const Vec3> pts, const Pca &p, Work &w) {
    Vec3 nrm = p.vectors.col(0);
    make_positive(nrm);
    const Mat3 R = frame_around(nrm, p.vectors.col(2));
    const std::size_t n = pts.size();
    // The largest clouds come here: J'J is summed as it goes, and J and G
    // are made again from the points where the covariances need them.
    w.res.residuals.resize(n);
    Eigen::Matrix3d jtj = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = R.transpose() * (pts[i] - p.centroid);
        const Vec3 row(-1, l.x(), l.y());
        jtj.noalias() += row * row.transpose();
        w.res.residuals[i] = l.z();
    }
    w.jtj = jtj;
    w.pts = pts;
    w.plane_rows = true;
    w.R = R;
    w.origin = p.centroid;
    w.M.setZero(kParams, 3);
    w.M.block<3, 1>(0, 0) = nrm;
    w.M.block<3, 1>(3, 1) = R.col(0);
    w.M.block<3, 1>(3, 2) = R.col(1);
    w.res.feature.point = p.centroid;
    w.res.feature.direction = nrm;
    return true;
}

// Kasa's algebraic circle: x^2 + y^2 = A x + B y + C is linear in A, B, C.
// Close to the answer even on short arcs when the points are good, which is
// all Gauss-Newton needs.
bool kasa2(const std::vector<Vector2d> &q, Vector2d &c, double &r) {
    MatrixXd A(q.size(), 3);
    VectorXd b(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        A.row(i) << q[i].x(), q[i].y(), 1;
        b[i] = q[i].squaredNorm();
    }
    const VectorXd s = A.colPivHouseholderQr().solve(b);
    c = {s[0] / 2, s[1] / 2};
    const double r2 = s[2] + c.squaredNorm();
    if (!s.allFinite() || !(r2 > 0)) return false;
    r = std::sqrt(r2);
    return true;
}

// The circle in its plane.  Parameters (x0, y0, r) directly: the centre in
// the plane's frame and the radius.  One residual per point, its distance
// from the centre less r.
bool circle2(const std::vector<Vector2d> &q, Vector2d &c, double &r, double scale, bool *slow, int *iterations) {
    if (!kasa2(q, c, r)) return false;
    struct S {
        Vector2d c;
        double r;
    } s{c, r};
    auto eval = [&](const S &st, VectorXd &res, MatrixXd *J) {
        res.resize(q.size());
        if (J) J->resize(q.size(), 3);
        for (std::size_t i = 0; i < q.size(); ++i) {
            const Vector2d d = q[i] - st.c;
            const double rho = d.norm();
            res[i] = rho - st.r;
            if (J) J->row(i) << -d.x() / rho, -d.y() / rho, -1;
        }
    };
    auto move = [](const S &st, const VectorXd &step) { return S{st.c + step.head<2>(), st.r + step[2]}; };
    if (!gauss_newton(s, eval, move, scale, slow, iterations)) return false;
    c = s.c;
    r = s.r;
    return true;
}

// The projected circle: the least-squares plane, then the least-squares
// circle of the points projected into it.  Parameters (t, a, b) of the plane as
// for fit_plane and (x0, y0, r) of the circle in the plane's frame at the
// centroid; two residuals per point, across the plane and along the
// radius.  Tilting the plane moves a centre away from the centroid out of
// it: d centre / da = -x0 w.
bool fit_circle_projected(std::span<const Vec3> pts, const Pca &p, Work &w) {
    Vec3 nrm = p.vectors.col(0);
    make_positive(nrm);
    const Mat3 R = frame_around(nrm, p.vectors.col(2));
    const std::size_t n = pts.size();
    std::vector<Vector2d> q(n);
    std::vector<double> h(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = R.transpose() * (pts[i] - p.centroid);
        q[i] = l.head<2>();
        h[i] = l.z();
    }
    Vector2d c;
    double r;
    if (!circle2(q, c, r, p.extent, &w.slow, &w.iterations)) return fail(w.res, "the circle fit did not converge");
    w.d = 2;
    w.J.setZero(2 * n, 6);
    w.G.resize(2 * n, 3);
    w.res.residuals.resize(n);
    w.rows.resize(2 * Eigen::Index(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Vector2d e = (q[i] - c).normalized();
        w.rows[2 * i] = h[i];
        w.rows[2 * i + 1] = (q[i] - c).norm() - r;
        w.J.row(2 * i) << -1, q[i].x(), q[i].y(), 0, 0, 0;
        w.J.row(2 * i + 1) << 0, 0, 0, -e.x(), -e.y(), -1;
        w.G.row(2 * i) = nrm.transpose();
        w.G.row(2 * i + 1) = (e.x() * R.col(0) + e.y() * R.col(1)).transpose();
        w.res.residuals[i] = (q[i] - c).norm() - r;
    }
    w.M.setZero(kParams, 6);
    w.M.block<3, 1>(0, 0) = nrm;
    w.M.block<3, 1>(0, 1) = -c.x() * nrm;
    w.M.block<3, 1>(0, 2) = -c.y() * nrm;
    w.M.block<3, 1>(0, 3) = R.col(0);
    w.M.block<3, 1>(0, 4) = R.col(1);
    w.M.block<3, 1>(3, 1) = R.col(0);
    w.M.block<3, 1>(3, 2) = R.col(1);
    w.M(6, 5) = 1;
    auto &f = w.res.feature;
    f.point = p.centroid + c.x() * R.col(0) + c.y() * R.col(1);
    f.direction = nrm;
    f.radius = r;
    return true;
}

// The circle in space: the one that minimises the sum of squared 3D
// distances from the points, plane and circle together.  A point's distance
// from the circle has two parts, across the circle's plane (h) and along the
// radius in it (rho - r); each is a residual, so their squares add up to
// the squared 3D distance and both stay smooth where a point lies on the
// circle.  The state is a frame (o, u, v, w) with o the centre and w the
// normal; a step (x0, y0, z0, a, b, dr) moves the centre by x0 u + y0 v +
// z0 w, tilts the normal to w + a u + b v and changes the radius; the frame
// is rebuilt after every step.  The projected circle is the start: on a
// whole circle it is already the answer, on an arc with points off the
// plane the two differ.
struct CircleState {
    Vec3 o;
    Mat3 R;
    double r = 0;
};

void eval_circle(std::span<const Vec3> pts, const CircleState &s, VectorXd &res, MatrixXd *J, MatrixXd *G = nullptr) {
    const std::size_t n = pts.size();
    res.resize(2 * Eigen::Index(n));
    if (J) J->resize(2 * Eigen::Index(n), 6);
    if (G) G->resize(2 * Eigen::Index(n), 3);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = s.R.transpose() * (pts[i] - s.o);
        const double rho = std::hypot(l.x(), l.y());
        const double ex = rho > 0 ? l.x() / rho : 1, ey = rho > 0 ? l.y() / rho : 0;
        res[2 * i] = l.z();
        res[2 * i + 1] = rho - s.r;
        if (J) {
            J->row(2 * i) << 0, 0, -1, l.x(), l.y(), 0;
            J->row(2 * i + 1) << -ex, -ey, 0, -ex * l.z(), -ey * l.z(), -1;
        }
        if (G) {
            G->row(2 * i) = s.R.col(2).transpose();
            G->row(2 * i + 1) = (ex * s.R.col(0) + ey * s.R.col(1)).transpose();
        }
    }
}

bool fit_circle(std::span<const Vec3> pts, const Pca &p, Work &w) {
    if (!fit_circle_projected(pts, p, w)) return false;
    CircleState st;
    st.o = w.res.feature.point;
    st.R = frame_around(w.res.feature.direction, p.vectors.col(2));
    st.r = w.res.feature.radius;
    auto eval = [&](const CircleState &t, VectorXd &res, MatrixXd *J) { eval_circle(pts, t, res, J); };
    auto move = [](const CircleState &t, const VectorXd &step) {
        CircleState m;
        m.o = t.o + step[0] * t.R.col(0) + step[1] * t.R.col(1) + step[2] * t.R.col(2);
        m.R = frame_around((t.R.col(2) + step[3] * t.R.col(0) + step[4] * t.R.col(1)).normalized(), t.R.col(0));
        m.r = t.r + step[5];
        return m;
    };
    if (!gauss_newton(st, eval, move, p.extent, &w.slow, &w.iterations))
        return fail(w.res, "the circle fit did not converge");
    Vec3 nrm = st.R.col(2);
    if (make_positive(nrm)) {
        st.R.col(2) = nrm;
        st.R.col(1) = -st.R.col(1);
    }
    VectorXd res;
    eval_circle(pts, st, res, &w.J, &w.G);
    w.d = 2;
    w.res.residuals.resize(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) w.res.residuals[i] = res[2 * i + 1];
    w.rows = res;
    w.M.setZero(kParams, 6);
    w.M.block<3, 1>(0, 0) = st.R.col(0);
    w.M.block<3, 1>(0, 1) = st.R.col(1);
    w.M.block<3, 1>(0, 2) = st.R.col(2);
    w.M.block<3, 1>(3, 3) = st.R.col(0);
    w.M.block<3, 1>(3, 4) = st.R.col(1);
    w.M(6, 5) = 1;
    auto &f = w.res.feature;
    f.point = st.o;
    f.direction = nrm;
    f.radius = st.r;
    return true;
}

// A sphere, cylinder or cone whose radius is this many times its points'
// spread is a plane: the curvature over the points is below any measurement.
constexpr double kMaxRadiusRatio = 1e4;

// Sphere.  Parameters (centre, r) directly, the centre relative to the
// centroid; one residual per point, its distance from the centre less r.
bool fit_sphere(std::span<const Vec3> pts, const Pca &p, Work &w) {
    const std::size_t n = pts.size();
    // Kasa in space: |x|^2 = 2 c.x + C, in coordinates scaled to the spread.
    MatrixXd A(n, 4);
    VectorXd b(n);
    const double sc = 1.0 / p.extent;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = (pts[i] - p.centroid) * sc;
        A.row(i) << l.x(), l.y(), l.z(), 1;
        b[i] = l.squaredNorm();
    }
    const VectorXd s = A.colPivHouseholderQr().solve(b);
    Vec3 c = s.head<3>() / 2;
    const double r2 = s[3] + c.squaredNorm();
    if (!s.allFinite() || !(r2 > 0)) return fail(w.res, "no sphere fits these points");
    struct St {
        Vec3 c;
        double r;
    } st{c / sc, std::sqrt(r2) / sc};
    std::vector<Vec3> l(n);
    for (std::size_t i = 0; i < n; ++i) l[i] = pts[i] - p.centroid;
    auto eval = [&](const St &t, VectorXd &res, MatrixXd *J) {
        res.resize(n);
        if (J) J->resize(n, 4);
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3 d = l[i] - t.c;
            const double rho = d.norm();
            res[i] = rho - t.r;
            if (J) J->row(i) << -d.x() / rho, -d.y() / rho, -d.z() / rho, -1;
        }
    };
    auto move = [](const St &t, const VectorXd &step) { return St{t.c + step.head<3>(), t.r + step[3]}; };
    // A near-flat cloud: the sphere's radius runs off towards infinity and
    // every step costs a pass over the points.  Beyond this the cap's
    // height over its width is below any measurement.
    const double too_large = kMaxRadiusRatio * p.extent;
    const auto flat = [&] { return fail(w.res, "the points are nearly flat: no sphere (its radius would exceed " +
                                                   fmt("%.3g mm)", too_large)); };
    if (st.r > too_large) return flat();
    if (!gauss_newton_until(st, eval, move, p.extent, &w.slow, &w.iterations,
                            [&](const St &t) { return !(t.r < too_large); }))
        return st.r < too_large ? fail(w.res, "the sphere fit did not converge") : flat();
    VectorXd res;
    eval(st, res, &w.J);
    w.G.resize(n, 3);
    for (std::size_t i = 0; i < n; ++i) w.G.row(i) = -w.J.row(i).head<3>();
    w.res.residuals.assign(res.data(), res.data() + n);
    w.M.setZero(kParams, 4);
    w.M.block<3, 3>(0, 0).setIdentity();
    w.M(6, 3) = 1;
    w.res.feature.point = p.centroid + st.c;
    w.res.feature.radius = st.r;
    return true;
}

// Cylinder and cone share their parameterisation.  The state is a frame
// (o, u, v, w) with w along the current axis and o the axis point nearest
// the centroid, plus the radius at o (and for the cone the half angle psi).
// A step (x0, y0, a, b, dr[, dpsi]) moves the axis point to o + x0 u + y0 v
// and tilts the axis to w + a u + b v; the frame is then rebuilt on the new
// axis, so the parameters are always near zero and the Jacobian is
// evaluated where it is simplest.  In the frame a point is (x, y, z) with
// rho = hypot(x, y):
//   cylinder: residual rho - r
//   cone:     residual (rho - r) cos psi - z sin psi, the distance across
//             the generating line; the radius grows by tan psi along w.
struct AxisState {
    Vec3 o;
    Mat3 R;
    double r = 0;
    double psi = 0;
};

AxisState move_axis(const AxisState &s, const VectorXd &step, const Vec3 &centroid, bool cone) {
    AxisState t;
    const Vec3 o = s.o + step[0] * s.R.col(0) + step[1] * s.R.col(1);
    const Vec3 w = (s.R.col(2) + step[2] * s.R.col(0) + step[3] * s.R.col(1)).normalized();
    t.r = s.r + step[4];
    t.psi = cone ? s.psi + step[5] : 0;
    const double shift = (centroid - o).dot(w);
    t.o = o + shift * w;
    if (cone) t.r += shift * std::tan(t.psi);
    t.R = frame_around(w, s.R.col(0));
    return t;
}

void eval_axis(std::span<const Vec3> pts, const AxisState &s, bool cone, VectorXd &res, MatrixXd *J,
               MatrixXd *G = nullptr) {
    const std::size_t n = pts.size();
    res.resize(n);
    if (J) J->resize(n, cone ? 6 : 5);
    if (G) G->resize(n, 3);
    const double cp = std::cos(s.psi), sp = std::sin(s.psi);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 l = s.R.transpose() * (pts[i] - s.o);
        const double rho = std::hypot(l.x(), l.y());
        const double ex = l.x() / rho, ey = l.y() / rho;
        if (!cone) {
            res[i] = rho - s.r;
            if (J) J->row(i) << -ex, -ey, -ex * l.z(), -ey * l.z(), -1;
            if (G) G->row(i) = (ex * s.R.col(0) + ey * s.R.col(1)).transpose();
        } else {
            res[i] = (rho - s.r) * cp - l.z() * sp;
            if (J)
                J->row(i) << -cp * ex, -cp * ey, -cp * ex * l.z() - sp * l.x(), -cp * ey * l.z() - sp * l.y(), -cp,
                    -(rho - s.r) * sp - l.z() * cp;
            if (G) G->row(i) = (cp * (ex * s.R.col(0) + ey * s.R.col(1)) - sp * s.R.col(2)).transpose();
        }
    }
}

// Candidate axes: the three principal directions.  A long cylinder lies
// along the largest, a short one or a ring across the smallest, and a
// symmetric segment has its axis along one of them; each gets an algebraic
// start (a circle, for the cone a circle whose radius is linear in z) and
// the fit with the smallest sum of squares wins.
bool fit_axis(std::span<const Vec3> pts, const Pca &p, bool cone, Work &w) {
    const std::size_t n = pts.size();
    const double sc = 1.0 / p.extent;
    const char *name = cone ? "cone" : "cylinder";
    const double too_large_r = kMaxRadiusRatio * p.extent;
    const auto too_large = [too_large_r](const AxisState &t) { return !(std::fabs(t.r) < too_large_r); };
    const auto flat = [&] {
        return std::string("the points are nearly flat: no ") + name + " (its radius would exceed " +
               fmt("%.3g mm)", too_large_r);
    };
    double best = std::numeric_limits<double>::infinity();
    bool ran_off = false;
    AxisState best_s;
    bool best_slow = false;
    for (int cand = 2; cand >= 0; --cand) {
        const Mat3 R = frame_around(p.vectors.col(cand), p.vectors.col((cand + 1) % 3));
        MatrixXd A(n, cone ? 5 : 3);
        VectorXd b(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3 l = R.transpose() * (pts[i] - p.centroid) * sc;
            if (cone) A.row(i) << l.x(), l.y(), 1, l.z(), l.z() * l.z();
            else A.row(i) << l.x(), l.y(), 1;
            b[i] = l.x() * l.x() + l.y() * l.y();
        }
        const VectorXd s = A.colPivHouseholderQr().solve(b);
        if (!s.allFinite()) continue;
        const Vector2d c(s[0] / 2, s[1] / 2);
        const double r2 = s[2] + c.squaredNorm();
        if (!(r2 > 0)) continue;
        AxisState st;
        st.R = R;
        st.o = p.centroid + (c.x() * R.col(0) + c.y() * R.col(1)) / sc;
        st.r = std::sqrt(r2) / sc;
        if (cone) st.psi = std::atan(s[3] / (2 * std::sqrt(r2)));
        auto eval = [&](const AxisState &t, VectorXd &res, MatrixXd *J) { eval_axis(pts, t, cone, res, J); };
        auto move = [&](const AxisState &t, const VectorXd &step) { return move_axis(t, step, p.centroid, cone); };
        // A few steps from each start, then only the best is followed to
        // the end: a start on a wrong axis can wander for long.
        bool slow = false;
        if (!gauss_newton_until(st, eval, move, p.extent, &slow, &w.iterations, too_large, 8)) {
            ran_off = ran_off || too_large(st);
            continue;
        }
        VectorXd res;
        eval(st, res, nullptr);
        const double cost = res.squaredNorm();
        if (std::isfinite(cost) && cost < best && std::fabs(st.psi) < 1.4) {
            best = cost;
            best_s = st;
            best_slow = slow;
        }
    }
    if (!std::isfinite(best))
        return fail(w.res, ran_off ? flat() : std::string("the ") + name + " fit did not converge");
    AxisState &s = best_s;
    if (best_slow) {
        auto eval = [&](const AxisState &t, VectorXd &res, MatrixXd *J) { eval_axis(pts, t, cone, res, J); };
        auto move = [&](const AxisState &t, const VectorXd &step) { return move_axis(t, step, p.centroid, cone); };
        if (!gauss_newton_until(s, eval, move, p.extent, &w.slow, &w.iterations, too_large))
            return fail(w.res, std::fabs(s.r) < too_large_r ? std::string("the ") + name + " fit did not converge" : flat());
    }
    if (cone && s.psi < 0) { // the axis from the narrow end to the wide end
        s.R.col(2) = -s.R.col(2);
        s.R.col(1) = -s.R.col(1);
        s.psi = -s.psi;
    }
    if (!cone) {
        Vec3 d = s.R.col(2);
        if (make_positive(d)) {
            s.R.col(2) = d;
            s.R.col(1) = -s.R.col(1);
        }
    }
    VectorXd res;
    eval_axis(pts, s, cone, res, &w.J, &w.G);
    w.res.residuals.assign(res.data(), res.data() + n);
    w.M.setZero(kParams, cone ? 6 : 5);
    w.M.block<3, 1>(0, 0) = s.R.col(0);
    w.M.block<3, 1>(0, 1) = s.R.col(1);
    w.M.block<3, 1>(3, 2) = s.R.col(0);
    w.M.block<3, 1>(3, 3) = s.R.col(1);
    w.M(6, 4) = 1;
    if (cone) w.M(7, 5) = 1;
    auto &f = w.res.feature;
    f.point = s.o;
    f.direction = s.R.col(2);
    f.radius = s.r;
    f.half_angle = s.psi;
    return true;
}

} // namespace

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Point: return "point";
    case Kind::Line: return "line";
    case Kind::Plane: return "plane";
    case Kind::Circle: return "circle";
    case Kind::Sphere: return "sphere";
    case Kind::Cylinder: return "cylinder";
    case Kind::Cone: return "cone";
    }
    return "?";
}

std::optional<Kind> kind_from_name(std::string_view name) {
    for (Kind k : {Kind::Point, Kind::Line, Kind::Plane, Kind::Circle, Kind::Sphere, Kind::Cylinder, Kind::Cone})
        if (name == kind_name(k)) return k;
    return std::nullopt;
}

int min_points(Kind k) {
    switch (k) {
    case Kind::Point: return 1;
    case Kind::Line: return 2;
    case Kind::Plane: return 3;
    case Kind::Circle: return 3;
    case Kind::Sphere: return 4;
    case Kind::Cylinder: return 5;
    case Kind::Cone: return 6;
    }
    return 1;
}

Params Feature::params() const {
    Params p;
    p << point, direction, radius, half_angle;
    return p;
}

void summarise_uncertainty(Feature &f) {
    const ParamCov &c = f.u.cov;
    const Mat3 pc = c.block<3, 3>(0, 0);
    if (f.kind == Kind::Plane) {
        f.u.position = std::sqrt(std::max(0.0, f.direction.dot(pc * f.direction)));
    } else {
        f.u.position = worst(pc);
    }
    f.u.direction = worst(c.block<3, 3>(3, 3));
    f.u.radius = std::sqrt(std::max(0.0, c(6, 6)));
    f.u.half_angle = std::sqrt(std::max(0.0, c(7, 7)));
}

void add_shared_covariance(Feature &f, const ParamCov &shared) {
    if (!f.u.known) return;
    f.u.cov += shared;
    summarise_uncertainty(f);
}

Feature make_point(const Vec3 &p, const std::optional<Mat3> &cov) {
    Feature f;
    f.kind = Kind::Point;
    f.n = 1;
    f.point = p;
    if (cov) {
        f.u.known = true;
        f.u.cov.block<3, 3>(0, 0) = *cov;
        f.u.position = worst(*cov);
    }
    return f;
}

namespace {

FitResult fit_impl(Kind kind, std::span<const Vec3> pts, const PointErrors &errs, const FitOptions &opt,
                   bool projected);

// The offset of q from a line across it, along `dir`.
double line_offset(const Feature &f, const Vec3 &q, const Vec3 &dir) {
    const Vec3 d = q - f.point;
    return (d - d.dot(f.direction) * f.direction).dot(dir);
}

double quantile(std::vector<double> v, double p) {
    const double at = p * double(v.size() - 1);
    const std::size_t i = std::size_t(at);
    std::nth_element(v.begin(), v.begin() + Eigen::Index(i), v.end());
    const double a = v[i];
    if (i + 1 >= v.size()) return a;
    const double b = *std::min_element(v.begin() + Eigen::Index(i) + 1, v.end());
    return a + (at - double(i)) * (b - a);
}

// The form's noise floor and its 95% interval, from the points' errors by
// a Monte Carlo through the same fit: the perfect feature's points (each
// measured point moved onto the fitted element along its residuals) with
// noise drawn as each point's error arises, fitted again: for the
// instrument's points one count's uniform rounding per cord through their
// factor, for points known only by a covariance normal noise of it.  The
// form is made of the extreme residuals, so the noise's tails matter: the
// rounding's are much shorter than the normal's.
// Each draw k gives the form N_k of noise alone and the difference d_k that
// the noise makes between the two points that are the measured form's
// extremes.  A feature of true form t then reads about max(t + d_k, N_k):
// the extremes' own difference where the form stands out of the noise, the
// noise's form where it does not.  The interval holds every t for which the
// measured form lies between the 2.5% and 97.5% quantiles of that reading
// (Neyman's construction).
constexpr int kNoiseDraws = 60;

// The draws' seed, from the points themselves: the same points always give
// the same interval, and each measurement its own draws.  With one seed for
// all, the few dozen draws' error in a 2.5% quantile would be the same for
// every measurement of a layout, a bias: coverage then moves by several
// per cent from one layout to the next.
std::uint64_t seed_of(std::span<const Vec3> pts) {
    std::uint64_t h = 0x6b6478;
    const std::size_t stride = std::max<std::size_t>(1, pts.size() / 4096);
    for (std::size_t i = 0; i < pts.size(); i += stride)
        for (int c = 0; c < 3; ++c) {
            h = (h ^ std::bit_cast<std::uint64_t>(pts[i][c])) * 0x100000001b3ULL; // FNV-1a's prime, a word at a time
            h ^= h >> 29;
        }
    return h;
}

// A line's points' offsets across it, in a frame (u, v) across the
// measured line, as (u, v) pairs: the line's form is twice the largest.
VectorXd line_offsets(std::span<const Vec3> q, const Feature &line, const Mat3 &frame) {
    VectorXd o(2 * Eigen::Index(q.size()));
    for (std::size_t i = 0; i < q.size(); ++i) {
        const Vec3 d = q[i] - line.point;
        const Vec3 off = d - d.dot(line.direction) * line.direction;
        o[2 * Eigen::Index(i)] = off.dot(frame.col(0));
        o[2 * Eigen::Index(i) + 1] = off.dot(frame.col(1));
    }
    return o;
}

// The minimum zone of residuals e about a small change of the element whose
// effect on them is B c (the linearised minimum zone, which is what the
// zone of points a noise's width from the element is): Lawson's
// reweighted least squares towards the Chebyshev fit.  Any c gives a zone
// that holds every point, so the answer is never below the minimum; a few
// dozen rounds bring it within a few percent, plenty for a noise floor.
double chebyshev_width(const VectorXd &e, const MatrixXd &B) {
    const Eigen::Index n = e.size();
    VectorXd wgt = VectorXd::Constant(n, 1.0 / double(n));
    double best = e.maxCoeff() - e.minCoeff();
    for (int it = 0; it < 40; ++it) {
        const MatrixXd BtW = B.transpose() * wgt.asDiagonal();
        const VectorXd c = (BtW * B).ldlt().solve(BtW * e);
        const VectorXd r = e - B * c;
        best = std::min(best, r.maxCoeff() - r.minCoeff());
        const VectorXd a = r.cwiseAbs();
        wgt = wgt.cwiseProduct(a);
        const double sum = wgt.sum();
        if (!(sum > 0)) break;
        wgt /= sum;
    }
    return best;
}

// A draw's residuals r_i with the measured pattern's p_i, where the form
// is their range: the reading of form t is the range of t p_i + g r_i, for
// t >= 0 and g >= 1.  A pair that another beats in both by more than the
// rounding of that sum can never be its largest, nor one beaten in both its
// smallest: only the two fronts are kept, a few dozen pairs for noise that
// is not bound to the pattern.  Where a front grows beyond kFrontLimit, the
// draw keeps its residuals whole.
constexpr std::size_t kFrontLimit = 256;

struct RangeDraw {
    std::vector<std::pair<double, double>> front; // (p_i, r_i)
    VectorXd all;                                 // every r_i, where the fronts were too large
};

RangeDraw range_draw(const std::vector<double> &measured_res, double measured, double pmax,
                     const std::vector<double> &res) {
    RangeDraw out;
    double rmax = 0;
    for (double r : res) rmax = std::max(rmax, std::fabs(r));
    // Either sum is within 2.01 ulps of t |p|max + g |r|max of its value.
    const double dp = 1e-14 * pmax, dr = 1e-14 * rmax;
    using Pair = std::pair<double, double>;
    std::vector<Pair> hi, lo;
    const auto beats = [&](const Pair &a, const Pair &b) { return a.first >= b.first + dp && a.second >= b.second + dr; };
    const auto add = [&](std::vector<Pair> &front, const Pair &x, auto &&better) {
        for (std::size_t j = 0; j < front.size(); ++j)
            if (better(front[j], x)) {
                std::swap(front[j], front[0]); // the next point is most likely beaten by the same
                return;
            }
        std::erase_if(front, [&](const Pair &y) { return better(x, y); });
        front.push_back(x);
    };
    for (std::size_t i = 0; i < res.size(); ++i) {
        const Pair x(measured_res[i] / measured, res[i]);
        add(hi, x, beats);
        add(lo, x, [&](const Pair &a, const Pair &b) { return beats(b, a); });
        if (hi.size() + lo.size() > kFrontLimit) {
            out.all = Eigen::Map<const VectorXd>(res.data(), Eigen::Index(res.size()));
            return out;
        }
    }
    out.front = std::move(hi);
    out.front.insert(out.front.end(), lo.begin(), lo.end());
    return out;
}

// The range of t p_i + g r_i over the draw.
double range_reading(const RangeDraw &k, const std::vector<double> &measured_res, double measured, double t,
                     double g) {
    double top = -std::numeric_limits<double>::infinity(), bottom = -top;
    const auto take = [&](double x) {
        top = std::max(top, x);
        bottom = std::min(bottom, x);
    };
    if (k.all.size()) {
        for (Eigen::Index i = 0; i < k.all.size(); ++i)
            take(t * (measured_res[std::size_t(i)] / measured) + g * k.all[i]);
    } else {
        for (const auto &[p, r] : k.front) take(t * p + g * r);
    }
    return top - bottom;
}

void form_noise(Kind kind, std::span<const Vec3> pts, const PointErrors &errs, const FitOptions &opt,
                bool projected, Work &w, std::size_t imin, std::size_t imax) {
    Feature &f = w.res.feature;
    const std::size_t n = pts.size(), d = std::size_t(w.d);
    const bool rounded = errs.rounded();
    for (std::size_t i = 0; i < n; ++i) {
        if (rounded) {
            if (!errs.factor(i).allFinite()) return;
        } else if (Eigen::LLT<Mat3>(errs.covariance(i)).info() != Eigen::Success) {
            return;
        }
    }
    // Each measured point moved onto the fitted element: made again where
    // needed rather than held for every point.
    const auto foot = [&](std::size_t i) {
        Vec3 q = pts[i];
        for (std::size_t c = 0; c < d; ++c) q -= residual_at(w, i, c) * gradient_row(w, i * d + c);
        return q;
    };
    // The line's form is twice its farthest point's distance: one extreme,
    // seen along its own offset.
    Vec3 line_dir = Vec3::Zero();
    if (kind == Kind::Line) {
        const Vec3 off = pts[imax] - foot(imax);
        if (off.norm() > 0) line_dir = off.normalized();
    }
    // Few large clouds: fewer draws, and the Gaussian range for their form,
    // which only overstates a minimum zone's floor.
    const int draws = int(std::clamp<std::size_t>(std::size_t(2e5) / std::max<std::size_t>(n, 1), 16, kNoiseDraws));
    // The draws' own minimum zones, linearised about the perfect feature:
    // the exact one costs milliseconds a draw.
    FitOptions inner = opt;
    inner.minimum_zone = false;
    inner.form_noise = false;
    inner.radius_tolerance = 0;
    const bool zone = f.form.minimum_zone.has_value() && n <= 20000;
    MatrixXd B;
    if (zone) {
        const Mat3 R = frame_around(f.direction, f.direction.unitOrthogonal());
        B.resize(Eigen::Index(n), 3);
        for (std::size_t i = 0; i < n; ++i) {
            const Vec3 l = R.transpose() * (foot(i) - f.point);
            if (kind == Kind::Plane) B.row(Eigen::Index(i)) << 1, l.x(), l.y();
            else {
                const double rho = std::hypot(l.x(), l.y());
                B.row(Eigen::Index(i)) << 1, l.x() / rho, l.y() / rho;
            }
        }
    }
    const double measured = f.form.value();
    // Where the form is the residuals' range (a line's: its offsets'
    // largest), the reading is that of the measured residuals' own pattern
    // scaled to form t, plus each draw's noise (to first order the fit is
    // linear in both).  A line's form is spread over many points, which
    // the extremes' model alone does not see.
    const bool by_range = !zone && kind != Kind::Line;
    const bool line_pattern = kind == Kind::Line && n <= 20000;
    const bool by_pattern = (by_range || line_pattern) && measured > 0;
    const std::vector<double> &measured_res = w.res.residuals;
    double pmax = 0;
    if (by_range)
        for (double e : measured_res) pmax = std::max(pmax, std::fabs(e / measured));
    std::mt19937_64 g(seed_of(pts));
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> half(-0.5, 0.5);
    std::vector<double> N, D;
    // Each draw's residuals where the form is their range, as much of them
    // as can give it; a line's offsets, where it holds few enough points to
    // keep them.
    std::vector<RangeDraw> ranges;
    std::vector<VectorXd> offsets;
    const Mat3 across = frame_around(f.direction, f.direction.unitOrthogonal());
    std::vector<Vec3> q(n);
    for (int k = 0; k < draws; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            if (rounded) {
                const double a = half(g), b = half(g), c = half(g);
                q[i] = foot(i) + errs.factor(i) * Vec3(a, b, c);
            } else {
                const double a = z(g), b = z(g), c = z(g);
                const Mat3 chol = Eigen::LLT<Mat3>(errs.covariance(i)).matrixL();
                q[i] = foot(i) + chol * Vec3(a, b, c);
            }
        }
        const FitResult r = fit_impl(kind, q, {}, inner, projected);
        if (!r.ok) continue;
        N.push_back(zone ? chebyshev_width(Eigen::Map<const VectorXd>(r.residuals.data(), Eigen::Index(n)), B)
                         : r.feature.form.range());
        if (by_range && by_pattern) ranges.push_back(range_draw(measured_res, measured, pmax, r.residuals));
        if (line_pattern && by_pattern) offsets.push_back(line_offsets(q, r.feature, across));
        if (kind == Kind::Line) D.push_back(2 * line_offset(r.feature, q[imax], line_dir));
        else D.push_back(r.residuals[imax] - r.residuals[imin]);
    }
    if (N.size() < 10) return;
    VectorXd pattern;
    if (line_pattern && by_pattern) pattern = line_offsets(pts, f, across) / measured;
    // The measured pattern carries this measurement's noise, which makes
    // it read a little high where the form and the noise are alike: the
    // interval is the hull of both models'.
    const auto reading = [&](double t, double p, bool with_pattern) {
        // The part's form and the noise add up in the reading more than in
        // either model where they are alike: for the low end, the noise is
        // counted once more in the share the form has of the measurement.
        const double a = p > 0.5 ? t / measured : 0.0, grow = std::sqrt(1 + a * a);
        std::vector<double> v(N.size());
        for (std::size_t k = 0; k < N.size(); ++k) {
            if (with_pattern && kind == Kind::Line) {
                const VectorXd x = t * pattern + grow * offsets[k];
                v[k] = 2 * x.reshaped(2, Eigen::Index(n)).colwise().norm().maxCoeff();
            } else if (with_pattern) {
                v[k] = range_reading(ranges[k], measured_res, measured, t, grow);
            } else {
                v[k] = std::max(t + grow * D[k], grow * N[k]);
            }
        }
        return quantile(std::move(v), p);
    };
    // Both quantiles grow with t: the interval's ends by bisection.
    const auto solve_one = [&](double p, bool with_pattern) {
        double lo = 0, hi = measured + 2 * (*std::max_element(N.begin(), N.end()));
        if (reading(lo, p, with_pattern) >= measured) return 0.0;
        for (int it = 0; it < 60; ++it) {
            const double mid = 0.5 * (lo + hi);
            (reading(mid, p, with_pattern) < measured ? lo : hi) = mid;
        }
        return 0.5 * (lo + hi);
    };
    const auto solve = [&](double p) {
        const double a = solve_one(p, false);
        if (!by_pattern) return a;
        const double b = solve_one(p, true);
        return p > 0.5 ? std::min(a, b) : std::max(a, b);
    };
    double sum = 0;
    for (double x : N) sum += x;
    Form &fm = f.form;
    fm.noise_known = true;
    fm.noise_floor = sum / double(N.size());
    fm.interval95_low = solve(0.975);
    fm.interval95_high = std::max(fm.interval95_low, solve(0.025));
    fm.within_noise = fm.interval95_low <= 0;
    f.u.form = std::max(measured - fm.interval95_low, fm.interval95_high - measured) / kK95;
}

// The input as a fit takes it: enough finite points, and a covariance for
// each when any are given.
bool input_ok(Kind kind, std::span<const Vec3> pts, const PointErrors &errs, FitResult &res) {
    if (kind == Kind::Point) return fail(res, "a point is measured, not fitted");
    const int need = min_points(kind);
    if (int(pts.size()) < need)
        return fail(res, "a " + std::string(kind_name(kind)) + " needs at least " + std::to_string(need) + " points, " +
                             std::to_string(pts.size()) + " given");
    if (!errs.empty() && errs.size() != pts.size()) return fail(res, "one covariance per point is needed");
    for (const Vec3 &p : pts)
        if (!p.allFinite()) return fail(res, "a point is not finite");
    return true;
}

bool fit_element(Kind kind, std::span<const Vec3> pts, const Pca &p, bool projected, Work &w) {
    switch (kind) {
    case Kind::Line: return fit_line(pts, p, w);
    case Kind::Plane: return fit_plane(pts, p, w);
    case Kind::Circle: return projected ? fit_circle_projected(pts, p, w) : fit_circle(pts, p, w);
    case Kind::Sphere: return fit_sphere(pts, p, w);
    case Kind::Cylinder: return fit_axis(pts, p, false, w);
    case Kind::Cone: return fit_axis(pts, p, true, w);
    case Kind::Point: break;
    }
    return false;
}

// J'J, from the fit where it summed it as it went.
MatrixXd normal_matrix(const Work &w) {
    if (w.jtj.size() != 0) return w.jtj;
    MatrixXd jtj = MatrixXd::Zero(w.J.cols(), w.J.cols());
    jtj.selfadjointView<Eigen::Lower>().rankUpdate(w.J.transpose());
    return jtj.selfadjointView<Eigen::Lower>();
}

void set_axial_extent(Feature &f, std::span<const Vec3> pts) {
    if (f.kind != Kind::Line && f.kind != Kind::Cylinder && f.kind != Kind::Cone) return;
    f.axial_min = std::numeric_limits<double>::infinity();
    f.axial_max = -f.axial_min;
    for (const Vec3 &q : pts) {
        const double t = (q - f.point).dot(f.direction);
        f.axial_min = std::min(f.axial_min, t);
        f.axial_max = std::max(f.axial_max, t);
    }
}

// The Gaussian form from the residuals, and the minimum zone where the
// element has one and it is asked for.
Extremes set_form(Kind kind, std::span<const Vec3> pts, const Pca &p, const FitOptions &opt, FitResult &res) {
    Feature &f = res.feature;
    double ss = 0;
    Extremes x;
    for (std::size_t i = 0; i < res.residuals.size(); ++i) {
        const double r = res.residuals[i];
        ss += r * r;
        if (r < res.residuals[x.imin]) x.imin = i;
        if (r > res.residuals[x.imax]) x.imax = i;
    }
    f.form.rms = std::sqrt(ss / double(res.residuals.size()));
    f.form.min = res.residuals[x.imin];
    f.form.max = res.residuals[x.imax];
    if (kind == Kind::Line) f.form.min = -f.form.max; // distances: the range is the zone's diameter

    if (opt.minimum_zone && kind == Kind::Plane) {
        const Flatness fl = minimum_zone_flatness(pts);
        if (fl.ok) f.form.minimum_zone = fl.width;
    }
    if (opt.minimum_zone && kind == Kind::Circle) {
        const Mat3 R = frame_around(f.direction, p.vectors.col(2));
        std::vector<Vector2d> q(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) q[i] = (R.transpose() * (pts[i] - f.point)).head<2>();
        const Roundness rd = minimum_zone_roundness(q, Vector2d::Zero());
        if (rd.ok) f.form.minimum_zone = rd.width;
    }
    return x;
}

// The variance factor: the residuals' chi-square over what the points'
// covariances lead one to expect, per degree of freedom.  Above 1, the
// points scatter about the element more than the instrument does (the
// part's own form, or points that do not belong to it), and the parameters
// are only as good as that scatter: their covariance grows by the factor.
// The scatter is itself estimated from few residuals, so the factor also
// carries Student's t over the normal's: kK95 times the standard
// uncertainty stays a 95% interval.  Each kind of residual (across a
// circle's plane, along its radius) has its own factor, since the part's
// form shows in one and not the other.  Well above 1 (beyond the
// chi-square's 95% quantile), the feature says so.
void scale_by_residuals(const PointErrors &errs, const MatrixXd &jtj, const Propagation &pr, Work &w) {
    Feature &f = w.res.feature;
    const std::size_t d = std::size_t(w.d), n = errs.size();
    const double np = double(jtj.cols());
    const std::vector<double> &chi = pr.chi;
    std::vector<double> factor(d, 0.0);
    double chi_all = 0;
    for (double c : chi) chi_all += c;
    const double dof_all = double(n * d) - np;
    if (dof_all >= 1) f.u.variance_factor = chi_all / dof_all;
    bool scale = false, well_above = false;
    double most = 1;
    for (std::size_t r = 0; r < d; ++r) {
        const double dof = double(n) - np / double(d);
        if (dof < 1 || !(chi[r] > dof)) continue;
        const double t = student_975(dof) / kK95;
        factor[r] = t * t;
        scale = true;
        most = std::max(most, chi[r] / dof);
        if (chi[r] > chi_square_95(dof)) well_above = true;
    }
    if (scale) {
        const double *rows = w.rows.size() ? w.rows.data() : w.res.residuals.data();
        f.u.cov = *propagate(w, jtj, errs, {}, rows, factor).cov;
    }
    if (well_above) {
        f.u.scaled_by_residuals = true;
        f.notes.push_back(fmt("the points do not fit the element as well as the instrument measures (variance "
                              "factor %.3g): its uncertainty is enlarged to match",
                              most));
    }
}

// The public standard uncertainties from the parameters' covariance, and
// the form's from the two extreme points' own, across the surface.
void summarise_uncertainty_and_form(const Propagation &pr, Feature &f) {
    summarise_uncertainty(f);
    const int row = (f.kind == Kind::Circle || f.kind == Kind::Line) ? 1 : 0;
    const auto var_of = [&](const std::vector<double> &v) {
        if (f.kind == Kind::Line) return 0.5 * (v[0] + v[1]);
        return v[std::size_t(row)];
    };
    f.u.form = std::sqrt(var_of(pr.var_min) + var_of(pr.var_max));
    if (f.kind == Kind::Line) f.u.form = 2 * std::sqrt(var_of(pr.var_max));
}

// Plain words where the points determine the element poorly, or only just.
void note_poorly_determined(const Work &w, const Propagation &pr, const FitOptions &opt, Feature &f) {
    const Kind kind = f.kind;
    const int need = min_points(kind);
    if (w.slow) {
        f.poorly_determined = true;
        f.notes.push_back("the fit stopped before it converged: the points fit this element badly");
    }
    if (f.n == std::size_t(need))
        f.notes.push_back(std::to_string(need) + " points, the fewest a " + kind_name(kind) +
                          " needs: nothing is left over to check the fit or its form");
    if (kind == Kind::Circle || kind == Kind::Sphere || kind == Kind::Cylinder || kind == Kind::Cone) {
        const double sens = std::sqrt(std::max(0.0, pr.unit(6, 6)));
        if (sens > kPoorSensitivity) {
            f.poorly_determined = true;
            f.notes.push_back(std::string("the points cover too little of the ") + kind_name(kind) +
                              fmt(": its radius is poorly determined (an error of the points moves it %.0f times "
                                  "as far)",
                                  sens));
        }
    }
    if (f.u.known && opt.radius_tolerance > 0 && kK95 * f.u.radius > opt.radius_tolerance) {
        f.poorly_determined = true;
        f.notes.push_back(fmt("the radius's 95%% uncertainty, %.4g mm, is larger than its tolerance, %.4g mm",
                              kK95 * f.u.radius, opt.radius_tolerance));
    }
}

FitResult fit_impl(Kind kind, std::span<const Vec3> pts, const PointErrors &errs, const FitOptions &opt,
                   bool projected) {
    Work w;
    w.need_g = !errs.empty();
    FitResult &res = w.res; // moved out at the end: a large cloud's residuals are not copied
    res.feature.kind = kind;
    res.feature.n = pts.size();
    if (!input_ok(kind, pts, errs, res)) return std::move(res);
    const Pca p = pca(pts);
    if (!spread_ok(pts, p, kind, res)) return std::move(res);
    const bool ok = fit_element(kind, pts, p, projected, w);
    res.iterations = w.iterations;
    if (!ok) return std::move(res);
    Feature &f = res.feature;
    const MatrixXd jtj = normal_matrix(w);
    if (condition(jtj) > 1e14) {
        fail(res, std::string("degenerate points: they do not determine a ") + kind_name(kind));
        return std::move(res);
    }
    set_axial_extent(f, pts);
    const Extremes x = set_form(kind, pts, p, opt, res);
    const Propagation pr = propagate(w, jtj, errs, x);
    if (pr.cov) {
        f.u.known = true;
        f.u.cov = *pr.cov;
        scale_by_residuals(errs, jtj, pr, w);
        summarise_uncertainty_and_form(pr, f);
        if (opt.form_noise) form_noise(kind, pts, errs, opt, projected, w, x.imin, x.imax);
    }
    note_poorly_determined(w, pr, opt, f);
    res.ok = true;
    return std::move(res);
}

} // namespace

FitResult fit(Kind kind, std::span<const Vec3> pts, const PointErrors &errs, const FitOptions &opt) {
    return fit_impl(kind, pts, errs, opt, false);
}

FitResult fit_circle_projected(std::span<const Vec3> pts, const PointErrors &errs, const FitOptions &opt) {
    return fit_impl(Kind::Circle, pts, errs, opt, true);
}

} // namespace kdx::features
