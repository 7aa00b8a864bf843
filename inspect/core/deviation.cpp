/*
 * Measures how far points placed by a pose lie from the model's surface. deviations() checks its
 * options, refuses a cloud far from the model, moves the points through the pose, finds their feet
 * with nearest_all(), then takes off the tip radius and adds uncertainty and verdict.
 * nearest_all() shares the search between threads that draw chunks from one atomic counter and
 * write to separate places of one result array, so results keep the order of the input. On failure
 * ok stays false and error says why.
 */
#include "deviation.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "fit.h"

namespace kdx::inspect {

Vec3 rotation_angles(const Mat3 &r) {
    // R = Rz(c) Ry(b) Rx(a): r20 = -sin b.
    const double b = std::asin(std::clamp(-r(2, 0), -1.0, 1.0));
    // r21 and r22 are sin a and cos a, both times cos b. The arcsine keeps b within 90 degrees
    // either way, so cos b is not negative and atan2 finds the right quadrant; c works the same
    // way.
    const double a = std::atan2(r(2, 1), r(2, 2));
    const double c = std::atan2(r(1, 0), r(0, 0));
    return {a, b, c};
}

bool nearest_all(const Model &model, std::span<const Vec3> pts, std::vector<SurfacePoint> &out, unsigned threads,
                 const Progress &progress, bool exact) {
    out.assign(pts.size(), SurfacePoint{});
    // In Morton order, so that each query starts from its neighbour's answer.
    std::vector<std::uint32_t> order(pts.size());
    {
        Eigen::AlignedBox3d box;
        for (const Vec3 &p : pts) box.extend(p);
        // The floor of 1e-12 keeps the division below from dividing by zero when the points share
        // a coordinate, as on a flat face.
        const Vec3 lo = box.min(), span = (box.max() - box.min()).cwiseMax(1e-12);
        std::vector<std::uint64_t> code(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            std::uint64_t c = 0;
            // 2097151 is 2^21 - 1: three axes of 21 bits fill 63 bits of the code. The clamp keeps
            // rounding from pushing a cell out of that range before the cast.
            const Vec3 f = ((pts[i] - lo).cwiseQuotient(span) * 2097151.0).cwiseMax(0.0).cwiseMin(2097151.0);
            const std::uint64_t x = static_cast<std::uint64_t>(f.x()), y = static_cast<std::uint64_t>(f.y()),
                                z = static_cast<std::uint64_t>(f.z());
            // Interleaves the bits from the highest down, x before y before z: lowest bits x=1,
            // y=0, z=1 append 101.
            for (int b = 20; b >= 0; --b) c = (c << 3) | (((x >> b) & 1) << 2) | (((y >> b) & 1) << 1) | ((z >> b) & 1);
            code[i] = c;
            order[i] = static_cast<std::uint32_t>(i);
        }
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return code[a] < code[b]; });
    }
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr std::size_t kChunk = 512;
    const std::size_t chunks = (pts.size() + kChunk - 1) / kChunk;
    // No more threads than chunks: 1000 points make 2 chunks, so at most 2 threads run. No points
    // still leave one, the caller's.
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(chunks, 1)));
    std::atomic<std::size_t> next{0}, done{0};
    std::atomic<bool> stop{false};
    auto work = [&](bool reporter) {
        for (;;) {
            if (progress.cancelled()) stop = true;
            if (stop) return;
            const std::size_t c = next++;
            if (c >= chunks) return;
            const std::size_t end = std::min(pts.size(), (c + 1) * kChunk);
            // The hint belongs to one chunk and so to one thread. `order` names each index once,
            // so no two threads write the same out[i].
            SearchHint hint;
            for (std::size_t k = c * kChunk; k < end; ++k) {
                const std::size_t i = order[k];
                out[i] = exact ? model.nearest(pts[i], &hint) : model.nearest_on_triangles(pts[i], &hint);
            }
            const std::size_t d = ++done;
            // Only the calling thread reports, so the progress callback is not run from the pool;
            // the count covers every thread's chunks.
            if (reporter) progress(static_cast<double>(d) / static_cast<double>(chunks));
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, false);
    work(true);
    for (auto &t : pool) t.join();
    return !stop;
}

std::string check_points_near(const Model &model, std::span<const Vec3> points, const Pose &pose, double max_gap) {
    if (points.empty()) return {};
    Eigen::AlignedBox3d pb;
    for (const Vec3 &p : points) pb.extend(pose.apply(p));
    const Eigen::AlignedBox3d mb(model.box_min(), model.box_max());
    // The gap between the two boxes, zero when they overlap.
    const Vec3 gap = (pb.min() - mb.max()).cwiseMax(mb.min() - pb.max()).cwiseMax(0.0);
    // On each axis at most one of the two differences is positive, so this is the straight
    // distance between the boxes: gaps of 3, 4 and 0 give 5.
    const double g = gap.norm();
    if (g <= max_gap) return {};
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "the model's bounding box lies %.3f m from the points: a wrong model, a wrong unit or points that "
                  "need aligning",
                  g / 1000);
    return buf;
}

Deviations deviations(const Model &model, std::span<const Vec3> points, std::span<const Mat3> covariances,
                      const Pose &pose, const std::optional<PoseCov> &pose_cov, const DeviationOptions &opt) {
    Deviations out;
    if (!covariances.empty() && covariances.size() != points.size()) {
        out.error = "one covariance per point is needed";
        return out;
    }
    // Written as a negated comparison so that NaN is refused too; infinity needs its own test.
    if (!(opt.tip_radius >= 0) || !std::isfinite(opt.tip_radius)) {
        out.error = "the tip radius must be 0 or more";
        return out;
    }
    if (opt.tolerance && !(*opt.tolerance > 0)) {
        out.error = "the tolerance must be above 0";
        return out;
    }
    out.error = check_points_near(model, points, pose, opt.max_gap);
    if (!out.error.empty()) return out;
    std::vector<Vec3> moved(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) moved[i] = pose.apply(points[i]);
    std::vector<SurfacePoint> near;
    if (!nearest_all(model, moved, near, opt.threads, opt.progress)) {
        out.cancelled = true;
        out.error = "cancelled";
        return out;
    }
    out.points.resize(points.size());
    const auto tol = opt.tolerance ? std::optional(features::Tolerance::limits(0, *opt.tolerance, *opt.tolerance))
                                   : std::nullopt;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Deviation &d = out.points[i];
        const SurfacePoint &s = near[i];
        d.index = i;
        d.face = s.face;
        d.foot = s.point;
        d.normal = s.normal;
        // A tip centre 1.52 mm out with a radius of 1.5 mm deviates by 0.02 mm.
        d.deviation = s.distance - opt.tip_radius;
        if (!covariances.empty()) {
            const Vec3 n = pose.rotation.transpose() * s.normal; // the normal in the measuring frame
            double var = n.dot(covariances[i] * n);
            if (pose_cov) {
                Eigen::Matrix<double, 6, 1> j;
                // A small turn w moves the point p by w x p, which along the normal n is w . (p x
                // n). With p = (100, 0, 0) and n = (0, 1, 0), a turn of 1e-5 rad about z shifts
                // the deviation by 0.001 mm.
                j << moved[i].cross(s.normal), s.normal;
                var += j.dot(*pose_cov * j);
            }
            // A negative or non-finite variance gives -1, not known, instead of the NaN a square
            // root would pass on to the verdict.
            d.u95 = var >= 0 && std::isfinite(var) ? features::kK95 * std::sqrt(var) : -1;
        }
        if (tol) d.verdict = features::judge(*tol, d.deviation, d.u95).verdict;
    }
    out.ok = true;
    return out;
}

} // namespace kdx::inspect
