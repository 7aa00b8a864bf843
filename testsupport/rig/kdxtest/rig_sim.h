// A rig and the library's setup over it, without the link: counts straight
// from the rig model into the library's own calibration and geometry.
#pragma once

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "RigModel.h"
#include "calibration.h"
#include "design.h"
#include "kdxseam/mline.h"
#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"
#include "plan.h"
#include "priors.h"

namespace kdx::test {

// The measurement file the operator program writes while the bar visits
// these poses with the setup `r` in force: each end's counts as its point,
// a line each, two lines a pose.
inline std::string measurement_text(const ParameterRecord &r, const std::vector<cal::Pose> &poses) {
    std::string text;
    char line[kPointLineSize + 1];
    for (const cal::Pose &p : poses)
        for (const CountTriple &c : {p.a, p.b}) {
            Vector3 pt{};
            EXPECT_TRUE(cal::point_from_record(r, c, pt)) << "pose at line " << p.first_line;
            text.append(line, format_point_line(pt, line));
        }
    return text;
}

// A plan's poses as the rig places the bar.
inline std::vector<rig::BarPose> bar_poses(const std::vector<cal::PlannedPose> &plan) {
    std::vector<rig::BarPose> out;
    for (const cal::PlannedPose &pp : plan) out.push_back({{pp.a.x(), pp.a.y(), pp.a.z()}, {pp.b.x(), pp.b.y(), pp.b.z()}});
    return out;
}

struct SimRig {
    rig::ManualClock clock;
    rig::RigModel model{clock};

    // False: every bar pull lands exactly on the bar's end (the preset's
    // other errors stay).
    bool pull_errors = true;
    // The bar's length as its certificate states it and the operator types
    // it, when not the rig's true one (0: the true one).
    double stated_bar = 0;

    explicit SimRig(rig::SetupPreset p = rig::SetupPreset::Ideal, uint32_t seed = 1) { model.set_setup(p, seed); }

    CountTriple counts_now() {
        clock.advance(rig::kModeChangeMs + 10);
        const auto n = model.exact_positions();
        CountTriple c{};
        for (int i = 0; i < 3; ++i) c.c[i] = static_cast<int32_t>(n[i] & 0xFFFFFF);
        return c;
    }
    CountTriple counts_at(rig::Vec3 p) {
        model.set_mode(rig::Mode::Probe);
        model.place_probe(p);
        return counts_now();
    }

    // The standard setup as the operator program runs it, through the
    // library's own arithmetic (calibrate_encoder and cord_length are these
    // functions over the card).
    ParameterRecord setup() {
        ParameterRecord r;
        r.bar_length = stated_bar > 0 ? stated_bar : model.params().bar_length;
        for (int c = 1; c <= 3; ++c) {
            model.set_mode(rig::Mode::CalibrationBar, c);
            const int32_t n = pull_errors ? counts_now().c[c - 1]
                                          : static_cast<int32_t>(rig::to_counts(model.params().bar_length,
                                                                                model.params().scale[c - 1]));
            EXPECT_EQ(scale_from_count(r.bar_length, n, r.scale[c - 1]), 0);
        }
        model.set_mode(rig::Mode::BaseDistances);
        Vector3 d{};
        EXPECT_EQ(lengths_from_counts(r.scale, counts_now(), &d), 0);
        BaseTriangle b;
        EXPECT_EQ(base_from_distances(d.v[0], d.v[1], d.v[2], b), 0);
        store_base(b, r);
        const auto top = model.top_cords_to_type();
        for (int c = 0; c < 3; ++c) {
            r.t[c] = top[c];
            r.count[c] = 1000 * (c + 1);
        }
        r.card_address = 768;
        model.set_mode(rig::Mode::Probe);
        return r;
    }

    std::vector<cal::Pose> poses(const std::vector<rig::BarPose> &bp) {
        std::vector<cal::Pose> out;
        int line = 1;
        for (const rig::BarPose &p : bp) {
            cal::Pose pose;
            pose.first_line = line;
            pose.a = counts_at(p.a);
            pose.b = counts_at(p.b);
            out.push_back(pose);
            line += 2;
        }
        return out;
    }

    // Largest and RMS error over the accuracy grid (n^3 points) with record r.
    void grid_error(const ParameterRecord &r, int n, double &max, double &rms) {
        grid_error(r, n, {250.0, 1750.0, 577.333 - 750.0, 577.333 + 750.0, 200.0, 1200.0}, max, rms);
    }
    // The same over a box of the measuring frame, which must be the rig's
    // own frame (base 1 at the origin, base 2 on +x, base 3 at z = 0).
    void grid_error(const ParameterRecord &r, int n, const cal::Volume &v, double &max, double &rms) {
        max = 0;
        double ss = 0;
        int k = 0;
        for (int ix = 0; ix < n; ++ix)
            for (int iy = 0; iy < n; ++iy)
                for (int iz = 0; iz < n; ++iz) {
                    const rig::Vec3 at{v.x0 + (v.x1 - v.x0) * ix / (n - 1), v.y0 + (v.y1 - v.y0) * iy / (n - 1),
                                       v.z0 + (v.z1 - v.z0) * iz / (n - 1)};
                    const CountTriple c = counts_at(at);
                    const rig::Vec3 t = *model.probe_in_measuring_frame();
                    Vector3 p{};
                    if (!cal::point_from_record(r, c, p)) {
                        max = INFINITY;
                        continue;
                    }
                    const double e = std::hypot(p.v[0] - t.x, p.v[1] - t.y, p.v[2] - t.z);
                    max = std::max(max, e);
                    ss += e * e;
                    ++k;
                }
        rms = std::sqrt(ss / k);
    }

    // The parameters the rig really has.
    cal::Params true_params() const {
        const auto &p = model.params();
        const auto &b = p.base;
        return {p.scale[0], p.scale[1], p.scale[2], rig::norm(b[1] - b[0]), rig::norm(b[2] - b[1]),
                rig::norm(b[0] - b[2]), p.top_cord[0], p.top_cord[1], p.top_cord[2]};
    }

    // A whole bar self-calibration with the setup's readings as priors:
    // worst error over the working volume before, after, and with the true
    // parameters (count rounding of the probe alone).
    struct Outcome {
        ParameterRecord setup, refined;
        cal::Fit fit;
        double before = 0, after = 0, exact = 0;
    };
    Outcome calibrate_with(const std::vector<rig::BarPose> &bp, int n = 7) {
        Outcome o;
        o.setup = setup();
        const cal::Volume v = cal::working_volume(true_params());
        const auto p = poses(bp);
        const cal::Priors pr = cal::setup_priors(o.setup);
        o.fit = cal::calibrate(cal::params_of(o.setup), p, model.params().bar_length, &pr);
        double rms = 0;
        grid_error(o.setup, n, v, o.before, rms);
        o.after = INFINITY;
        if (o.fit.solved && cal::record_with(o.setup, o.fit.after, o.refined)) grid_error(o.refined, n, v, o.after, rms);
        ParameterRecord exact;
        if (cal::record_with(o.setup, true_params(), exact)) grid_error(exact, n, v, o.exact, rms);
        return o;
    }

    // The plan the operator would print from the setup's record.
    std::vector<rig::BarPose> planned(int n) {
        const ParameterRecord r = setup();
        return bar_poses(cal::plan_poses(cal::params_of(r), cal::setup_priors(r), model.params().bar_length, n).poses);
    }

    // Bar poses at random over the working volume, both ends at least
    // kMinEndHeight above the base plane.
    std::vector<rig::BarPose> random_poses(int n, uint32_t seed) const {
        std::mt19937 g(seed);
        auto u = [&] { return (static_cast<double>(g()) + 0.5) / 4294967296.0; };
        const cal::Volume v = cal::working_volume(true_params());
        const double bar = model.params().bar_length;
        std::vector<rig::BarPose> out;
        while (static_cast<int>(out.size()) < n) {
            const rig::Vec3 m{v.x0 + (v.x1 - v.x0) * u(), v.y0 + (v.y1 - v.y0) * u(), v.z0 + (v.z1 - v.z0) * u()};
            const double z = 2.0 * u() - 1.0, phi = 6.283185307179586 * u(), h = std::sqrt(1.0 - z * z);
            const rig::Vec3 d{h * std::cos(phi), h * std::sin(phi), z};
            const rig::BarPose p{m - d * (bar / 2.0), m + d * (bar / 2.0)};
            if (p.a.z >= cal::kMinEndHeight && p.b.z >= cal::kMinEndHeight) out.push_back(p);
        }
        return out;
    }
};

} // namespace kdx::test
