// The parameter record of kordavex.cfg: its fields, its bytes, its stored
// form, and the one rule for what counts as a completed setup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kdxseam/trilateration.h"

namespace kdx {

// Opened by bare name: the file lives in the current working directory.
constexpr const char *kParameterFileName = "kordavex.cfg";
constexpr std::size_t kRecordSize = 120;
// Worst case every record byte is 0x0A and stored as two bytes.
constexpr std::size_t kMaxStoredSize = 2 * kRecordSize;
// No parameter file is larger; a bigger file is something else.
constexpr std::size_t kParameterFileLimit = 4096;
using RecordBytes = std::array<uint8_t, kRecordSize>;

// The record's fields, in file order.  Integers are signed 32-bit and doubles
// binary64, both little-endian, with no gaps.
struct ParameterRecord {
    double d12 = 0, d23 = 0, d31 = 0;        // offsets 0, 8, 16
    double p3x = 0, p3y = 0, p3ySquared = 0; // 24, 32, 40
    double t[3] = {0, 0, 0};                 // 48, 56, 64
    int32_t card_address = 0;                // 72
    double bar_length = 0;                   // 76
    double scale[3] = {0, 0, 0};             // 84, 92, 100
    int32_t count[3] = {0, 0, 0};            // 108, 112, 116
};

RecordBytes pack_record(const ParameterRecord &r);
ParameterRecord unpack_record(const RecordBytes &b);

// Stored form: every record byte 0x0A becomes 0x0D 0x0A, nothing else
// changes (the line-end translation of the files this format comes from).
std::vector<uint8_t> encode_record(const RecordBytes &b);
// Reverses encode_record: a pair 0x0D 0x0A gives 0x0A, every other byte
// (a lone 0x0D, 0x1A) is data.  Stops after kRecordSize record bytes;
// returns how many were decoded (fewer when the data ends early).
std::size_t decode_record(const uint8_t *data, std::size_t size, RecordBytes &out);

// The stored bytes of a record, ready to write.
std::string stored_record(const ParameterRecord &r);
// Decodes a whole stored file.  A record cut short is refused whole (mixing
// the file's bytes with anything else would be corrupted data); bytes after
// the record are ignored.  On refusal `why` says so, to follow the path.
bool decode_stored(const std::string &stored, ParameterRecord &out, std::string &why);

// Stores the base triangle in the record's six geometry fields, as saved.
inline void store_base(const BaseTriangle &b, ParameterRecord &r) {
    r.d12 = b.d12;
    r.d23 = b.d23;
    r.d31 = b.d31;
    r.p3x = b.p3x;
    r.p3y = b.p3y;
    r.p3ySquared = b.p3ySquared;
}
inline BaseTriangle base_of(const ParameterRecord &r) { return {r.d12, r.d23, r.d31, r.p3x, r.p3y, r.p3ySquared}; }
// The numbers trilaterate takes, as the library holds them after a restore.
inline Geometry geometry_of(const ParameterRecord &r) {
    return {{r.scale[0], r.scale[1], r.scale[2]}, {r.t[0], r.t[1], r.t[2]}, base_of(r)};
}

// A completed setup: three positive finite scales (the library derives each
// as bar length / count of an unsigned counter, so a zero or negative one
// never comes from a calibration), three positive finite base distances with
// their triangle (p3x finite, p3y > 0, p3ySquared finite) that follows from
// the distances as the library derives it, finite top cords.
// Returns an empty string, or what is wrong, worded to follow the path:
// "holds no calibration for cord 2 (scale -0.025 mm/count)".
std::string setup_problem(const ParameterRecord &r);

// Reads `path` (a regular file of the user's own, no link, exactly as long
// as its record's stored form) and decodes it;
// with `need_setup` the record must also pass setup_problem.  `error` names
// the path.
bool load_record(const std::string &path, bool need_setup, ParameterRecord &out, std::string &error);

} // namespace kdx
