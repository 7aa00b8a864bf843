// All of the project's CGAL use is in this one file: its templates are
// heavy to compile.
//
// Flatness: CGAL::Width_3, the exact width of a point set in space.
// Roundness: CGAL has no class for the narrowest annulus (Min_annulus_d
// minimises the area, R^2 - r^2, which is a different zone and may be
// wider).  The narrowest one is a Chebyshev problem, min over the centre of
// max |p - c| - min |p - c|.  It is solved here by sequential linear
// programming: about the current centre, |p_i - c - d| ~ rho_i - e_i.d, and
//     minimise R - r  subject to  r <= rho_i - e_i.d <= R,  |d| <= step
// is a linear program in (d, R, r), solved exactly by CGAL's LP solver.
// The linearisation error is of the order |d|^2 / rho, so the steps shrink
// quadratically near the answer; a step that does not narrow the true
// annulus shrinks the trust region instead.
//
// Both work on a small subset of the points first: those farthest out and
// farthest in.  A zone found for the subset that also holds every other
// point is the zone of all points (a subset's zone can only be narrower),
// so points outside it are added and the subset solved again.
#include "minzone.h"

#include <CGAL/Exact_integer.h>
#include <CGAL/Gmpzf.h>
#include <CGAL/Homogeneous.h>
#include <CGAL/QP_functions.h>
#include <CGAL/QP_models.h>
#include <CGAL/Width_3.h>
#include <CGAL/Width_default_traits_3.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace kdx::features {
namespace {

using RT = CGAL::Exact_integer;
using K = CGAL::Homogeneous<RT>;
using WidthTraits = CGAL::Width_default_traits_3<K>;
using Width = CGAL::Width_3<WidthTraits>;

constexpr std::size_t kSeed = 24;    // points from each end to start with
constexpr std::size_t kAddMax = 16;  // violators added per round, from each end

// The k entries with the largest keys seen, as (key, index); of equal
// keys, the first seen.
struct Farthest {
    explicit Farthest(std::size_t k) : k(k) {}
    std::size_t k;
    std::vector<std::pair<double, std::size_t>> kept; // a heap, the smallest key on top
    static bool above(const std::pair<double, std::size_t> &x, const std::pair<double, std::size_t> &y) {
        return x.first > y.first;
    }
    bool empty() const { return kept.empty(); }
    void add(double key, std::size_t i) {
        if (kept.size() < k) {
            kept.emplace_back(key, i);
            std::push_heap(kept.begin(), kept.end(), above);
        } else if (key > kept.front().first) {
            std::pop_heap(kept.begin(), kept.end(), above);
            kept.back() = {key, i};
            std::push_heap(kept.begin(), kept.end(), above);
        }
    }
};

// Indices of the k smallest and k largest of n values value(i), without
// holding them.
template <class Value>
std::vector<std::size_t> both_ends(std::size_t n, std::size_t k, Value &&value) {
    std::vector<std::size_t> out;
    if (n <= 2 * k) {
        out.resize(n);
        std::iota(out.begin(), out.end(), 0);
        return out;
    }
    Farthest low(k), high(k);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value(i);
        low.add(-v, i);
        high.add(v, i);
    }
    for (const Farthest *end : {&low, &high})
        for (const auto &[key, i] : end->kept) out.push_back(i);
    return out;
}

// Indices of the k smallest and k largest values.
std::vector<std::size_t> both_ends(const std::vector<double> &v, std::size_t k) {
    std::vector<std::size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    if (v.size() <= 2 * k) return idx;
    auto lt = [&](std::size_t a, std::size_t b) { return v[a] < v[b]; };
    std::nth_element(idx.begin(), idx.begin() + k, idx.end(), lt);
    std::nth_element(idx.begin() + k, idx.end() - k, idx.end(), lt);
    std::vector<std::size_t> out(idx.begin(), idx.begin() + k);
    out.insert(out.end(), idx.end() - k, idx.end());
    return out;
}

} // namespace

Flatness minimum_zone_flatness(std::span<const Eigen::Vector3d> pts, std::stop_token stop) {
    Flatness f;
    const std::size_t n = pts.size();
    if (n < 3) {
        f.error = "flatness needs at least 3 points";
        return f;
    }
    // Integer coordinates, exact for CGAL's homogeneous kernel: relative to
    // the centroid, in the principal frame, on a grid of 2^-e mm fine
    // enough that the rounding (below 1e-12 of the spread) does not show.
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const auto &p : pts) c += p;
    c /= double(n);
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (const auto &p : pts) s += (p - c) * (p - c).transpose();
    const Eigen::Matrix3d R = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(s).eigenvectors();
    // Millions of points come here: their coordinates in the frame, and the
    // integers below, are made again where needed rather than held.
    const auto local = [&](std::size_t i) -> Eigen::Vector3d { return R.transpose() * (pts[i] - c); };
    double big = 0;
    for (std::size_t i = 0; i < n; ++i) big = std::max(big, local(i).cwiseAbs().maxCoeff());
    if (!(big > 0) || !std::isfinite(big)) {
        f.error = "the points coincide";
        return f;
    }
    int e;
    std::frexp(big, &e);
    const double grid = std::ldexp(1.0, 50 - e); // |coordinate| * grid < 2^50
    // The integers as doubles, exact below 2^53; as exact numbers only for
    // the few points that need them (the subset, and those the doubles
    // cannot decide): making them for every point costs more than the rest.
    const auto integers = [&](std::size_t i) {
        const Eigen::Vector3d l = local(i);
        const long x = std::llround(l.x() * grid), y = std::llround(l.y() * grid), z = std::llround(l.z() * grid);
        return Eigen::Vector3d(double(x), double(y), double(z));
    };
    const auto exact = [&](std::size_t i) {
        const Eigen::Vector3d id = integers(i);
        return K::Point_3(RT(std::lround(id.x())), RT(std::lround(id.y())), RT(std::lround(id.z())), RT(1));
    };

    std::vector<char> in(n, 0);
    std::vector<K::Point_3> sub;
    // Across the Gaussian plane: its ends hold the zone's points.
    for (std::size_t i : both_ends(n, kSeed, [&](std::size_t i) { return local(i).z(); })) in[i] = 1;
    for (int round = 0; round < 64; ++round) {
        if (stop.stop_requested()) {
            f.error = "stopped";
            return f;
        }
        sub.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (in[i]) sub.push_back(exact(i));
        // Width_3 wants a solid: a subset in one plane has width 0, and the
        // check below adds what lies off it.
        RT a(0), b(0), cc(0), d(0), k(0);
        bool flat = sub.size() < 4;
        if (!flat) {
            flat = true;
            for (std::size_t j = 3; j < sub.size() && flat; ++j)
                flat = CGAL::coplanar(sub[0], sub[1], sub[2], sub[j]);
            if (!flat) {
                Width w(sub.begin(), sub.end());
                w.get_width_coefficients(a, b, cc, d, k);
            }
        }
        if (flat) {
            // The subset's own plane, from three of its points not on a line.
            std::size_t j = 2;
            while (j < sub.size() && CGAL::collinear(sub[0], sub[1], sub[j])) ++j;
            if (j == sub.size()) {
                for (std::size_t i = 0; i < n; ++i) in[i] = 1; // take everything
                continue;
            }
            const K::Plane_3 pl(sub[0], sub[1], sub[j]);
            a = pl.a();
            b = pl.b();
            cc = pl.c();
            d = pl.d();
            k = pl.d();
        }
        // The zone is {p : -max(d,k) <= a x + b y + c z <= -min(d,k)}.
        const RT lo = d < k ? -k : -d, hi = d < k ? -d : -k;
        // In doubles first; exactly only where rounding could decide.
        const double ad = CGAL::to_double(a), bd = CGAL::to_double(b), cd = CGAL::to_double(cc);
        const double lod = CGAL::to_double(lo), hid = CGAL::to_double(hi);
        const double slack = 1e-9 * (std::fabs(ad) + std::fabs(bd) + std::fabs(cd)) * std::ldexp(1.0, 50) +
                             1e-12 * (std::fabs(lod) + std::fabs(hid));
        // The farthest outside on each side, kAddMax of them.
        Farthest below(kAddMax), above(kAddMax);
        for (std::size_t i = 0; i < n; ++i) {
            if (in[i]) continue;
            const Eigen::Vector3d id = integers(i);
            const double vd = ad * id.x() + bd * id.y() + cd * id.z();
            if (vd > lod + slack && vd < hid - slack) continue;
            const K::Point_3 q = exact(i);
            const RT v = a * q.hx() + b * q.hy() + cc * q.hz();
            if (v < lo) below.add(lod - vd, i);
            else if (v > hi) above.add(vd - hid, i);
        }
        if (below.empty() && above.empty()) {
            const double num = CGAL::to_double(RT(hi - lo));
            const double den = std::sqrt(CGAL::to_double(RT(a * a + b * b + cc * cc)));
            f.ok = true;
            f.width = num / den / grid;
            f.normal = (R * Eigen::Vector3d(CGAL::to_double(a), CGAL::to_double(b), CGAL::to_double(cc))).normalized();
            return f;
        }
        for (const Farthest *side : {&below, &above})
            for (const auto &[by, i] : side->kept) in[i] = 1;
    }
    f.error = "the minimum zone was not found";
    return f;
}

namespace {

struct Annulus {
    double width;
    double inner, outer;
};

Annulus annulus_at(std::span<const Eigen::Vector2d> pts, const std::vector<std::size_t> &idx, const Eigen::Vector2d &c) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i : idx) {
        const double r = (pts[i] - c).norm();
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }
    return {hi - lo, lo, hi};
}

// Sequential LP on the subset `idx`, from centre c.
Eigen::Vector2d slp(std::span<const Eigen::Vector2d> pts, const std::vector<std::size_t> &idx, Eigen::Vector2d c,
                    double scale) {
    using Program = CGAL::Quadratic_program<double>;
    Annulus cur = annulus_at(pts, idx, c);
    double trust = std::max(cur.width, 1e-9 * scale);
    for (int it = 0; it < 200 && trust > 1e-15 * scale; ++it) {
        // Variables: 0, 1 the centre's step; 2 R; 3 r.  All free except the
        // step, which stays in the trust region.
        Program lp(CGAL::SMALLER, false, 0, false, 0);
        int row = 0;
        for (std::size_t i : idx) {
            const Eigen::Vector2d d = pts[i] - c;
            const double rho = d.norm();
            const Eigen::Vector2d e = d / rho;
            // rho - e.s - R <= 0
            lp.set_a(0, row, -e.x());
            lp.set_a(1, row, -e.y());
            lp.set_a(2, row, -1);
            lp.set_b(row, -rho);
            ++row;
            // rho - e.s - r >= 0
            lp.set_a(0, row, e.x());
            lp.set_a(1, row, e.y());
            lp.set_a(3, row, 1);
            lp.set_b(row, rho);
            ++row;
        }
        for (int j = 0; j < 2; ++j) {
            lp.set_l(j, true, -trust);
            lp.set_u(j, true, trust);
        }
        lp.set_c(2, 1);
        lp.set_c(3, -1);
        const auto sol = CGAL::solve_linear_program(lp, CGAL::Gmpzf());
        if (!sol.is_optimal()) break;
        auto v = sol.variable_values_begin();
        const double sx = CGAL::to_double(*v++);
        const double sy = CGAL::to_double(*v);
        const Eigen::Vector2d step(sx, sy);
        const Annulus next = annulus_at(pts, idx, c + step);
        if (next.width < cur.width) {
            c += step;
            cur = next;
            if (step.norm() <= 1e-14 * scale) break;
            trust = std::max(2 * step.norm(), 1e-15 * scale);
        } else {
            if (step.norm() <= 1e-14 * scale) break;
            trust = step.norm() / 4;
        }
    }
    return c;
}

} // namespace

Roundness minimum_zone_roundness(std::span<const Eigen::Vector2d> pts, const Eigen::Vector2d &start,
                                 std::stop_token stop) {
    Roundness out;
    const std::size_t n = pts.size();
    if (n < 3) {
        out.error = "roundness needs at least 3 points";
        return out;
    }
    std::vector<double> rho(n);
    double scale = 0;
    for (std::size_t i = 0; i < n; ++i) {
        rho[i] = (pts[i] - start).norm();
        scale = std::max(scale, rho[i]);
    }
    if (!(scale > 0) || !std::isfinite(scale)) {
        out.error = "the points coincide";
        return out;
    }
    std::vector<char> in(n, 0);
    for (std::size_t i : both_ends(rho, kSeed)) in[i] = 1;
    Eigen::Vector2d c = start;
    for (int round = 0; round < 64; ++round) {
        if (stop.stop_requested()) {
            out.error = "stopped";
            return out;
        }
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < n; ++i)
            if (in[i]) idx.push_back(i);
        c = slp(pts, idx, c, scale);
        const Annulus a = annulus_at(pts, idx, c);
        // Points outside the subset's annulus, by more than rounding.
        const double tol = 1e-13 * scale;
        std::vector<std::pair<double, std::size_t>> inside, outside;
        for (std::size_t i = 0; i < n; ++i) {
            if (in[i]) continue;
            const double r = (pts[i] - c).norm();
            if (r < a.inner - tol) inside.emplace_back(a.inner - r, i);
            else if (r > a.outer + tol) outside.emplace_back(r - a.outer, i);
        }
        if (inside.empty() && outside.empty()) {
            std::vector<std::size_t> all(n);
            std::iota(all.begin(), all.end(), 0);
            const Annulus f = annulus_at(pts, all, c);
            out.ok = true;
            out.width = f.width;
            out.centre = c;
            out.inner = f.inner;
            out.outer = f.outer;
            return out;
        }
        for (auto *side : {&inside, &outside}) {
            const std::size_t take = std::min(kAddMax, side->size());
            std::partial_sort(side->begin(), side->begin() + take, side->end(),
                              [](const auto &x, const auto &y) { return x.first > y.first; });
            for (std::size_t j = 0; j < take; ++j) in[(*side)[j].second] = 1;
        }
    }
    out.error = "the minimum zone was not found";
    return out;
}

Roundness minimum_zone_roundness(std::span<const Eigen::Vector3d> pts, const Eigen::Vector3d &centre,
                                 const Eigen::Vector3d &normal, std::stop_token stop) {
    // The width does not depend on which way the plane's axes point.
    const Eigen::Vector3d n = normal.normalized(), u = n.unitOrthogonal(), v = n.cross(u);
    std::vector<Eigen::Vector2d> q(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) q[i] = Eigen::Vector2d((pts[i] - centre).dot(u), (pts[i] - centre).dot(v));
    return minimum_zone_roundness(q, Eigen::Vector2d::Zero(), stop);
}

} // namespace kdx::features
