#include "kdxseam/record.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "kdxseam/files.h"

namespace kdx {
namespace {

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_f64(uint8_t *p, double d) {
    uint64_t v = 0;
    std::memcpy(&v, &d, sizeof v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
double get_f64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    double d = 0;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

std::string number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

RecordBytes pack_record(const ParameterRecord &r) {
    RecordBytes b{};
    const double head[9] = {r.d12, r.d23, r.d31, r.p3x, r.p3y, r.p3ySquared, r.t[0], r.t[1], r.t[2]};
    for (int i = 0; i < 9; ++i) put_f64(&b[8 * i], head[i]);
    put_u32(&b[72], static_cast<uint32_t>(r.card_address));
    put_f64(&b[76], r.bar_length);
    for (int i = 0; i < 3; ++i) put_f64(&b[84 + 8 * i], r.scale[i]);
    for (int i = 0; i < 3; ++i) put_u32(&b[108 + 4 * i], static_cast<uint32_t>(r.count[i]));
    return b;
}

ParameterRecord unpack_record(const RecordBytes &b) {
    ParameterRecord r;
    double *head[9] = {&r.d12, &r.d23, &r.d31, &r.p3x, &r.p3y, &r.p3ySquared, &r.t[0], &r.t[1], &r.t[2]};
    for (int i = 0; i < 9; ++i) *head[i] = get_f64(&b[8 * i]);
    r.card_address = static_cast<int32_t>(get_u32(&b[72]));
    r.bar_length = get_f64(&b[76]);
    for (int i = 0; i < 3; ++i) r.scale[i] = get_f64(&b[84 + 8 * i]);
    for (int i = 0; i < 3; ++i) r.count[i] = static_cast<int32_t>(get_u32(&b[108 + 4 * i]));
    return r;
}

std::vector<uint8_t> encode_record(const RecordBytes &b) {
    std::vector<uint8_t> out;
    out.reserve(kMaxStoredSize);
    for (const uint8_t byte : b) {
        if (byte == 0x0A) out.push_back(0x0D);
        out.push_back(byte);
    }
    return out;
}

std::size_t decode_record(const uint8_t *data, std::size_t size, RecordBytes &out) {
    std::size_t n = 0, i = 0;
    while (n < kRecordSize && i < size) {
        if (data[i] == 0x0D && i + 1 < size && data[i + 1] == 0x0A) {
            out[n++] = 0x0A;
            i += 2;
        } else {
            out[n++] = data[i++];
        }
    }
    return n;
}

std::string stored_record(const ParameterRecord &r) {
    const std::vector<uint8_t> b = encode_record(pack_record(r));
    return std::string(b.begin(), b.end());
}

bool decode_stored(const std::string &stored, ParameterRecord &out, std::string &why) {
    RecordBytes bytes{};
    const std::size_t n = decode_record(reinterpret_cast<const uint8_t *>(stored.data()), stored.size(), bytes);
    if (n < kRecordSize) {
        why = "is cut short (" + std::to_string(n) + " of " + std::to_string(kRecordSize) +
              " bytes of the setup); it is not a complete parameter file";
        return false;
    }
    out = unpack_record(bytes);
    return true;
}

std::string setup_problem(const ParameterRecord &r) {
    static const char *const kDistance[3] = {"d12", "d23", "d31"};
    const double d[3] = {r.d12, r.d23, r.d31};
    for (int k = 0; k < 3; ++k)
        if (!(std::isfinite(d[k]) && d[k] > 0))
            return "holds no base triangle (" + std::string(kDistance[k]) + " is " + number(d[k]) +
                   " mm: the base distances were not taken before it was saved)";
    if (!(std::isfinite(r.p3x) && std::isfinite(r.p3y) && r.p3y > 0 && std::isfinite(r.p3ySquared)))
        return "holds no base triangle (base 3 lies at " + number(r.p3x) + ", " + number(r.p3y) +
               " mm: the three distances form no triangle)";
    // Base 3 is stored beside the distances it is derived from; a record
    // whose two disagree was not written by a setup (another file, or bytes
    // shifted).  The library derives them exactly so; the margin is rounding.
    const double dmax = std::fmax(r.d12, std::fmax(r.d23, r.d31));
    const double p3x = (r.d31 * r.d31 - r.d23 * r.d23 + r.d12 * r.d12) / (2.0 * r.d12);
    const double p3ySquared = r.d31 * r.d31 - r.p3x * r.p3x;
    if (!(std::fabs(r.p3x - p3x) <= 1e-9 * dmax && std::fabs(r.p3ySquared - p3ySquared) <= 1e-9 * dmax * dmax &&
          std::fabs(r.p3y - std::sqrt(std::fmax(r.p3ySquared, 0.0))) <= 1e-9 * dmax))
        return "is not a setup: base 3 at " + number(r.p3x) + ", " + number(r.p3y) +
               " mm does not follow from the base distances " + number(r.d12) + ", " + number(r.d23) + ", " +
               number(r.d31) + " mm";
    for (int c = 0; c < 3; ++c) {
        if (!(std::isfinite(r.scale[c]) && r.scale[c] > 0))
            return "holds no calibration for cord " + std::to_string(c + 1) + " (scale " + number(r.scale[c]) +
                   " mm/count)";
        if (!std::isfinite(r.t[c]))
            return "holds no valid top cord " + std::to_string(c + 1) + " (" + number(r.t[c]) + " mm)";
    }
    return {};
}

bool load_record(const std::string &path, bool need_setup, ParameterRecord &out, std::string &error) {
    std::string data;
    if (!read_regular_file(path, kParameterFileLimit, data, error)) return false;
    std::string why;
    ParameterRecord r;
    // A parameter file is its record and nothing else: 120 bytes and one
    // more for every 0x0A in it.  A longer file is some other file.
    if (decode_stored(data, r, why) && data.size() != stored_record(r).size()) {
        error = path + " is not a parameter file: " + std::to_string(data.size()) + " bytes, where its record is stored in " +
                std::to_string(stored_record(r).size());
        return false;
    }
    if (!why.empty() || (need_setup && !(why = setup_problem(r)).empty())) {
        error = path + " " + why;
        return false;
    }
    out = r;
    return true;
}

} // namespace kdx
