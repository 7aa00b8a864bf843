// What the deviations panel and the report show of the deviations: the
// histogram, the worst points and each face's count, mean, min, max and
// verdict.  Qt-free.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "deviation.h"
#include "model.h"

namespace kdx::view {

struct FaceSummary {
    std::size_t face = 0; // index into Model::faces()
    std::size_t count = 0;
    double mean = 0, min = 0, max = 0;
    // Fail when any point fails, cannot decide when any cannot be decided,
    // pass only when every point passes; none without a tolerance.
    std::optional<kdx::features::Verdict> verdict;
};

struct DeviationSummary {
    std::size_t count = 0, pass = 0, fail = 0, undecided = 0;
    double mean = 0, min = 0, max = 0;
    // Bins of equal width over [lo, hi], symmetric about 0 and wide enough
    // for every deviation and twice the tolerance.
    double lo = 0, hi = 0;
    std::vector<std::size_t> bins;
    std::vector<std::size_t> worst; // indices into the deviations, largest |deviation| first
    std::vector<FaceSummary> faces; // in the model's order, faces with points only
};

DeviationSummary summarise(const kdx::inspect::Deviations &d, double tolerance, std::size_t bins = 41,
                           std::size_t worst = 12);

} // namespace kdx::view
