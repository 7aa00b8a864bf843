// The setup's covariance of each point, through the points' own model.
#include "inspect_cli.h"

namespace kdx::inspect::cli {

Setup setup_from(const std::string &cfg, bool given) {
    Setup s;
    (void)cfg;
    (void)given;
    s.why_none = "the points' uncertainty is not yet available to this program";
    return s;
}

} // namespace kdx::inspect::cli
