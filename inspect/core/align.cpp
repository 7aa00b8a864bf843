/*
 * Finds the rigid pose that carries measured points into the model's frame, either by an iterated
 * point-to-plane least-squares fit or from a 3-2-1 frame set up on features. The fits share one
 * path: select() picks points and covariances, refine() runs icp() on the triangles and then on
 * the exact surfaces where the model has them, and finish() judges the residual; only the source
 * of the start differs. The 3-2-1 path builds one frame from the measured features and one from
 * their nominals and composes the two. Nothing is kept between calls, and a failure comes back as
 * text in `error` with `ok` left false.
 */
#include "align.h"

#include <Eigen/Dense>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "fit.h"
#include "frame.h"
#include "kdxseam/files.h"

namespace kdx::inspect {

namespace {

using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// Outcome of one icp() run. When the fit merely fails to converge, `pose` still holds the last
// pose evaluated, and refine() goes on from it; with too few points or on cancellation it keeps
// its default.
struct Icp {
    bool ok = false;
    bool cancelled = false;
    bool converged = false;
    std::string error;
    Pose pose;
    double rms = 0;
    int iterations = 0;
    // Rows 0 to 2 belong to the turn, 3 to 5 to the shift.
    Mat6 normal = Mat6::Zero(); // J^T W J at the end
    bool weighted = false;
    double rms_sigma = 0; // RMS standard uncertainty along the normals
};

// Rotation by the vector w: its length is the angle in radians, its direction the axis. A
// vanishing w counts as no turn, since dividing by its length would give no axis.
Mat3 rotation_of(const Vec3 &w) {
    const double a = w.norm();
    if (a < 1e-300) return Mat3::Identity();
    return Eigen::AngleAxisd(a, w / a).toRotationMatrix();
}

// One run of point-to-plane ICP.  `exact`: the exact surfaces, else the
// triangles; `trim`: leave out points far beyond the typical distance
// (a coarse start, where some points are still on the wrong face).
Icp icp(const Model &model, const std::vector<Vec3> &x, const std::vector<Mat3> &cov, Pose pose, bool exact,
        bool trim, double converge, int max_iterations, const AlignOptions &opt) {
    Icp r;
    const std::size_t n = x.size();
    // Three unknowns of turn and three of shift need at least six equations, and each point gives
    // one.
    if (n < 6) {
        r.error = std::to_string(n) + " points to fit; a best fit needs at least 6 spread over the part";
        return r;
    }
    // Centroid and farthest distance from it, in measured coordinates. A rigid pose leaves that
    // distance unchanged, so it is worked out once and holds for every step.
    Vec3 c = Vec3::Zero();
    for (const Vec3 &p : x) c += p;
    c /= static_cast<double>(n);
    double reach = 0;
    for (const Vec3 &p : x) reach = std::max(reach, (p - c).norm());
    std::vector<Vec3> y(n);
    std::vector<SurfacePoint> near;
    r.weighted = !cov.empty();
    // There is one evaluation more than there are steps: after a step small enough to converge,
    // the next pass only recomputes the residuals and the normal matrix at the final pose and then
    // leaves. With a maximum of 60 there are at most 60 steps and 61 evaluations, so `rms` and
    // `normal` belong to the pose returned.
    for (int it = 0; it <= max_iterations; ++it) {
        for (std::size_t i = 0; i < n; ++i) y[i] = pose.apply(x[i]);
        // Only the cancel hook is passed on, and a false return is taken as a cancellation.
        if (!nearest_all(model, y, near, opt.threads, Progress{nullptr, opt.progress.cancel}, exact)) {
            r.cancelled = true;
            r.error = "cancelled";
            return r;
        }
        // Infinite unless trimming, so that an untrimmed run uses every point.
        double limit = std::numeric_limits<double>::infinity();
        if (trim) {
            std::vector<double> a(n);
            for (std::size_t i = 0; i < n; ++i) a[i] = std::fabs(near[i].distance - opt.tip_radius);
            // The limit is three times the median deviation, which a minority of points on a wrong
            // face hardly moves: a median of 0.2 mm leaves out points beyond 0.6 mm. The floor of
            // 1e-3 keeps an almost perfect fit from dropping points over rounding.
            std::nth_element(a.begin(), a.begin() + n / 2, a.end());
            limit = std::max(3 * a[n / 2], 1e-3);
        }
        Mat6 h = Mat6::Zero();
        Vec6 g = Vec6::Zero();
        double ss = 0, sigma2 = 0;
        std::size_t used = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const SurfacePoint &s = near[i];
            // Signed gap to the tangent plane at the nearest point, less the tip radius: with a
            // radius of 1.5 mm, a point 1.52 mm out along the normal has a gap of 0.02 mm.
            const double d = s.normal.dot(y[i] - s.point) - opt.tip_radius;
            if (std::fabs(d) > limit) continue;
            Vec6 j;
            // Derivative of the gap by a small turn w about the model's origin and by a shift: n .
            // (w x y) equals w . (y x n). The order, turn first, is the one that `step` and the
            // pose's covariance follow.
            j << y[i].cross(s.normal), s.normal;
            double w = 1;
            if (r.weighted) {
                // The covariances are in the measuring frame, so the normal is turned back into
                // it. v is then the point's variance along the normal, with a floor that keeps the
                // weight finite.
                const Vec3 nm = pose.rotation.transpose() * s.normal;
                const double v = std::max(nm.dot(cov[i] * nm), 1e-18);
                w = 1 / v;
                sigma2 += v;
            }
            h += w * j * j.transpose();
            g += w * d * j;
            // The reported RMS is unweighted even in a weighted fit, and takes the search's
            // distance rather than the gap to the tangent plane.
            ss += (s.distance - opt.tip_radius) * (s.distance - opt.tip_radius);
            ++used;
        }
        // With no point used the divisor is 1 instead of 0; the test on `used` below then ends the
        // run.
        r.rms = std::sqrt(ss / std::max<std::size_t>(used, 1));
        r.rms_sigma = std::sqrt(sigma2 / std::max<std::size_t>(used, 1));
        r.normal = h;
        r.iterations = it;
        // Rotations scaled by the points' extent, so that a free direction
        // shows against the translations in the same unit.
        Vec6 scale;
        // The floor keeps the division finite when all points coincide.
        scale << Vec3::Constant(std::max(reach, 1e-9)), Vec3::Ones();
        const Mat6 hs = scale.asDiagonal().inverse() * h * scale.asDiagonal().inverse();
        Eigen::SelfAdjointEigenSolver<Mat6> es(hs);
        // Eigenvalues come in increasing order, so this sets the weakest direction against the
        // stiffest. The comparison is negated so that a NaN also counts as an unfixed pose.
        if (used < 6 || !(es.eigenvalues()(0) > 1e-10 * es.eigenvalues()(5))) {
            r.pose = pose;
            r.error = "the points do not fix the pose: they leave it free to slide or turn (all on one plane, one "
                      "cylinder or one sphere?)";
            return r;
        }
        if (r.converged) break;
        if (it == max_iterations) break;
        // Gauss-Newton step: with the planes held still, it takes the linearised weighted sum of
        // squares to its minimum. The next pass looks up new nearest points.
        const Vec6 step = -h.ldlt().solve(g);
        const Vec3 w = step.head<3>(), dt = step.tail<3>();
        const Mat3 dr = rotation_of(w);
        // The step acts after the current pose, x -> dr * (R x + t) + dt, so the old translation
        // has to be turned as well.
        pose.rotation = dr * pose.rotation;
        pose.translation = dr * pose.translation + dt;
        // Re-orthonormalise: many small products drift.
        Eigen::JacobiSVD<Mat3> svd(pose.rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
        // Leaving out the singular values gives the orthogonal matrix nearest to the drifted one.
        pose.rotation = svd.matrixU() * svd.matrixV().transpose();
        // The largest move of a fitted point (a sample of them suffices).
        Vec3 yc = Vec3::Zero();
        for (const Vec3 &p : y) yc += p;
        yc /= static_cast<double>(n);
        // To first order an upper bound on the move: the centroid's own shift plus the turn times
        // the farthest distance from it. A shift of 0.001 mm with a turn of 1e-5 rad and a reach
        // of 200 mm gives 0.003 mm.
        const double most = (w.cross(yc) + dt).norm() + w.norm() * reach;
        if (most < converge) r.converged = true;
    }
    r.pose = pose;
    if (!r.converged) {
        r.error = "the best fit did not converge in " + std::to_string(max_iterations) + " steps";
        return r;
    }
    r.ok = true;
    return r;
}

// Turns an icp() result into an Alignment and judges the residual, so a converged fit can still be
// refused. Pose, RMS and counts are filled in before the tests and stay set on a refusal.
Alignment finish(const Icp &r, std::size_t used, const AlignOptions &opt, const std::string &method) {
    Alignment a;
    a.method = method;
    a.pose = r.pose;
    a.rms = r.rms;
    a.points = used;
    a.iterations = r.iterations;
    a.cancelled = r.cancelled;
    if (!r.ok) {
        a.error = r.error;
        return a;
    }
    if (r.weighted) {
        // With inverse variances as weights, the inverse normal matrix is the covariance of turn
        // and shift. It can be inverted because icp() refuses a nearly singular one before it
        // reports success.
        a.cov = r.normal.inverse();
        // Judged against the scatter that the points' own covariances predict: with a ratio of 10
        // and an RMS uncertainty of 0.005 mm, a residual above 0.05 mm is refused.
        if (r.rms > opt.max_rms_ratio * r.rms_sigma) {
            char buf[300];
            std::snprintf(buf, sizeof buf,
                          "the best fit's residual RMS %.4f mm is %.0f times the points' uncertainty along the "
                          "normals (%.4f mm): wrong start, wrong model or a part far from its model",
                          r.rms, r.rms / std::max(r.rms_sigma, 1e-300), r.rms_sigma);
            a.error = buf;
            return a;
        }
    } else {
        // Unit weights say nothing about the size of the errors, so `cov` stays unset and only the
        // fixed limit can judge the fit.
        a.notes.push_back("no point covariances: the pose's uncertainty is not known");
        if (r.rms > opt.max_rms) {
            char buf[300];
            std::snprintf(buf, sizeof buf,
                          "the best fit's residual RMS %.4f mm exceeds %.4f mm: wrong start, wrong model or a part "
                          "far from its model",
                          r.rms, opt.max_rms);
            a.error = buf;
            return a;
        }
    }
    a.ok = true;
    return a;
}

// The points to fit and, index for index, their covariances. `cov` stays empty when none were
// given, which icp() reads as an unweighted fit.
struct Selected {
    std::vector<Vec3> x;
    std::vector<Mat3> cov;
    std::string error;
};

// Copies all points, or those that opt.use lists, in its order; an index listed twice counts twice
// in the fit. After an error the lists may be partly filled, so `error` has to be tested first.
Selected select(std::span<const Vec3> points, std::span<const Mat3> covariances, const AlignOptions &opt) {
    Selected s;
    if (!covariances.empty() && covariances.size() != points.size()) {
        s.error = "one covariance per point is needed";
        return s;
    }
    auto take = [&](std::size_t i) {
        s.x.push_back(points[i]);
        if (!covariances.empty()) s.cov.push_back(covariances[i]);
    };
    if (opt.use.empty()) {
        for (std::size_t i = 0; i < points.size(); ++i) take(i);
    } else {
        for (std::size_t i : opt.use) {
            if (i >= points.size()) {
                // Indices count from 0, the message from 1.
                s.error = "point " + std::to_string(i + 1) + " is not among the " + std::to_string(points.size());
                return s;
            }
            take(i);
        }
    }
    return s;
}

// Coarse on the triangles (cheap, a wide basin), then on the exact surfaces.
Icp refine(const Model &model, const Selected &s, const Pose &start, bool trim, const AlignOptions &opt) {
    // Facets stand off the true surface by about the chordal tolerance, so asking for finer steps
    // here gains nothing: 0.05 mm gives a limit of 0.5 mm.
    const double coarse = std::max(1e-4, 10 * model.chordal_tolerance());
    Icp r = icp(model, s.x, s.cov, start, false, trim, coarse, std::min(opt.max_iterations, 60), opt);
    // Stops early on a cancellation, or when the points already leave the pose free at the first
    // evaluation. The second case is told by words in icp()'s message, so the two texts must
    // change together.
    if (r.cancelled || (!r.ok && r.iterations < 1 && !r.error.empty() && r.error.find("fix the pose") != std::string::npos))
        return r;
    // Not converged on the triangles (it may jitter between them at the
    // chordal tolerance) still is a better start than the first.
    return icp(model, s.x, s.cov, r.pose, model.exact(), false, opt.converge, opt.max_iterations, opt);
}

// A pairs file holds a few lines: anything larger is no pairs file.
constexpr std::size_t kPairsLimit = 16u << 20;

} // namespace

// The whole text must be one finite number. from_chars stops at the first character it cannot use,
// hence the comparison with the end: "1.5mm", "+1" and "inf" are all refused, and `out` is then
// left as it was.
bool parse_number(const std::string &t, double &out) {
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Reads pairs up to the first bad line, skipping blank lines and those whose first word starts
// with #. `index_of` turns a line number of the measurement file into a point's index. Pairs are
// appended to `out`, and those read before an error stay there.
bool read_pairs(const std::string &path, const std::function<std::optional<std::size_t>(long)> &index_of,
                std::vector<PointPair> &out, std::string &error) {
    std::string text;
    if (!read_regular_file(path, kPairsLimit, text, error)) return false;
    std::istringstream in(text);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n) {
        // Files with CR LF line ends leave the CR on the line.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find_first_not_of(" \t") == std::string::npos || l[l.find_first_not_of(" \t")] == '#') continue;
        std::istringstream w(l);
        // Room for a fifth word, so that a line with too much on it gives k = 5 and is refused
        // instead of being cut to four.
        std::string a[5];
        int k = 0;
        while (k < 5 && (w >> a[k])) ++k;
        double v[4];
        // The line number must be whole and at least 1; up to 1e15 a double holds every integer
        // exactly.
        if (k != 4 || !parse_number(a[0], v[0]) || !parse_number(a[1], v[1]) || !parse_number(a[2], v[2]) ||
            !parse_number(a[3], v[3]) || v[0] < 1 || v[0] != std::floor(v[0]) || v[0] > 1e15) {
            error = path + ", line " + std::to_string(n) + ": not \"N x y z\" (a point's line and where it lies on the model)";
            return false;
        }
        const auto i = index_of(static_cast<long>(v[0]));
        if (!i) {
            error = path + ", line " + std::to_string(n) + ": line " + a[0] + " of the measurement file holds no point";
            return false;
        }
        out.push_back({*i, Vec3(v[1], v[2], v[3])});
    }
    return true;
}

// Least-squares rigid pose from pairs of equal weight: both sets are centred, the rotation comes
// from the SVD of their cross-covariance, and the translation then lays one centroid on the other.
std::optional<Pose> pose_from_pairs(std::span<const Vec3> points, std::span<const PointPair> pairs, std::string &error) {
    if (pairs.size() < 3) {
        error = "at least 3 point pairs are needed, " + std::to_string(pairs.size()) + " given";
        return std::nullopt;
    }
    Eigen::Matrix3Xd a(3, pairs.size()), b(3, pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].point >= points.size()) {
            error = "pair " + std::to_string(i + 1) + " names point " + std::to_string(pairs[i].point + 1) +
                    ", not one of the " + std::to_string(points.size());
            return std::nullopt;
        }
        a.col(static_cast<Eigen::Index>(i)) = points[pairs[i].point];
        b.col(static_cast<Eigen::Index>(i)) = pairs[i].on_model;
    }
    const Vec3 ca = a.rowwise().mean(), cb = b.rowwise().mean();
    const Eigen::Matrix3Xd da = a.colwise() - ca, db = b.colwise() - cb;
    Eigen::JacobiSVD<Mat3> spread(da * da.transpose());
    const Vec3 sv = spread.singularValues();
    // These singular values are sums of squares, so a ratio of 1e-6 means a width of a thousandth
    // of the length: points spread 100 mm along a line and less than 0.1 mm across it are refused.
    if (!(sv(1) > 1e-6 * sv(0)) || !(sv(0) > 0)) {
        error = "the paired points lie on one line (or one point): they do not fix a rotation";
        return std::nullopt;
    }
    Eigen::JacobiSVD<Mat3> svd(db * da.transpose(), Eigen::ComputeFullU | Eigen::ComputeFullV);
    Mat3 d = Mat3::Identity();
    // The plain product of U and V^T may be a mirror image. Flipping the axis of the smallest
    // singular value then gives the best proper rotation at the least cost in fit.
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    Pose p;
    p.rotation = svd.matrixU() * d * svd.matrixV().transpose();
    p.translation = cb - p.rotation * ca;
    return p;
}

// Fits from the given start with no trimming. The selected points are first checked against the
// model at that start, and the check's text, if there is any, becomes the error before any
// iteration is spent.
Alignment best_fit(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                   const Pose &start, const AlignOptions &opt) {
    const Selected s = select(points, covariances, opt);
    if (!s.error.empty()) {
        Alignment a;
        a.method = "best-fit";
        a.error = s.error;
        return a;
    }
    const std::string near = check_points_near(model, s.x, start, 1000);
    if (!near.empty()) {
        Alignment a;
        a.method = "best-fit";
        a.error = near;
        return a;
    }
    return finish(refine(model, s, start, false, opt), s.x.size(), opt, "best-fit");
}

// The pairs only supply the start and take no part in the fit. They index the full `points`, so a
// paired point need not be among those in opt.use.
Alignment best_fit_from_pairs(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                              std::span<const PointPair> pairs, const AlignOptions &opt) {
    std::string error;
    const std::optional<Pose> start = pose_from_pairs(points, pairs, error);
    if (!start) {
        Alignment a;
        a.method = "best-fit";
        a.error = error;
        return a;
    }
    return best_fit(model, points, covariances, *start, opt);
}

// Finds its own start: the points' principal axes are laid on those of the model's surface in four
// ways, each is refined, and the lowest RMS wins. This leans on the points being spread over the
// part much as its surface is.
Alignment auto_align(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                     const AlignOptions &opt) {
    Alignment fail;
    fail.method = "auto";
    const Selected s = select(points, covariances, opt);
    if (!s.error.empty() || s.x.size() < 6) {
        fail.error = s.error.empty() ? std::to_string(s.x.size()) + " points to fit; a best fit needs at least 6" : s.error;
        return fail;
    }
    // Principal axes of the points ...
    Vec3 cp = Vec3::Zero();
    for (const Vec3 &p : s.x) cp += p;
    cp /= static_cast<double>(s.x.size());
    Mat3 sp = Mat3::Zero();
    for (const Vec3 &p : s.x) sp += (p - cp) * (p - cp).transpose();
    // ... and of the model's surface, by area.
    const Triangulation &t = model.triangulation();
    Vec3 cm = Vec3::Zero();
    double area = 0;
    std::vector<double> ta(t.triangles.size());
    for (std::size_t i = 0; i < t.triangles.size(); ++i) {
        const auto &k = t.triangles[i];
        const Vec3 &a = t.vertices[k[0]], &b = t.vertices[k[1]], &c = t.vertices[k[2]];
        // Weighting by area makes the centroid and axes independent of how finely each region is
        // meshed.
        ta[i] = 0.5 * (b - a).cross(c - a).norm();
        cm += ta[i] * (a + b + c) / 3;
        area += ta[i];
    }
    cm /= area;
    Mat3 sm = Mat3::Zero();
    for (std::size_t i = 0; i < t.triangles.size(); ++i) {
        const auto &k = t.triangles[i];
        // A triangle's second moment: its vertices' and centre's, as for a uniform density.
        const Vec3 a = t.vertices[k[0]] - cm, b = t.vertices[k[1]] - cm, c = t.vertices[k[2]] - cm;
        const Vec3 m = (a + b + c) / 3;
        // As a + b + c = 3m, the term 9 m m^T is the outer product of that sum, and the whole is
        // the exact integral of x x^T over the triangle.
        sm += ta[i] / 12 * (9 * m * m.transpose() + a * a.transpose() + b * b.transpose() + c * c.transpose());
    }
    // Only the eigenvectors are used, so it does not matter that one matrix sums over points and
    // the other integrates over area.
    Eigen::SelfAdjointEigenSolver<Mat3> ep(sp), em(sm);
    // Largest axis first.
    Mat3 ap = ep.eigenvectors().rowwise().reverse(), am = em.eigenvectors().rowwise().reverse();
    // Eigenvectors have arbitrary signs; both sets are made right-handed so that the start below
    // is a rotation and not a mirroring.
    if (ap.determinant() < 0) ap.col(2) *= -1;
    if (am.determinant() < 0) am.col(2) *= -1;
    // Each axis may point either way, which gives eight sign choices. The four whose product is +1
    // are rotations; the others would mirror the part.
    const double signs[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
    struct Candidate {
        Icp r;
    };
    std::vector<Candidate> tried;
    for (const auto &sg : signs) {
        if (opt.progress.cancelled()) break;
        Pose start;
        start.rotation = am * Vec3(sg[0], sg[1], sg[2]).asDiagonal() * ap.transpose();
        start.translation = cm - start.rotation * cp;
        // A coarse, trimmed fit from the axes, then the full one.
        Icp coarse = icp(model, s.x, s.cov, start, false, true, std::max(1e-3, 10 * model.chordal_tolerance()), 60, opt);
        if (coarse.cancelled) break;
        // If the coarse fit failed, refinement begins again from the axes themselves.
        Icp r = refine(model, s, coarse.ok ? coarse.pose : start, false, opt);
        tried.push_back({r});
        opt.progress(static_cast<double>(tried.size()) / 4);
    }
    // Cancellation discards the candidates already fitted, so a best of only some starts is not
    // passed off as the result.
    if (opt.progress.cancelled()) {
        fail.cancelled = true;
        fail.error = "cancelled";
        return fail;
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < tried.size(); ++i)
        if (tried[i].r.ok) order.push_back(i);
    if (order.empty()) {
        fail.error = "no start from the principal axes led to a converged best fit" +
                     (tried.empty() ? std::string() : " (" + tried[0].r.error + ")") + "; pick point pairs";
        return fail;
    }
    // The RMS values compare directly, since the last run of each candidate is untrimmed and
    // covers the same points.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return tried[a].r.rms < tried[b].r.rms; });
    const Icp &win = tried[order[0]].r;
    // The winner may still be refused here for its residual; the runner-up is recorded either way.
    Alignment a = finish(win, s.x.size(), opt, "auto");
    // The best alternative that is a different pose.
    for (std::size_t k = 1; k < order.size(); ++k) {
        const Icp &o = tried[order[k]].r;
        const double turn = Eigen::AngleAxisd(o.pose.rotation * win.pose.rotation.transpose()).angle();
        // Shift is compared at the points' centroid, because the translations alone would mix in
        // the effect of a turn about a distant origin.
        const double shift = (o.pose.apply(cp) - win.pose.apply(cp)).norm();
        // Starts that ended in the same minimum differ by less than this and are passed over. The
        // order is by RMS, so the first that differs is the best alternative.
        if (turn > 1e-3 || shift > 1e-3) {
            a.runner_up_rms = o.rms;
            a.runner_up = o.pose;
            // With a winner at 0.010 mm, another pose below about 0.015 mm is ambiguous. The small
            // constant keeps the test working when the winner's RMS is zero.
            if (o.rms < 1.5 * win.rms + 1e-6)
                a.notes.push_back("ambiguous: another pose fits almost as well (a symmetric part?); pick point pairs");
            break;
        }
    }
    return a;
}

} // namespace kdx::inspect

namespace kdx::inspect {

namespace {

using features::Kind;

constexpr double kDeg = 180.0 / 3.14159265358979323846;

// The three tests share one signature so that the table of roles in align_321_on_faces() can point
// to them.
bool is_plane(Kind k) { return k == Kind::Plane; }
bool is_axis(Kind k) { return k == Kind::Cylinder || k == Kind::Cone || k == Kind::Line; }
bool is_point(Kind k) { return k == Kind::Point || k == Kind::Sphere || k == Kind::Circle; }

std::string a_kind(Kind k) {
    const std::string w = features::kind_name(k);
    return (std::string("aeiou").find(w.front()) == std::string::npos ? "a " : "an ") + w;
}

// The feature with its direction reversed; its covariance follows.
features::Feature reversed(features::Feature f) {
    f.direction = -f.direction;
    // Only the blocks that pair the direction (rows 3 to 5) with other parameters change sign; in
    // the direction's own block the two signs cancel.
    f.u.cov.block<3, 3>(0, 3) *= -1;
    f.u.cov.block<3, 3>(3, 0) *= -1;
    f.u.cov.block<3, 2>(3, 6) *= -1;
    f.u.cov.block<2, 3>(6, 3) *= -1;
    if (f.u.setup.cols() > 0) f.u.setup.middleRows<3>(3) *= -1;
    return f;
}

// Measuring frame to model frame: the measured 3-2-1 frame, then back out
// of the nominal one.
Pose compose(const features::Alignment &measured, const features::Alignment &nominal) {
    const Eigen::Isometry3d t = nominal.frame.from_measuring.inverse(Eigen::Isometry) * measured.frame.from_measuring;
    Pose p;
    p.rotation = t.linear();
    p.translation = t.translation();
    return p;
}

// How `b` differs from `a` in PoseCov's terms: a small turn about the
// model's axes after `a`, and a shift.
Eigen::Matrix<double, 6, 1> pose_step(const Pose &a, const Pose &b) {
    const Mat3 turn = b.rotation * a.rotation.transpose();
    const Eigen::AngleAxisd aa(turn);
    Eigen::Matrix<double, 6, 1> d;
    // Since b = turn * a + shift, the shift is what remains of b's translation once a's has been
    // turned. This is the same convention as icp()'s step, so both kinds of alignment state their
    // covariance in the same terms.
    d << aa.angle() * aa.axis(), b.translation - turn * a.translation;
    return d;
}

} // namespace

// Sets up the pose from a primary plane, a secondary direction (an axis, or the line between two
// centres) and an origin. The first check that fails returns its reason. `at` only carries the
// nominals into the model's frame and is not refined here.
Alignment align_321_on_faces(const FaceFrame &in, const Pose &at, const FaceFrameOptions &opt) {
    Alignment a;
    a.method = "3-2-1 faces";
    const bool centres = in.secondary_to.has_value();
    // `d` refers into `in`, and `fits` is the test of kind that a feature must pass for its role.
    // The order of the roles is the order of the feature lists below.
    struct Role {
        const FaceDatum &d;
        std::string role;
        bool (*fits)(Kind);
        const char *wanted;
    };
    std::vector<Role> roles = {{in.primary, "primary", is_plane, "a plane"}};
    if (centres) {
        roles.push_back({in.secondary, "secondary's first centre", is_point, "a point, or a sphere's or circle's centre"});
        roles.push_back({*in.secondary_to, "secondary's second centre", is_point, "a point, or a sphere's or circle's centre"});
    } else {
        roles.push_back({in.secondary, "secondary", is_axis, "a cylinder's or cone's axis, or a line"});
    }
    roles.push_back({in.origin, "origin", is_point, "a point, or a sphere's or circle's centre"});
    for (const Role &r : roles) {
        const std::string named = "the " + r.role + " '" + r.d.name + "'";
        if (!r.fits(r.d.measured.kind)) {
            a.error = named + " is " + a_kind(r.d.measured.kind) + ": it must be " + r.wanted;
            return a;
        }
        if (!r.d.nominal) {
            a.error = named + " has no nominal from the model" + (r.d.no_nominal.empty() ? "" : ": " + r.d.no_nominal);
            return a;
        }
        // A nominal of another kind would have its point and direction mean something else, so the
        // two frames would not correspond.
        if (r.d.nominal->kind != r.d.measured.kind) {
            a.error = named + " is " + a_kind(r.d.measured.kind) + " but its nominal from the model is " +
                      a_kind(r.d.nominal->kind);
            return a;
        }
    }

    // The nominals into the model's frame, where the faces are exact.
    auto in_model = [&at](features::Feature f) {
        // Only the point and direction are carried over; the copy's covariance keeps its old axes.
        f.point = at.apply(f.point);
        f.direction = at.rotation * f.direction;
        return f;
    };
    std::vector<features::Feature> nominal, measured;
    for (const Role &r : roles) {
        nominal.push_back(in_model(*r.d.nominal));
        measured.push_back(r.d.measured);
    }
    // A fitted plane's or axis's direction has no sense of its own: the
    // nominal's (out of the material, along the axis) sets it.
    if (measured[0].direction.dot(roles[0].d.nominal->direction) < 0) measured[0] = reversed(measured[0]);
    // Between two centres the direction follows from their order, so there is no sense to correct.
    // The comparison uses the nominal as given, before in_model(), because the measured features
    // are still in the measuring frame.
    if (!centres && measured[1].direction.dot(roles[1].d.nominal->direction) < 0) measured[1] = reversed(measured[1]);

    const Vec3 normal = nominal[0].direction.normalized();
    // The model fixes a circle's centre across its axis only.
    for (std::size_t i = 1; i < roles.size(); ++i) {
        if (nominal[i].kind != Kind::Circle || (i == 1 && !centres)) continue;
        // The absolute value ignores which way the axis points, and the clamp stops a product
        // rounded just above 1 from giving NaN.
        const double tilt = std::acos(std::clamp(std::fabs(nominal[i].direction.normalized().dot(normal)), 0.0, 1.0)) * kDeg;
        if (tilt <= opt.max_centre_tilt_deg) continue;
        char b[64];
        std::snprintf(b, sizeof b, "%.2f°", tilt);
        a.error = "the " + roles[i].role + " '" + roles[i].d.name + "' is a circle on a cylinder whose axis lies " + b +
                  " from the primary '" + in.primary.name + "' plane's normal: the model fixes its centre only " +
                  "across that axis, not where along it; choose a sphere, or a circle on an axis square to the plane";
        return a;
    }
    // The secondary direction must cross the plane's normal.
    auto direction = [&](const std::vector<features::Feature> &f) {
        return centres ? Vec3(f[2].point - f[1].point) : f[1].direction;
    };
    // Both sets are tested, as either alone can leave the turn about the normal unfixed.
    for (const auto &[f, what] : {std::pair{&nominal, "as the model has them"}, std::pair{&measured, "as measured"}}) {
        const Vec3 d = direction(*f), n = (*f)[0].direction.normalized();
        const double across = (d - d.dot(n) * n).norm();
        // Angle between the direction and the normal, from 0 to 90 degrees: with the normal along
        // z, a direction of (0, 3, 3) has 3 across and 3 along, so 45 degrees.
        const double off = std::atan2(across, std::fabs(d.dot(n))) * kDeg;
        // The length test catches centres that nearly coincide, where the angle would be mere
        // noise.
        if (across > 1e-6 && off >= opt.min_secondary_deg) continue;
        char b[64];
        std::snprintf(b, sizeof b, "%.2f°", off);
        a.error = centres ? "the centres of '" + in.secondary.name + "' and '" + in.secondary_to->name + "' (" +
                                what + ") lie " + (across > 1e-6 ? std::string(b) + " from a line along" : "on a line along") +
                                " the primary '" + in.primary.name + "' plane's normal: they fix no direction in it"
                          : "the secondary '" + in.secondary.name + "' (" + what + ") lies " + b + " from the primary '" +
                                in.primary.name + "' plane's normal: it leaves the turn about that normal unfixed; " +
                                "choose an axis that crosses the normal";
        return a;
    }

    // Measured, nominal and nudged features all go through this one construction, so the poses
    // differ by their inputs alone.
    auto frame = [&](const std::vector<features::Feature> &f) {
        return centres ? features::align_321(f[0], f[1], f[2], f[3]) : features::align_321(f[0], f[1], f[2]);
    };
    const features::Alignment fm = frame(measured), fn = frame(nominal);
    if (!fm.ok || !fn.ok) {
        a.error = "the features set up no frame: " + (fm.ok ? fn.error : fm.error);
        return a;
    }
    a.pose = compose(fm, fn);
    for (const features::Feature &f : measured) a.points += f.n;

    // The pose's covariance from the features' points and directions, by
    // central differences (cheap: a frame is a few products).
    std::string unknown;
    for (const Role &r : roles)
        if (!r.d.measured.u.known) unknown += (unknown.empty() ? "'" : ", '") + r.d.name + "'";
    // One feature without a known uncertainty is enough to withhold the covariance, but the pose
    // itself still counts as good.
    if (!unknown.empty()) {
        a.notes.push_back("the pose's uncertainty is not stated: " + unknown +
                          " has no known uncertainty (its points carry no covariances)");
    } else {
        PoseCov cov = PoseCov::Zero();
        for (std::size_t f = 0; f < measured.size(); ++f) {
            Eigen::Matrix<double, 6, 6> jac;
            for (int k = 0; k < 6; ++k) {
                // A point is nudged by a length, a direction by a change in a component, hence the
                // two step sizes. The division by 2h takes the size out again.
                const double h = k < 3 ? 1e-4 : 1e-7;
                Pose moved[2];
                for (int side = 0; side < 2; ++side) {
                    std::vector<features::Feature> g = measured;
                    Vec3 &v = k < 3 ? g[f].point : g[f].direction;
                    v(k % 3) += side ? -h : h;
                    // The nominal frame stays fixed, so the covariance reflects the measured
                    // features only.
                    moved[side] = compose(frame(g), fn);
                }
                jac.col(k) = (pose_step(a.pose, moved[0]) - pose_step(a.pose, moved[1])) / (2 * h);
            }
            // Contributions are added without cross terms, which treats the features as
            // independent of each other. Point and direction are the first six parameters.
            cov += jac * measured[f].u.cov.topLeftCorner<6, 6>() * jac.transpose();
        }
        a.cov = cov;
    }
    a.ok = true;
    return a;
}

// Looks up each feature's nominal on the model at pose `at` and hands the set to
// align_321_on_faces(). A nominal that is not found is no error here: its reason travels in the
// datum and is reported there together with the feature's role.
Alignment align_321_on_model(const Model &model, const Pose &at, const std::optional<PoseCov> &at_cov,
                             const FaceFeatures &f, const FaceNominalOptions &nominal_opt, const FaceFrameOptions &opt) {
    Alignment cancelled;
    cancelled.method = "3-2-1 faces";
    cancelled.cancelled = true;
    cancelled.error = "cancelled";
    auto datum = [&](const FaceFeature &x, bool &stop) {
        FaceDatum d{x.name, x.fitted, std::nullopt, {}};
        const FaceNominal n = face_nominal(model, at, at_cov, x.fitted, x.points, nominal_opt);
        // Each lookup overwrites `stop`, so every later call must be guarded by it, or a success
        // would hide an earlier cancellation.
        stop = n.cancelled;
        if (n.ok) d.nominal = n.shape;
        else d.no_nominal = n.why;
        return d;
    };
    bool stop = false;
    FaceFrame ff;
    ff.primary = datum(f.primary, stop);
    if (!stop) ff.secondary = datum(f.secondary, stop);
    if (!stop && f.secondary_to) ff.secondary_to = datum(*f.secondary_to, stop);
    if (!stop) ff.origin = datum(f.origin, stop);
    if (stop) return cancelled;
    return align_321_on_faces(ff, at, opt);
}

} // namespace kdx::inspect
