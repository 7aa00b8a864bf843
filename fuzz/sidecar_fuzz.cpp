// Arbitrary bytes as the features sidecar: the reader refuses or accepts
// without crashing, never accepts without a reason to, and whatever it
// accepts is written back to a file it reads as the same definitions.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sidecar.h"

int kdx_fuzz_sidecar(const uint8_t *data, size_t size) {
    namespace sc = kdx::features::sidecar;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    sc::Data d;
    std::string why;
    if (!sc::decode(bytes, d, why)) {
        if (why.isEmpty()) std::abort();
        return 0;
    }
    sc::Data again;
    if (!sc::decode(sc::encode(d), again, why) || !(again == d)) std::abort();
    return 0;
}

#ifdef KDX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return kdx_fuzz_sidecar(data, size);
}
#endif
