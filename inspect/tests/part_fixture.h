// The test part's files, written once per test program into a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "deviation.h"
#include "kdxtest/scratch.h"
#include "model.h"
#include "testpart.h"

namespace kdx::inspect::test {

using kdx::test::Scratch;
using kdx::test::read_text;
using kdx::test::write_text;

// Chordal tolerance of the STL written by Open CASCADE, mm.
constexpr double kStlDeflection = 0.01;

struct PartFiles {
    Scratch dir;
    std::string step = dir.file("part.step"), step_inch = dir.file("part-inch.step"), stl = dir.file("part.stl"),
                iges = dir.file("part.igs"), nurbs = dir.file("part-nurbs.step");
    std::string error;
    PartFiles() {
        error = write_test_part(step, stl, kStlDeflection, iges, "MM");
        if (error.empty()) error = write_test_part(step_inch, "", 0, "", "INCH");
        if (error.empty()) error = write_test_part(nurbs, "", 0, "", "MM", true);
    }
};

inline const PartFiles &part_files() {
    static const auto files = std::make_unique<PartFiles>();
    return *files;
}

// Loads a model, failing the test with the reader's message.
inline Model must_load(const std::string &path) {
    Loaded l = load_model(path);
    if (!l.model) {
        ADD_FAILURE() << l.error;
        std::abort();
    }
    return *l.model;
}

// The test part's samples (sample_test_part, without the bump or the wider
// bore) on the named regions.
inline std::vector<Sample> samples_on(std::initializer_list<const char *> names) {
    std::vector<Sample> out;
    for (const Sample &s : sample_test_part(400, 0, 0))
        for (const char *n : names)
            if (s.where == n) out.push_back(s);
    return out;
}

// Model-frame samples into the measuring frame of `pose` (model = R x + t),
// with the tip's centre `tip` out along each sample's normal.
inline std::vector<Vec3> in_measuring_frame(const std::vector<Sample> &s, const Pose &pose, double tip = 0) {
    std::vector<Vec3> out;
    for (const Sample &x : s) out.push_back(pose.rotation.transpose() * (x.measured() + tip * x.normal - pose.translation));
    return out;
}

} // namespace kdx::inspect::test
