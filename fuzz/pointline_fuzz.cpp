// Arbitrary text through the one measurement-line reader: it never yields a
// point that is not finite, numbers its lines in order, and every point it
// reads comes back from the library's line writer as the same point to the
// sixth decimal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kdxseam/mline.h"

int kdx_fuzz_pointline(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto lines = kdx::read_point_lines(text);
    int expect = 1;
    for (const kdx::NumberedLine &l : lines) {
        if (l.number != expect++) std::abort();
        if (l.line.kind == kdx::LineKind::Bad && l.line.why.empty()) std::abort();
        if (l.line.kind != kdx::LineKind::Point) continue;
        char buf[kdx::kPointLineSize];
        const std::size_t n = kdx::format_point_line(l.line.p, buf);
        const kdx::PointLine again = kdx::read_point_line(std::string_view(buf, n - 1)); // without the LF
        if (again.kind != kdx::LineKind::Point) std::abort();
        for (int k = 0; k < 3; ++k) {
            const double v = l.line.p.v[k];
            if (!std::isfinite(v)) std::abort();
            if (!(std::fabs(again.p.v[k] - v) <= 5e-7 + std::fabs(v) * 4e-16)) std::abort();
        }
    }
    const kdx::PointLine illegal = kdx::read_point_line(std::string_view(kdx::kIllegalLine, sizeof kdx::kIllegalLine - 2));
    if (illegal.kind != kdx::LineKind::Illegal) std::abort();
    return 0;
}

#ifdef KDX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return kdx_fuzz_pointline(data, size);
}
#endif
