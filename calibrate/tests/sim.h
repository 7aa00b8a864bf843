// A rig and the library's setup over it, without the link: counts straight
// from the rig model into the library's own calibration and geometry.
#pragma once

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "RigModel.h"
#include "calibration.h"
#include "kdxseam/record.h"
#include "kdxseam/trilateration.h"

namespace kdx::test {

struct SimRig {
    rig::ManualClock clock;
    rig::RigModel model{clock};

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
        r.bar_length = model.params().bar_length;
        for (int c = 1; c <= 3; ++c) {
            model.set_mode(rig::Mode::CalibrationBar, c);
            EXPECT_EQ(scale_from_count(r.bar_length, counts_now().c[c - 1], r.scale[c - 1]), 0);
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
        max = 0;
        double ss = 0;
        int k = 0;
        for (int ix = 0; ix < n; ++ix)
            for (int iy = 0; iy < n; ++iy)
                for (int iz = 0; iz < n; ++iz) {
                    const rig::Vec3 at{250.0 + 1500.0 * ix / (n - 1), 577.333 - 750.0 + 1500.0 * iy / (n - 1),
                                       200.0 + 1000.0 * iz / (n - 1)};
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
};

} // namespace kdx::test
