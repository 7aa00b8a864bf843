#include "priors.h"

#include <cmath>
#include <cstdio>

namespace kdx::cal {

std::array<double, kPriorRows> prior_residuals(const Priors &pr, const Params &p) {
    std::array<double, kPriorRows> f{};
    for (int c = 0; c < 3; ++c) {
        // The pull read bar_counts; with scale p[c] that is this many mm,
        // and the cord was pulled by the bar's length.
        f[c] = (pr.bar_counts[c] * p[c] - pr.bar) / pr.sigma_bar[c];
        f[3 + c] = (pr.base_counts[c] * p[c] - p[3 + c]) / pr.sigma_base[c];
        f[6 + c] = (p[6 + c] - pr.top[c]) / pr.sigma_top[c];
    }
    return f;
}

std::string priors_text(const Priors &pr) {
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "The setup's own readings count as observations: each bar pull +-%.2g mm and +-1/2 count, each "
                  "base distance +-%.2g mm, each top cord +-%.2g mm read to %.2g mm.",
                  pr.tolerances.bar_pull, pr.tolerances.base, pr.tolerances.top, pr.tolerances.top_reading);
    return buf;
}

} // namespace kdx::cal
