#include "paramfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "card.h"
#include "textconv.h"

namespace kdx {
namespace {

// Worst case every record byte is 0x0A and stored as two bytes.
constexpr std::size_t kMaxStoredSize = 2 * kRecordSize;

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

// Reads up to `cap` bytes, fewer only at the end of the file or on error.
std::size_t read_upto(int fd, uint8_t *p, std::size_t cap) {
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t r = ::read(fd, p + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// A new file beside the parameter file, created with the permissions a
// plain create would give it.
int create_temporary(std::string &name) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = std::string(kParameterFileName) + ".tmp" + std::to_string(getpid()) + "-" +
               std::to_string(serial++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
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

void init_top_cords(LibraryState &st, const PortIo &io, const char *t1, const char *t2, const char *t3) {
    st.TopCords[0] = text_to_double(t1);
    st.TopCords[1] = text_to_double(t2);
    st.TopCords[2] = text_to_double(t3);
    save_parameters(st, io);
}

void save_parameters(const LibraryState &st, const PortIo &io) {
    // Written beside the old file and renamed over it, so a crash while
    // saving never leaves a cut file, and a failed save leaves the old one.
    std::string tmp;
    const int fd = create_temporary(tmp);
    if (fd < 0) return;

    ParameterRecord r;
    store_base(st.Base, r);
    for (int i = 0; i < 3; ++i) r.t[i] = st.TopCords[i];
    r.card_address = st.CardAddress.load(std::memory_order_relaxed);
    r.bar_length = st.BarLength;
    for (int i = 0; i < 3; ++i) r.scale[i] = st.Scale[i];
    for (int c = 1; c <= 3; ++c) r.count[c - 1] = read_count(io, channel_base(r.card_address, c));

    const std::vector<uint8_t> stored = encode_record(pack_record(r));
    bool ok = write_all(fd, stored.data(), stored.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), kParameterFileName) == 0) {
        // Make the rename itself durable; the content already is.
        const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return;
    }
    ::unlink(tmp.c_str());
}

int32_t read_parameter(LibraryState &st, const PortIo &io, ParameterBlock *out) {
    // Non-blocking open and a regular-file check: a FIFO or device of that
    // name must not hang the program.
    const int fd = ::open(kParameterFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return -1;
    }
    uint8_t stored[kMaxStoredSize];
    const std::size_t size = read_upto(fd, stored, sizeof stored);
    ::close(fd);

    // A record cut short is refused whole: mixing the file's bytes with old
    // ones inside a field, or presetting counters from bytes the file never
    // held, would be corrupted data.  Bytes after the record are ignored.
    RecordBytes bytes{};
    if (decode_record(stored, size, bytes) < kRecordSize) return -1;
    const ParameterRecord r = unpack_record(bytes);

    st.Base.d12 = r.d12;
    st.Base.d23 = r.d23;
    st.Base.d31 = r.d31;
    st.Base.p3x = r.p3x;
    st.Base.p3y = r.p3y;
    st.Base.p3ySquared = r.p3ySquared;
    for (int i = 0; i < 3; ++i) st.TopCords[i] = r.t[i];
    st.CardAddress.store(r.card_address, std::memory_order_relaxed);
    st.BarLength = r.bar_length;
    for (int i = 0; i < 3; ++i) {
        st.Scale[i] = r.scale[i];
        out->p[i] = r.scale[i];
    }
    // The counts of the moment of saving: with the cords where they stood
    // then, measure gives the point it gave then.
    for (int c = 1; c <= 3; ++c) write_count(io, channel_base(r.card_address, c), r.count[c - 1]);
    for (int i = 0; i < 3; ++i) out->p[3 + i] = r.t[i];
    out->p[6] = r.d12;
    out->p[7] = r.d23;
    out->p[8] = r.d31;
    return 0;
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace kdx
