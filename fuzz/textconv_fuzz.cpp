// Typed text to numbers: never NaN, never a crash, the same double as the C
// library's strtod for plain decimal text, and the measurement file's number
// form reads back within half a unit of its last decimal.
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kdxseam/numfmt.h"
#include "textconv.h"

namespace {

// strtod also reads hex floats, inf and nan, which are no numbers here.
bool plain_decimal(const char *begin, const char *end) {
    for (const char *p = begin; p != end; ++p)
        if (std::strchr(" \t\n\v\f\r+-0123456789.eE", *p) == nullptr) return false;
    return true;
}

} // namespace

int kdx_fuzz_textconv(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size); // ends at the first NUL
    (void)kdx::text_to_int(text.c_str());
    const double d = kdx::text_to_double(text.c_str());
    if (std::isnan(d)) std::abort();

    char *end = nullptr;
    const double ref = std::strtod(text.c_str(), &end);
    if (plain_decimal(text.c_str(), end) && std::memcmp(&d, &ref, sizeof d) != 0 &&
        !(d == 0.0 && ref == 0.0 && end == text.c_str()))
        std::abort();

    if (std::isfinite(d)) {
        const std::string shown = kdx::format_fixed6(d);
        const double back = kdx::text_to_double(shown.c_str());
        const double slack = 5e-7 + std::fabs(d) * 4e-16;
        if (!(std::fabs(back - d) <= slack)) std::abort();
        if (shown[0] == '-' && shown.find_first_not_of("-0.") == std::string::npos) std::abort();
    }
    return 0;
}

#ifdef KDX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return kdx_fuzz_textconv(data, size);
}
#endif
