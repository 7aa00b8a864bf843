// The setup's covariance of each point: the points' own model (the seam's
// count rounding), as every program takes it; the parameters' uncertainty
// beside it, shared by all points.
#include <cmath>

#include "inspect_cli.h"
#include "quality.h"
#include "setup.h"

namespace kdx::inspect::cli {

Setup setup_from(const std::string &measurement, const std::string &cfg) {
    Setup out;
    const points::Setup s = points::find_setup(measurement, cfg);
    if (!s.ok) {
        if (!cfg.empty()) out.error = s.why;
        else out.why_none = s.why + " (give the setup with --cfg)";
        return out;
    }
    out.term = s.term;
    out.covariance = [s](const Vec3 &p) -> std::optional<Mat3> {
        const points::Quality q = points::assess(s, p);
        if (!q.known || !std::isfinite(q.radius95)) return std::nullopt;
        return q.covariance();
    };
    return out;
}

} // namespace kdx::inspect::cli
