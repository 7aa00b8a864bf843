// Arbitrary file bytes through the parameter-record decoder: at most one
// record, and every complete record survives unpacking, packing, storing and
// decoding again byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "paramfile.h"

int kdx_fuzz_paramrecord(const uint8_t *data, size_t size) {
    kdx::RecordBytes rec{};
    const size_t n = kdx::decode_record(data, size, rec);
    if (n > kdx::kRecordSize || n > size) std::abort();
    // Never fewer record bytes than half the stored bytes offered.
    if (n < std::min(kdx::kRecordSize, (size + 1) / 2)) std::abort();
    if (n < kdx::kRecordSize) return 0;

    if (kdx::pack_record(kdx::unpack_record(rec)) != rec) std::abort();
    const std::vector<uint8_t> stored = kdx::encode_record(rec);
    if (stored.size() != kdx::kRecordSize + static_cast<size_t>(std::count(rec.begin(), rec.end(), 0x0A)))
        std::abort();
    kdx::RecordBytes again{};
    if (kdx::decode_record(stored.data(), stored.size(), again) != kdx::kRecordSize || again != rec)
        std::abort();
    return 0;
}

#ifdef KDX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return kdx_fuzz_paramrecord(data, size);
}
#endif
