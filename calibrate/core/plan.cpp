/*
 * Chooses where to hold a bar of known length so that its measured lengths settle the setup's nine
 * parameters, and puts the chosen poses in measuring order. plan_poses builds a list of candidate
 * poses, picks from it greedily, improves the choice by exchanges and then orders it. The choice
 * is kept as indices into that list, next to a parameter covariance that must change with every
 * pose taken in or out. poses_to_add runs the same candidates and gain from an information matrix
 * it is given, and puts each pose into words. Nothing is kept between calls.
 */
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kdx::cal {

namespace {

// Power of the predicted error variance that weights the volume's points.
constexpr double kWorstWeight = 4.0;
// The first poses of a plan aim at this condition, well within
// kMaxCondition: the poses as measured are not quite the planned ones.
constexpr double kFirstCondition = kMaxCondition / 5.0;

struct Candidate {
    // The two ends in mm; b - a is the bar's length along one of the directions().
    Eigen::Vector3d a, b;
    // The row j and the variance var come from bar_row. The selection divides by var or its root,
    // so it has to be positive.
    Row9 j;
    double var = 0;
};

// Unit vectors whose components are exact decimals (0, 0.48, 0.6, 0.64,
// 0.8, 1), one of each opposite pair: ends a whole-mm midpoint plus half a
// bar along them are exact decimals of the bar length.
std::vector<Eigen::Vector3d> directions() {
    // The three sets give 3, 12 and 24 directions, 39 in all. Each is of unit length, as 0.48^2 +
    // 0.6^2 + 0.64^2 = 0.2304 + 0.36 + 0.4096 = 1.
    std::vector<Eigen::Vector3d> out;
    const double sets[3][3] = {{1, 0, 0}, {0.6, 0.8, 0}, {0.48, 0.6, 0.64}};
    for (const auto &s : sets) {
        int perm[3] = {0, 1, 2};
        do {
            for (int signs = 0; signs < 8; ++signs) {
                Eigen::Vector3d d;
                for (int k = 0; k < 3; ++k) d[k] = s[perm[k]] * ((signs >> k & 1) ? -1.0 : 1.0);
                // Canonical sign: the first non-zero component positive.
                int first = 0;
                while (d[first] == 0) ++first;
                // The opposite vector turns up under another sign pattern, and would give the same
                // bar with its ends exchanged.
                if (d[first] < 0) continue;
                bool seen = false;
                // Flipping the sign of a zero component gives the same vector again, so (1, 0, 0)
                // comes up several times; only the first is kept.
                for (const Eigen::Vector3d &e : out) seen = seen || (e - d).norm() < 1e-12;
                if (!seen) out.push_back(d);
            }
        } while (std::next_permutation(perm, perm + 3));
    }
    return out;
}

// Whether one end can be measured: inside the volume widened by the margin at the sides and the
// top, but never below kMinEndHeight, and within reach of all three bases.
bool feasible(const Params &p, const Eigen::Vector3d base[3], const Volume &v, const Eigen::Vector3d &e) {
    const double margin = kMinEndHeight;
    if (e.z() < kMinEndHeight || e.z() > v.z1 + margin || e.x() < v.x0 - margin || e.x() > v.x1 + margin ||
        e.y() < v.y0 - margin || e.y() > v.y1 + margin)
        return false;
    for (int c = 0; c < 3; ++c) {
        const double r = (e - base[c]).norm();
        // The second test is written negated so that a NaN distance or parameter is refused too.
        if (r > kCordReach || !(r - p[6 + c] > 0)) return false;
    }
    return true;
}

// Tries every direction at every midpoint of a 7 x 7 x 5 grid, at most 245 x 39 = 9555 poses. The
// list is empty when the bases cannot be worked out from p, and callers must expect fewer poses
// than they want.
std::vector<Candidate> candidates(const Params &p, double bar) {
    std::vector<Candidate> out;
    Eigen::Vector3d base[3];
    if (!bases_of(p, base)) return out;
    const Volume v = working_volume(p);
    const std::vector<Eigen::Vector3d> dirs = directions();
    constexpr int nx = 7, ny = 7, nz = 5;
    for (int ix = 0; ix < nx; ++ix)
        for (int iy = 0; iy < ny; ++iy)
            for (int iz = 0; iz < nz; ++iz) {
                // Midpoints are rounded to whole mm so that the ends stay short decimals: a 1000
                // mm bar along (0.48, 0.6, 0.64) has its ends 240, 300 and 320 mm from the
                // midpoint.
                const Eigen::Vector3d m{std::round(v.x0 + (v.x1 - v.x0) * ix / (nx - 1)),
                                        std::round(v.y0 + (v.y1 - v.y0) * iy / (ny - 1)),
                                        std::round(v.z0 + (v.z1 - v.z0) * iz / (nz - 1))};
                for (const Eigen::Vector3d &d : dirs) {
                    Candidate c;
                    c.a = m - d * (bar / 2.0);
                    c.b = m + d * (bar / 2.0);
                    if (!feasible(p, base, v, c.a) || !feasible(p, base, v, c.b)) continue;
                    // A pose the model gives no row for is dropped, since it could be neither
                    // weighed nor judged later.
                    if (!bar_row(p, c.a, c.b, c.j, c.var)) continue;
                    out.push_back(c);
                }
            }
    return out;
}

// The working volume's grid with each point's model.
struct GridPoint {
    Matrix39 g;
    double quant = 0; // variance of the point from count rounding, mm^2
};
// At most 6 x 6 x 6 = 216 points, the volume's faces included. Points without a model are left
// out, so weights must be sized by the returned grid and not by 216.
std::vector<GridPoint> volume_grid(const Params &p) {
    const Volume v = working_volume(p);
    std::vector<GridPoint> out;
    constexpr int n = 6;
    for (int ix = 0; ix < n; ++ix)
        for (int iy = 0; iy < n; ++iy)
            for (int iz = 0; iz < n; ++iz) {
                const Eigen::Vector3d x{v.x0 + (v.x1 - v.x0) * ix / (n - 1), v.y0 + (v.y1 - v.y0) * iy / (n - 1),
                                        v.z0 + (v.z1 - v.z0) * iz / (n - 1)};
                GridPoint gp;
                Eigen::Matrix3d q;
                if (!point_model(p, x, gp.g, q)) continue;
                // A rounding error spread evenly over one count has variance 1/12; q carries it to
                // the point, and the trace adds up the three axes.
                gp.quant = (q * q.transpose()).trace() / 12.0;
                out.push_back(gp);
            }
    return out;
}

// Weighted average over the grid of g^T g: trace(M C) is then the
// weighted average point variance the parameters' covariance C gives.
Matrix9 volume_moment(const std::vector<GridPoint> &grid, const std::vector<double> &w) {
    // w needs one weight per grid point. With no points or no weight the zero matrix comes back
    // instead of a division by zero.
    Matrix9 m = Matrix9::Zero();
    double sum = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        m += w[i] * grid[i].g.transpose() * grid[i].g;
        sum += w[i];
    }
    return sum > 0 ? Matrix9(m / sum) : m;
}

// Reduction of trace(M C) when candidate c joins the set with covariance C.
double gain(const Candidate &c, const Matrix9 &cov, const Matrix9 &m) {
    // Adding c lowers the covariance by v v^T / den, so trace(M C) falls by v^T M v / den. This
    // gives the benefit without forming the new covariance for each candidate.
    const Eigen::Matrix<double, kParams, 1> v = cov * c.j.transpose();
    const double den = c.var + c.j.dot(v);
    return (v.transpose() * m * v)(0, 0) / den;
}

// Removal is valid only for a pose that is already in cov. In one dimension, with cov 4, j 1 and
// var 4, adding gives 4 - 16/8 = 2, and removing gives 2 + 4/(4 - 2) = 4 again.
void add_to(Matrix9 &cov, const Candidate &c, double sign) {
    // Sherman-Morrison: the covariance with one observation more (sign +1) or less (-1).
    const Eigen::Matrix<double, kParams, 1> v = cov * c.j.transpose();
    cov -= sign * (v * v.transpose()) / (c.var + sign * c.j.dot(v));
}

// Sums the information afresh from the prior and the chosen poses and inverts it once; slower than
// add_to, but without accumulated rounding.
Matrix9 covariance_of(const Matrix9 &prior, const std::vector<Candidate> &cand, const std::vector<int> &chosen) {
    Matrix9 info = prior;
    for (int i : chosen) info += cand[i].j.transpose() * cand[i].j / cand[i].var;
    return info.inverse();
}

// Condition of the poses' Jacobian as the fit judges it: each row over its
// rounding noise, each column scaled to unit length.
double condition_of(const std::vector<Candidate> &cand, const std::vector<int> &chosen, const std::vector<int> &rows) {
    // The lookup has two steps: rows index into chosen, and chosen into cand.
    Eigen::MatrixXd j(static_cast<Eigen::Index>(rows.size()), kParams);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Candidate &c = cand[static_cast<std::size_t>(chosen[static_cast<std::size_t>(rows[r])])];
        j.row(static_cast<Eigen::Index>(r)) = c.j / std::sqrt(c.var);
    }
    for (int k = 0; k < kParams; ++k) {
        const double n = j.col(k).norm();
        // A parameter that no row responds to leaves a zero column: the poses cannot determine it,
        // whatever the others do.
        if (!(n > 0)) return std::numeric_limits<double>::infinity();
        j.col(k) /= n;
    }
    const Eigen::VectorXd s = Eigen::JacobiSVD<Eigen::MatrixXd>(j).singularValues();
    // Fewer than kParams rows give too few singular values, and so count as undetermined.
    if (s.size() < kParams || !(s[kParams - 1] > 0)) return std::numeric_limits<double>::infinity();
    return s[0] / s[kParams - 1];
}

// Indices into `chosen` of kParams poses (one more when that is still not
// enough) that determine the parameters well by themselves: greedy
// D-optimal on the column-scaled rows, then exchanges that lower the
// condition.
std::vector<int> determining_subset(const std::vector<Candidate> &cand, const std::vector<int> &chosen) {
    const int n = static_cast<int>(chosen.size());
    std::vector<int> group;
    if (n <= kParams) {
        for (int i = 0; i < n; ++i) group.push_back(i);
        return group;
    }
    Eigen::Matrix<double, Eigen::Dynamic, kParams> rows(n, kParams);
    for (int i = 0; i < n; ++i) {
        const Candidate &c = cand[static_cast<std::size_t>(chosen[static_cast<std::size_t>(i)])];
        rows.row(i) = c.j / std::sqrt(c.var);
    }
    for (int k = 0; k < kParams; ++k) {
        const double norm = rows.col(k).norm();
        if (norm > 0) rows.col(k) /= norm;
    }
    std::vector<char> in(static_cast<std::size_t>(n), 0);
    // The small diagonal keeps the matrix invertible while fewer than kParams rows are in it.
    Matrix9 info = Matrix9::Identity() * 1e-6;
    for (int k = 0; k < kParams; ++k) {
        const Matrix9 inv = info.inverse();
        int best = -1;
        double gain = -1;
        for (int i = 0; i < n; ++i) {
            if (in[static_cast<std::size_t>(i)]) continue;
            // Taking row i multiplies the determinant of info by 1 + g, so the largest g is the
            // D-optimal next step.
            const double g = (rows.row(i) * inv * rows.row(i).transpose())(0, 0);
            if (g > gain) {
                gain = g;
                best = i;
            }
        }
        in[static_cast<std::size_t>(best)] = 1;
        group.push_back(best);
        info += rows.row(best).transpose() * rows.row(best);
    }
    double cond = condition_of(cand, chosen, group);
    for (int pass = 0; pass < 4 && cond > kFirstCondition; ++pass) {
        bool better = false;
        for (int &slot : group)
            for (int i = 0; i < n; ++i) {
                if (in[static_cast<std::size_t>(i)]) continue;
                const int old = slot;
                // The trial is written into the group itself so that condition_of sees it; it is
                // put back below unless the condition falls.
                slot = i;
                const double c = condition_of(cand, chosen, group);
                if (c < cond) {
                    cond = c;
                    in[static_cast<std::size_t>(old)] = 0;
                    in[static_cast<std::size_t>(i)] = 1;
                    better = true;
                } else {
                    slot = old;
                }
            }
        if (!better) break;
    }
    // Exchanges alone did not reach the target, so one extra pose is taken, the one that lowers
    // the condition most, or none if none lowers it.
    if (cond > kFirstCondition) {
        int best = -1;
        double lowest = cond;
        for (int i = 0; i < n; ++i) {
            if (in[static_cast<std::size_t>(i)]) continue;
            group.push_back(i);
            const double c = condition_of(cand, chosen, group);
            group.pop_back();
            if (c < lowest) {
                lowest = c;
                best = i;
            }
        }
        if (best >= 0) group.push_back(best);
    }
    return group;
}

} // namespace

// On failure error is set and poses stays empty. The covariance starts from the priors alone, so
// it is defined even before there are enough poses to determine the parameters.
Plan plan_poses(const Params &p, const Priors &pr, double bar, int n) {
    Plan plan;
    if (n < 1) {
        plan.error = "the number of poses must be at least 1";
        return plan;
    }
    const std::vector<Candidate> cand = candidates(p, bar);
    plan.candidates = static_cast<int>(cand.size());
    if (static_cast<int>(cand.size()) < n) {
        plan.error = "the working volume holds only " + std::to_string(cand.size()) +
                     " candidate poses for this bar and base triangle";
        return plan;
    }
    const std::vector<GridPoint> grid = volume_grid(p);
    std::vector<double> weight(grid.size(), 1.0);
    Matrix9 m = volume_moment(grid, weight);
    const Matrix9 prior = prior_information(pr, p);
    Matrix9 cov = prior.inverse();
    plan.criterion_priors = (m * cov).trace();
    std::vector<int> chosen;
    std::vector<char> used(cand.size(), 0);
    // The free candidate with the largest gain for covariance c under the current weights m; m is
    // captured by reference, so reweighting takes effect here at once.
    auto best_candidate = [&](const Matrix9 &c) {
        int best = -1;
        double g = -1;
        for (std::size_t i = 0; i < cand.size(); ++i) {
            if (used[i]) continue;
            const double gi = gain(cand[i], c, m);
            if (gi > g) {
                g = gi;
                best = static_cast<int>(i);
            }
        }
        return std::make_pair(best, g);
    };
    // There are at least n candidates, so a free one is left at each step.
    for (int k = 0; k < n; ++k) {
        const auto [best, g] = best_candidate(cov);
        (void)g;
        chosen.push_back(best);
        used[best] = 1;
        add_to(cov, cand[best], 1.0);
    }
    // Exchange: swap a chosen pose for a better one while that helps.
    // Then weight the volume towards the points where the error is
    // largest and exchange again: the worst point matters, not the average.
    for (int round = 0; round < 4; ++round) {
        for (int pass = 0; pass < 4; ++pass) {
            bool swapped = false;
            for (int &slot : chosen) {
                Matrix9 without = cov;
                add_to(without, cand[slot], -1.0);
                // The pose taken out is freed first, so that it competes with the others on equal
                // terms.
                used[slot] = 0;
                const double keep = gain(cand[slot], without, m);
                const auto [best, g] = best_candidate(without);
                // The small relative margin stops swaps between poses of practically equal gain,
                // which rounding could otherwise keep going.
                if (best != slot && g > keep * (1.0 + 1e-6)) {
                    slot = best;
                    swapped = true;
                }
                used[slot] = 1;
                cov = without;
                add_to(cov, cand[slot], 1.0);
            }
            cov = covariance_of(prior, cand, chosen); // no drift from the rank-one updates
            if (!swapped) break;
        }
        // No exchange follows the last round, so new weights would go unused.
        if (round == 3) break;
        double top = 0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            weight[i] = (grid[i].g * cov * grid[i].g.transpose()).trace() + grid[i].quant;
            top = std::max(top, weight[i]);
        }
        // Weights are relative to the worst point: one with half its variance gets 0.5^4 = 0.0625.
        for (double &w : weight) w = std::pow(w / top, kWorstWeight);
        m = volume_moment(grid, weight);
    }
    plan.covariance = cov;
    // Evenly weighted again, because m now leans towards the worst points; only so does the figure
    // compare with criterion_priors.
    plan.criterion = (volume_moment(grid, std::vector<double>(grid.size(), 1.0)) * cov).trace();
    plan.prediction = predict(p, cov, working_volume(p));

    // Measuring order: first the few poses that determine all nine
    // parameters by themselves, so that from then on every pose is judged
    // by a fit; within them and after them a short walk from the corner at
    // base 1, always on to the nearest end of a pose not yet taken.
    const std::vector<int> first = determining_subset(cand, chosen);
    std::vector<char> done(chosen.size(), 0);
    const Volume v = working_volume(p);
    Eigen::Vector3d at{v.x0, v.y0, v.z0};
    // Takes the allowed poses one by one, nearest end first. done and at are shared between calls,
    // so the second walk goes on from where the first stopped and skips what it took.
    auto walk = [&](const std::vector<char> &allowed) {
        for (;;) {
            double best = std::numeric_limits<double>::infinity();
            std::size_t bi = chosen.size();
            bool flip = false;
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                if (done[i] || !allowed[i]) continue;
                const Candidate &c = cand[chosen[i]];
                const double da = (c.a - at).norm(), db = (c.b - at).norm();
                if (std::min(da, db) < best) {
                    best = std::min(da, db);
                    bi = i;
                    flip = db < da;
                }
            }
            if (bi == chosen.size()) return;
            done[bi] = 1;
            const Candidate &c = cand[chosen[bi]];
            // The nearer end is written first, and the walk goes on from the other: with b 200 mm
            // away and a 900 mm, the pose becomes (b, a) and the next search starts at a.
            plan.poses.push_back(flip ? PlannedPose{c.b, c.a} : PlannedPose{c.a, c.b});
            at = plan.poses.back().b;
        }
    };
    std::vector<char> in_first(chosen.size(), 0);
    for (const int i : first) in_first[static_cast<std::size_t>(i)] = 1;
    walk(in_first);
    walk(std::vector<char>(chosen.size(), 1));
    return plan;
}

// Plans without a setup file: a record that is zero but for the bar length is completed from p by
// record_with, and the priors are taken from it.
Plan plan_for_exact_setup(const Params &p, double bar, int n) {
    ParameterRecord r{};
    r.bar_length = bar;
    Plan plan;
    if (!record_with(r, p, r)) {
        plan.error = "the base distances form no triangle";
        return plan;
    }
    return plan_poses(p, setup_priors(r), bar, n);
}

// One line per pose in measuring order, six numbers as parse_plan reads them. Four decimals move a
// coordinate by at most 0.00005 mm.
std::string plan_lines(const Plan &plan) {
    std::string out;
    char buf[200];
    for (const PlannedPose &pp : plan.poses) {
        std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f %.4f %.4f %.4f\n", pp.a.x(), pp.a.y(), pp.a.z(), pp.b.x(),
                      pp.b.y(), pp.b.z());
        out += buf;
    }
    return out;
}

// info is the information matrix gathered so far, not a covariance, and must be invertible. The
// choice is greedy over evenly weighted points, without exchanges, and may give fewer than count
// poses.
std::vector<std::string> poses_to_add(const Params &p, const Matrix9 &info, double bar, int count) {
    std::vector<std::string> out;
    const std::vector<Candidate> cand = candidates(p, bar);
    if (cand.empty()) return out;
    const std::vector<GridPoint> grid = volume_grid(p);
    const Matrix9 m = volume_moment(grid, std::vector<double>(grid.size(), 1.0));
    Matrix9 cov = info.inverse();
    Eigen::Vector3d base[3];
    // The result needs no check: candidates() is empty when bases_of fails for the same p.
    bases_of(p, base);
    const double dmax = std::max({p[3], p[4], p[5]});
    std::vector<char> used(cand.size(), 0);
    for (int k = 0; k < count; ++k) {
        int best = -1;
        double g = -1;
        for (std::size_t i = 0; i < cand.size(); ++i)
            if (!used[i] && gain(cand[i], cov, m) > g) {
                g = gain(cand[i], cov, m);
                best = static_cast<int>(i);
            }
        if (best < 0) break;
        used[best] = 1;
        const Candidate &c = cand[best];
        // Counting this pose as measured makes the next choice add what is still lacking, not
        // repeat a similar pose.
        add_to(cov, c, 1.0);
        const Eigen::Vector3d d = (c.b - c.a).normalized(), mid = (c.a + c.b) / 2.0;
        // With the directions used here only a vertical bar exceeds 0.9 and only a level one is
        // below 0.1; the other z components run from 0.48 to 0.8.
        const char *kind = std::fabs(d.z()) > 0.9 ? "upright" : (std::fabs(d.z()) < 0.1 ? "lying flat" : "slanted");
        int near = 0;
        // Distances to the bases are taken in plan view, so the height of the bar does not matter;
        // a tie keeps the lower base number.
        for (int b = 1; b < 3; ++b)
            if ((mid - base[b]).head<2>().norm() < (mid - base[near]).head<2>().norm()) near = b;
        // With dmax 2000 mm, a middle less than 900 mm from the nearest base counts as near it.
        // Bases are numbered from 1 in the text.
        std::string where = (mid - base[near]).head<2>().norm() < 0.45 * dmax
                                ? "near base " + std::to_string(near + 1)
                                : std::string("over the middle of the triangle");
        char buf[300];
        std::snprintf(buf, sizeof buf, "the bar %s %s, its middle %.0f mm high: ends (%.0f, %.0f, %.0f) and (%.0f, "
                      "%.0f, %.0f) mm",
                      kind, where.c_str(), mid.z(), c.a.x(), c.a.y(), c.a.z(), c.b.x(), c.b.y(), c.b.z());
        out.push_back(buf);
    }
    return out;
}

} // namespace kdx::cal
