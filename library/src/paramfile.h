// The parameter file "kordavex.cfg": one 120-byte record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kordavex.h"
#include "port.h"
#include "state.h"

namespace kdx {

void init_top_cords(LibraryState &st, const PortIo &io, const char *t1, const char *t2, const char *t3);
void save_parameters(const LibraryState &st, const PortIo &io);
int32_t read_parameter(LibraryState &st, const PortIo &io, ParameterBlock *out);

// Opened by bare name: the file lives in the current working directory.
constexpr const char *kParameterFileName = "kordavex.cfg";
constexpr std::size_t kRecordSize = 120;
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

// Stores the base triangle in the record's six geometry fields, as saved.
inline void store_base(const BaseTriangle &b, ParameterRecord &r) {
    r.d12 = b.d12;
    r.d23 = b.d23;
    r.d31 = b.d31;
    r.p3x = b.p3x;
    r.p3y = b.p3y;
    r.p3ySquared = b.p3ySquared;
}

// Writes all `n` bytes to `fd`, resuming after short writes and EINTR.
bool write_all(int fd, const uint8_t *p, std::size_t n);

} // namespace kdx
