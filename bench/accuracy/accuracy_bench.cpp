// Accuracy of the whole measuring chain, headless: the built library, loaded
// as the operator program loads it, runs the full setup against the rig
// model over a rig link (calibration on the bar, base distances from the
// cords, top cords) and then measures a grid of probe positions.  Each
// measured point is compared with the truth, and with the error that count
// quantization (and jitter) alone can explain.
//
// Error model.  The encoder of cord c reads N = round(e / s) + j - j0: e the
// true extension, s the true scale, j the jitter of this reading and j0 that
// of the reading at which the counter was zeroed.  Every count used by the
// setup and by a measurement is thus the exact value e / s plus an error q:
//   zero reading     q0_c    in [-J, J]              (rounding of 0 is exact)
//   bar reading      qbar_c  in [-(1/2 + J), 1/2 + J]
//   base distance    qbase_c in [-(1/2 + J), 1/2 + J]
//   probe reading    qp_c    in [-(1/2 + J), 1/2 + J]
// and the library, computing without fault, gets
//   scale'_c = bar / (bar / s_c + qbar_c - q0_c)
//   d'_c     = (d_c / s_c + qbase_c - q0_c) scale'_c   (d_1 = d12, d_2 = d23, d_3 = d31)
//   r'_c     = ((r_c - t_c) / s_c + qp_c - q0_c) scale'_c + t_c
// then the point P' = trilaterate(d', r').  The bound for a probe position
// is the largest |P' - P| over every combination of extreme errors (2^9
// corners without jitter, 2^12 with), each corner run through the exact
// chain in extended precision; the linearised bound (sum over the sources
// of |dP/dq_k| times the range of q_k) is printed beside it.
//
// The software's own contribution is also measured directly: the point the
// library returns against the same chain computed in extended precision
// from the very counts the library read.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "RigLink.h"
#include "RigModel.h"
#include "calibration.h"
#include "encodercard.h"
#include "kordavex.h"

namespace {

using kdx::rig::Mode;
using kdx::rig::RigModel;
using kdx::rig::RigParams;
using kdx::rig::Vec3;
using LD = long double;


struct P3 {
    LD x, y, z;
};

// The measuring chain in extended precision.  `n_*` are (real-valued) counts.
bool chain(const std::array<LD, 3> &n_bar, const std::array<LD, 3> &n_base, const std::array<LD, 3> &n_probe,
           LD bar, const std::array<double, 3> &top, P3 &out) {
    LD s[3], d[3], r[3];
    for (int c = 0; c < 3; ++c) {
        s[c] = bar / n_bar[c];
        d[c] = n_base[c] * s[c];
        r[c] = n_probe[c] * s[c] + top[c];
    }
    const LD d12 = d[0], d23 = d[1], d31 = d[2];
    const LD p3x = (d31 * d31 - d23 * d23 + d12 * d12) / (2 * d12);
    const LD p3ysq = d31 * d31 - p3x * p3x;
    if (!(p3ysq > 0)) return false;
    const LD p3y = std::sqrt(p3ysq);
    const LD s1 = r[0] * r[0], s2 = r[1] * r[1], s3 = r[2] * r[2];
    const LD x = (s1 - s2 + d12 * d12) / (2 * d12);
    const LD y = (s1 - s3 - 2 * p3x * x + p3x * p3x + p3ysq) / (2 * p3y);
    const LD zz = s1 - x * x - y * y;
    if (!(zz >= 0)) return false;
    out = {x, y, std::sqrt(zz)};
    return true;
}

// Error sources, 4 per cord: zero, bar, base distance, probe reading.
constexpr int kSources = 12;

struct Truth {
    std::array<LD, 3> e_bar, e_base, e_probe; // exact counts e / s
    LD bar;
    std::array<double, 3> top;
};

bool perturbed(const Truth &t, const std::array<LD, kSources> &q, P3 &out) {
    std::array<LD, 3> nb{}, nd{}, np{};
    for (int c = 0; c < 3; ++c) {
        const LD q0 = q[4 * c];
        nb[c] = t.e_bar[c] + q[4 * c + 1] - q0;
        nd[c] = t.e_base[c] + q[4 * c + 2] - q0;
        np[c] = t.e_probe[c] + q[4 * c + 3] - q0;
    }
    return chain(nb, nd, np, t.bar, t.top, out);
}

LD dist(const P3 &a, const P3 &b) {
    const LD dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

struct Bounds {
    double corner = 0; // largest error over the corners of the error box
    double linear = 0; // linearised worst case
};

Bounds quantization_bound(const Truth &t, int jitter) {
    std::array<LD, kSources> range{};
    for (int c = 0; c < 3; ++c) {
        range[4 * c] = jitter;
        for (int k = 1; k < 4; ++k) range[4 * c + k] = 0.5L + jitter;
    }
    P3 p0{};
    std::array<LD, kSources> zero{};
    perturbed(t, zero, p0);

    Bounds b;
    // Linearised: per coordinate, sum of |derivative| x range.
    LD lin[3] = {0, 0, 0};
    for (int k = 0; k < kSources; ++k) {
        if (range[k] == 0) continue;
        const LD h = 1e-3L;
        std::array<LD, kSources> qp{}, qm{};
        qp[k] = h;
        qm[k] = -h;
        P3 a{}, m{};
        if (!perturbed(t, qp, a) || !perturbed(t, qm, m)) continue;
        lin[0] += std::fabs((a.x - m.x) / (2 * h)) * range[k];
        lin[1] += std::fabs((a.y - m.y) / (2 * h)) * range[k];
        lin[2] += std::fabs((a.z - m.z) / (2 * h)) * range[k];
    }
    b.linear = static_cast<double>(std::sqrt(lin[0] * lin[0] + lin[1] * lin[1] + lin[2] * lin[2]));

    // Corners of the error box through the exact chain.
    std::vector<int> live;
    for (int k = 0; k < kSources; ++k)
        if (range[k] != 0) live.push_back(k);
    LD worst = 0;
    for (unsigned mask = 0; mask < (1u << live.size()); ++mask) {
        std::array<LD, kSources> q{};
        for (std::size_t i = 0; i < live.size(); ++i)
            q[live[i]] = (mask >> i & 1u) ? range[live[i]] : -range[live[i]];
        P3 p{};
        if (perturbed(t, q, p)) worst = std::max(worst, dist(p, p0));
    }
    b.corner = static_cast<double>(worst);
    return b;
}

std::string exact_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct Config {
    const char *name;
    double scale;
    int jitter;
};

struct Result {
    int points = 0, failed = 0, over_bound = 0;
    double max_err = 0, sum_sq = 0, max_bound = 0, max_linear = 0, worst_ratio = 0, residual = 0;
    std::vector<double> layer_err, layer_bound; // largest error and bound per grid height
    std::string first_problem;
};

struct Grid {
    int nx, ny, nz;
    double x0, x1, y0, y1, z0, z1;
};

Result run(const EncoderCard &lib, kdx::RigLink &link, const Config &cfg, const Grid &g) {
    Result res;
    kdx::rig::ManualClock clock;
    RigModel model(clock, 12345);
    RigParams p;
    p.scale = {cfg.scale, cfg.scale, cfg.scale};
    p.jitter = cfg.jitter;
    model.set_params(p);

    auto settle = [&] {
        clock.advance(kdx::rig::kModeChangeMs);
        const auto n = model.positions();
        link.set_positions(n[0], n[1], n[2]);
        return n;
    };
    // Setup, as the operator does it.
    model.set_mode(Mode::ZeroPosition);
    const auto zero = settle();
    lib.configure_encoders("768", exact_text(p.bar_length).c_str());
    std::array<int64_t, 3> n_bar{}, n_base{};
    try {
        for (int c = 1; c <= 3; ++c) {
            model.set_mode(Mode::CalibrationBar, c);
            n_bar[c - 1] = settle()[c - 1] - zero[c - 1];
            lib.calibrate_encoder(c);
        }
        model.set_mode(Mode::BaseDistances);
        const auto nb = settle();
        for (int c = 0; c < 3; ++c) n_base[c] = nb[c] - zero[c];
        Vector3 d{};
        lib.cord_length(&d);
    } catch (const std::exception &e) {
        res.first_problem = std::string("setup failed: ") + e.what();
        return res;
    }
    lib.init_top_cords(exact_text(p.top_cord[0]).c_str(), exact_text(p.top_cord[1]).c_str(),
                       exact_text(p.top_cord[2]).c_str());
    model.set_mode(Mode::Probe);
    settle();

    Truth t{};
    t.bar = p.bar_length;
    t.top = p.top_cord;
    const auto &b = p.base;
    const Vec3 dvec[3] = {b[1] - b[0], b[2] - b[1], b[0] - b[2]};
    for (int c = 0; c < 3; ++c) {
        t.e_bar[c] = static_cast<LD>(p.bar_length) / p.scale[c];
        t.e_base[c] = static_cast<LD>(kdx::rig::norm(dvec[c])) / p.scale[c];
    }
    for (int ix = 0; ix < g.nx; ++ix)
        for (int iy = 0; iy < g.ny; ++iy)
            for (int iz = 0; iz < g.nz; ++iz) {
                const Vec3 at{g.x0 + (g.x1 - g.x0) * ix / (g.nx - 1), g.y0 + (g.y1 - g.y0) * iy / (g.ny - 1),
                              g.z0 + (g.z1 - g.z0) * iz / (g.nz - 1)};
                model.place_probe(at);
                const auto n = model.positions();
                link.set_positions(n[0], n[1], n[2]);
                const Vec3 truth = *model.probe_in_measuring_frame();
                ++res.points;

                Vector3 pt{{NAN, NAN, NAN}};
                CountTriple counts{};
                try {
                    lib.measure(&pt, &counts);
                } catch (const std::exception &e) {
                    ++res.failed;
                    if (res.first_problem.empty()) res.first_problem = std::string("measure failed: ") + e.what();
                    continue;
                }
                const double err = std::hypot(pt.v[0] - truth.x, pt.v[1] - truth.y, pt.v[2] - truth.z);
                if (!std::isfinite(err)) {
                    ++res.failed;
                    if (res.first_problem.empty()) res.first_problem = "measure returned no point";
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    const Vec3 r = at - b[c];
                    t.e_probe[c] = (static_cast<LD>(kdx::rig::norm(r)) - p.top_cord[c]) / p.scale[c];
                }
                const Bounds bound = quantization_bound(t, cfg.jitter);
                {
                    // The rig model and the reference chain must agree on the truth.
                    P3 p0{};
                    if (!perturbed(t, {}, p0) || dist(p0, P3{truth.x, truth.y, truth.z}) > 1e-6L) {
                        ++res.failed;
                        if (res.first_problem.empty()) res.first_problem = "rig model and reference chain disagree";
                        continue;
                    }
                }

                // The chain from the counts the library read, in extended precision.
                P3 ideal{};
                std::array<LD, 3> nb{}, nd{}, np{};
                for (int c = 0; c < 3; ++c) {
                    nb[c] = static_cast<LD>(n_bar[c]);
                    nd[c] = static_cast<LD>(n_base[c]);
                    np[c] = static_cast<LD>(counts.c[c]);
                }
                if (chain(nb, nd, np, t.bar, t.top, ideal)) {
                    const double resid = std::hypot(static_cast<double>(pt.v[0] - ideal.x),
                                                    static_cast<double>(pt.v[1] - ideal.y),
                                                    static_cast<double>(pt.v[2] - ideal.z));
                    res.residual = std::max(res.residual, resid);
                }
                res.max_err = std::max(res.max_err, err);
                res.sum_sq += err * err;
                res.max_bound = std::max(res.max_bound, bound.corner);
                if (res.layer_err.empty()) {
                    res.layer_err.assign(g.nz, 0.0);
                    res.layer_bound.assign(g.nz, 0.0);
                }
                res.layer_err[iz] = std::max(res.layer_err[iz], err);
                res.layer_bound[iz] = std::max(res.layer_bound[iz], bound.corner);
                res.max_linear = std::max(res.max_linear, bound.linear);
                const double ratio = bound.corner > 0 ? err / bound.corner : (err > 0 ? INFINITY : 0);
                res.worst_ratio = std::max(res.worst_ratio, ratio);
                // Room for the last bits of double arithmetic only.
                if (err > bound.corner + 1e-9) {
                    ++res.over_bound;
                    if (res.first_problem.empty()) {
                        char buf[256];
                        std::snprintf(buf, sizeof buf,
                                      "error %.6f mm above its bound %.6f mm at (%.1f, %.1f, %.1f), counts %d %d %d",
                                      err, bound.corner, truth.x, truth.y, truth.z, counts.c[0], counts.c[1],
                                      counts.c[2]);
                        res.first_problem = buf;
                    }
                }
            }
    return res;
}

// Workshop setup errors and a bar self-calibration.  The setup runs
// through the library as the operator runs it; the parameter file is saved
// with the cords in the zero position (counts 0, 0, 0), so that restoring it
// there later is exact.  The bar poses are recorded with take_measurement
// into a measurement file, refined with the calibration tool's own code
// into kordavex.cfg, and restored with read_parameter.
struct GridError {
    double max = 0, rms = 0;
    int failed = 0;
};

GridError measure_grid(const EncoderCard &lib, kdx::RigLink &link, RigModel &model, const Grid &g) {
    GridError out;
    double ss = 0;
    int n = 0;
    for (int ix = 0; ix < g.nx; ++ix)
        for (int iy = 0; iy < g.ny; ++iy)
            for (int iz = 0; iz < g.nz; ++iz) {
                model.place_probe({g.x0 + (g.x1 - g.x0) * ix / (g.nx - 1), g.y0 + (g.y1 - g.y0) * iy / (g.ny - 1),
                                   g.z0 + (g.z1 - g.z0) * iz / (g.nz - 1)});
                const auto c = model.positions();
                link.set_positions(c[0], c[1], c[2]);
                const Vec3 truth = *model.probe_in_measuring_frame();
                Vector3 pt{};
                CountTriple counts{};
                try {
                    lib.measure(&pt, &counts);
                } catch (const std::exception &) {
                    ++out.failed;
                    continue;
                }
                const double err = std::hypot(pt.v[0] - truth.x, pt.v[1] - truth.y, pt.v[2] - truth.z);
                out.max = std::max(out.max, err);
                ss += err * err;
                ++n;
            }
    out.rms = n > 0 ? std::sqrt(ss / n) : NAN;
    return out;
}

struct WorkshopRun {
    GridError before, after;
    int poses = 0;
    double condition = 0;
    std::string problem;
};

WorkshopRun run_workshop(const EncoderCard &lib, kdx::RigLink &link, kdx::rig::SetupPreset preset, uint32_t seed,
                         int rounds, const Grid &g) {
    WorkshopRun res;
    kdx::rig::ManualClock clock;
    RigModel model(clock, 12345);
    model.set_setup(preset, seed);
    const RigParams p = model.params();
    auto settle = [&] {
        clock.advance(kdx::rig::kModeChangeMs);
        const auto n = model.positions();
        link.set_positions(n[0], n[1], n[2]);
    };
    model.set_mode(Mode::ZeroPosition);
    settle();
    lib.configure_encoders("768", exact_text(p.bar_length).c_str());
    try {
        for (int c = 1; c <= 3; ++c) {
            model.set_mode(Mode::CalibrationBar, c);
            settle();
            lib.calibrate_encoder(c);
        }
        model.set_mode(Mode::BaseDistances);
        settle();
        Vector3 d{};
        lib.cord_length(&d);
    } catch (const std::exception &e) {
        res.problem = std::string("setup failed: ") + e.what();
        return res;
    }
    model.set_mode(Mode::ZeroPosition);
    settle();
    const auto typed = model.top_cords_to_type();
    lib.init_top_cords(exact_text(typed[0]).c_str(), exact_text(typed[1]).c_str(), exact_text(typed[2]).c_str());
    model.set_mode(Mode::Probe);
    settle();
    res.before = measure_grid(lib, link, model, g);

    // The bar in its poses, one measurement at each end.
    const char *mname = "bar-poses.txt";
    if (lib.create_mfile(mname) != 0) {
        res.problem = "cannot create the measurement file";
        return res;
    }
    for (const Vec3 &end : model.bar_pose_tour(rounds)) {
        model.place_probe(end);
        const auto n = model.positions();
        link.set_positions(n[0], n[1], n[2]);
        Vector3 pt{};
        CountTriple counts{};
        lib.take_measurement(&pt, &counts);
    }
    lib.close_mfile();

    namespace cal = kdx::cal;
    std::string error, text;
    kdx::ParameterRecord in_force;
    if (!cal::read_record(kdx::kParameterFileName, in_force, error) ||
        !kdx::read_regular_file(mname, 1u << 20, text, error)) {
        res.problem = error;
        return res;
    }
    const cal::Measurements m = cal::parse_measurements(text);
    const cal::PoseSet ps = cal::make_poses(m, in_force);
    if (!m.error.empty() || !ps.error.empty()) {
        res.problem = m.error + ps.error;
        return res;
    }
    res.poses = static_cast<int>(ps.poses.size());
    const cal::Fit fit = cal::calibrate(cal::params_of(in_force), ps.poses, p.bar_length);
    res.condition = fit.condition;
    kdx::ParameterRecord refined;
    if (!fit.solved || !cal::record_with(in_force, fit.after, refined) ||
        !cal::write_record(kdx::kParameterFileName, refined, error)) {
        res.problem = "calibration failed: " + (error.empty() ? fit.solver_message : error);
        return res;
    }
    // Reinitialise where the setup was saved.
    model.set_mode(Mode::ZeroPosition);
    settle();
    ParameterBlock block{};
    if (lib.read_parameter(&block) != 0) {
        res.problem = "read_parameter refused the refined file";
        return res;
    }
    model.set_mode(Mode::Probe);
    settle();
    res.after = measure_grid(lib, link, model, g);
    return res;
}

} // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (argc > 1 && !smoke) {
        std::fprintf(stderr, "usage: %s [--smoke]\n", argv[0]);
        return 2;
    }
    // A private working directory (the parameter file lands there) and
    // rig link, both set before the library is loaded.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kdx-accuracy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const std::string link_path = (dir / "rig-link").string();
    setenv("KORDAVEX_RIG", link_path.c_str(), 1);
    unsetenv("KORDAVEX_CARD");
    kdx::RigLink link;
    if (link.open(link_path, true) != kdx::RigLink::Status::Ok) {
        std::fprintf(stderr, "cannot open the rig link %s: %s\n", link_path.c_str(), link.error().c_str());
        return 1;
    }
    EncoderCard lib;
    const kdx::BindResult bound = kdx::bind_encoder_card(lib, {KDX_LIBRARY_PATH}, false);
    if (!bound.ok) {
        std::fprintf(stderr, "%s\n", bound.error.c_str());
        return 1;
    }

    // 1.5 m x 1.5 m x 1 m centred over the base triangle of the default rig.
    const RigParams defaults;
    const double cx = (defaults.base[0].x + defaults.base[1].x + defaults.base[2].x) / 3.0;
    const double cy = (defaults.base[0].y + defaults.base[1].y + defaults.base[2].y) / 3.0;
    const int n = smoke ? 4 : 11;
    const Grid grid{n, n, n, cx - 750.0, cx + 750.0, cy - 750.0, cy + 750.0, 200.0, 1200.0};

    const Config configs[] = {
        {"0.025 mm/count", 0.025, 0},
        {"0.1 mm/count", 0.1, 0},
        {"0.025 mm/count, jitter 5", 0.025, 5},
        {"0.1 mm/count, jitter 5", 0.1, 5},
    };
    std::printf("Whole chain through %s: bar %.2f mm, bases (0,0,0) (2000,0,0) (1000,1732,0) mm, top cords 30 mm\n",
                std::filesystem::path(KDX_LIBRARY_PATH).filename().c_str(), defaults.bar_length);
    std::printf("%d probe positions: x %.1f..%.1f, y %.1f..%.1f, z %.0f..%.0f mm\n\n", grid.nx * grid.ny * grid.nz,
                grid.x0, grid.x1, grid.y0, grid.y1, grid.z0, grid.z1);
    std::printf("%-26s %11s %11s %13s %13s %11s %11s %12s\n", "rig", "max error", "RMS error", "bound (max)",
                "linearised", "max err/bd", "over bound", "software");
    bool fault = false;
    Result first;
    for (const Config &cfg : configs) {
        const Result r = run(lib, link, cfg, grid);
        if (&cfg == &configs[0]) first = r;
        const int measured = r.points - r.failed;
        const double rms = measured > 0 ? std::sqrt(r.sum_sq / measured) : NAN;
        std::printf("%-26s %8.4f mm %8.4f mm %10.4f mm %10.4f mm %11.3f %11d %9.1e mm\n", cfg.name, r.max_err, rms,
                    r.max_bound, r.max_linear, r.worst_ratio, r.over_bound, r.residual);
        if (r.failed > 0) std::printf("    %d of %d points failed\n", r.failed, r.points);
        if (!r.first_problem.empty()) std::printf("    first problem: %s\n", r.first_problem.c_str());
        // The software may add rounding of doubles, nothing more.
        if (r.failed > 0 || r.over_bound > 0 || !(r.residual < 1e-6) || r.points == 0) fault = true;
    }
    if (!first.layer_err.empty()) {
        std::printf("\n%s, by height (largest over each layer of the grid):\n", configs[0].name);
        std::printf("%10s %11s %13s\n", "z", "max error", "bound (max)");
        for (int iz = 0; iz < grid.nz; ++iz)
            std::printf("%7.0f mm %8.4f mm %10.4f mm\n", grid.z0 + (grid.z1 - grid.z0) * iz / (grid.nz - 1),
                        first.layer_err[iz], first.layer_bound[iz]);
    }

    // Workshop setup errors, before and after a bar self-calibration.
    const double ideal_max = first.max_err;
    const int seeds = smoke ? 2 : 8;
    const int default_rounds = RigModel::kDefaultBarPoseRounds;
    std::printf("\nSetup errors of a workshop (bar +-%.1f mm, base distances +-%.1f mm, top cords +-%.1f mm read to "
                "0.1 mm),\nbefore and after a bar self-calibration with the default %d bar poses (0.025 mm/count):\n",
                kdx::rig::kWorkshopBarError, kdx::rig::kWorkshopBaseError, kdx::rig::kWorkshopTopError,
                default_rounds * RigModel::kBarPosesPerRound);
    std::printf("%-14s %11s %11s %11s %11s %9s %9s\n", "setup", "max before", "RMS before", "max after", "RMS after",
                "before/after", "condition");
    bool target_default = true;
    std::vector<std::vector<WorkshopRun>> by_rounds(smoke ? 0 : 6);
    for (int k = 0; k <= seeds; ++k) {
        const bool ideal_row = k == 0;
        const auto preset = ideal_row ? kdx::rig::SetupPreset::Ideal : kdx::rig::SetupPreset::Workshop;
        const uint32_t seed = ideal_row ? 1u : static_cast<uint32_t>(k);
        const WorkshopRun r = run_workshop(lib, link, preset, seed, default_rounds, grid);
        char name[32];
        std::snprintf(name, sizeof name, ideal_row ? "ideal" : "workshop %u", seed);
        std::printf("%-14s %8.4f mm %8.4f mm %8.4f mm %8.4f mm %11.1f %9.3g\n", name, r.before.max, r.before.rms,
                    r.after.max, r.after.rms, r.before.max / r.after.max, r.condition);
        if (!r.problem.empty() || r.before.failed > 0 || r.after.failed > 0) {
            std::printf("    problem: %s (%d/%d points failed)\n", r.problem.c_str(), r.before.failed, r.after.failed);
            fault = true;
            continue;
        }
        if (!ideal_row) {
            // Refinement that does not lower the error is a fault, not a shortfall.
            if (!(r.after.max < r.before.max)) fault = true;
            if (!(r.after.max * 10.0 <= r.before.max && r.after.max <= 2.0 * ideal_max)) target_default = false;
            for (std::size_t i = 0; i < by_rounds.size(); ++i)
                by_rounds[i].push_back(static_cast<int>(i) + 1 == default_rounds
                                           ? r
                                           : run_workshop(lib, link, preset, seed, static_cast<int>(i) + 1, grid));
        }
    }
    std::printf("target (max after <= max before / 10 and <= 2 x ideal max %.4f mm = %.4f mm): %s with %d poses\n",
                ideal_max, 2 * ideal_max, target_default ? "met" : "NOT met", default_rounds * RigModel::kBarPosesPerRound);
    if (!by_rounds.empty()) {
        std::printf("\nBar poses needed (workshop seeds 1..%d):\n%8s %14s %14s %14s %10s\n", seeds, "poses",
                    "worst max after", "mean max after", "worst ratio", "target");
        for (std::size_t i = 0; i < by_rounds.size(); ++i) {
            double worst = 0, mean = 0, ratio = INFINITY;
            bool met = true;
            for (const WorkshopRun &r : by_rounds[i]) {
                worst = std::max(worst, r.after.max);
                mean += r.after.max / by_rounds[i].size();
                ratio = std::min(ratio, r.before.max / r.after.max);
                met = met && r.after.max * 10.0 <= r.before.max && r.after.max <= 2.0 * ideal_max;
            }
            std::printf("%8zu %11.4f mm %11.4f mm %14.1f %10s\n", (i + 1) * RigModel::kBarPosesPerRound, worst, mean,
                        ratio, met ? "met" : "not met");
        }
    }

    std::printf("\nbound: largest error any combination of extreme count errors (+-0.5 count rounding plus\n"
                "jitter on the zero, bar, base-distance and probe readings) gives through the exact chain;\n"
                "software: largest difference between the library's point and the same chain computed in\n"
                "extended precision from the counts the library read.\n");
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (fault) std::printf("\nFAULT: the measured error is not explained by quantization alone\n");
    return fault ? 1 : 0;
}
