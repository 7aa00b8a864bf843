// The test part's files, written once per test program into a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

} // namespace kdx::inspect::test
