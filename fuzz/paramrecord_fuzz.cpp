// Arbitrary file bytes through the parameter-record codec: at most one
// record, every complete record survives unpacking, packing, storing and
// decoding again byte for byte, and the setup rule gives an answer for any.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <string>

#include "kdxseam/record.h"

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

    // The whole-file decoder agrees with the byte decoder, and a record the
    // setup rule accepts has what trilateration divides by.
    kdx::ParameterRecord r;
    std::string why;
    if (!kdx::decode_stored(std::string(reinterpret_cast<const char *>(data), size), r, why)) std::abort();
    if (kdx::pack_record(r) != rec) std::abort();
    if (kdx::setup_problem(r).empty() && !(r.d12 > 0 && r.p3y > 0 && r.scale[0] > 0)) std::abort();
    return 0;
}

#ifdef KDX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return kdx_fuzz_paramrecord(data, size);
}
#endif
