// The parameter file: record layout, stored encoding, save and restore.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "card.h"
#include "kdxtest/fake_card.h"
#include "geometry.h"
#include "paramfile.h"
#include "kdxtest/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void spit(const std::string &path, const Bytes &b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}
Bytes decoded(const Bytes &stored) {
    kdx::RecordBytes rec{};
    const size_t n = kdx::decode_record(stored.data(), stored.size(), rec);
    return Bytes(rec.begin(), rec.begin() + static_cast<long>(n));
}

TEST(RecordCodec, StoredBytesDecodeAsTheFormatSays) {
    struct Case {
        Bytes stored, record;
    };
    const Case cases[] = {
        {{0x0D, 0x0A}, {0x0A}},
        {{0x0D, 0x0D, 0x0A}, {0x0D, 0x0A}},
        {{0x0A}, {0x0A}},               // a bare LF is data as well
        {{0x0D, 0x41}, {0x0D, 0x41}},   // lone CR
        {{0x41, 0x0D}, {0x41, 0x0D}},   // CR as the last byte
        {{0x1A, 0x00, 0xFF}, {0x1A, 0x00, 0xFF}}, // 0x1A is no end of file
        {{0x0A, 0x0D}, {0x0A, 0x0D}},
        {{}, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(decoded(c.stored), c.record);

    // Decoding stops after the record; what follows is ignored.
    Bytes longer(130, 0x55);
    longer[119] = 0x0D;
    longer[120] = 0x0A; // the pair supplies the 120th byte
    const Bytes rec = decoded(longer);
    ASSERT_EQ(rec.size(), 120u);
    EXPECT_EQ(rec[119], 0x0A);
}

TEST(RecordCodec, FieldsAreLittleEndianAtTheirOffsets) {
    kdx::ParameterRecord r;
    r.d12 = 1.0;
    r.t[2] = -2.0;
    r.card_address = 0x12345678;
    r.bar_length = 696.73;
    r.scale[1] = 0.5;
    r.count[0] = 0x00ABCDEF;
    r.count[2] = -1;
    const kdx::RecordBytes b = kdx::pack_record(r);
    const Bytes at0(b.begin(), b.begin() + 8), at64(b.begin() + 64, b.begin() + 72),
        at72(b.begin() + 72, b.begin() + 76), at76(b.begin() + 76, b.begin() + 84),
        at92(b.begin() + 92, b.begin() + 100), at108(b.begin() + 108, b.begin() + 112),
        at116(b.begin() + 116, b.end());
    EXPECT_EQ(at0, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(at64, (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));
    EXPECT_EQ(at72, (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(at76, (Bytes{0xA4, 0x70, 0x3D, 0x0A, 0xD7, 0xC5, 0x85, 0x40}));
    EXPECT_EQ(at92, (Bytes{0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
    EXPECT_EQ(at108, (Bytes{0xEF, 0xCD, 0xAB, 0x00}));
    EXPECT_EQ(at116, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(kdx::pack_record(kdx::unpack_record(b)), b);

    const Bytes stored = kdx::encode_record(b);
    EXPECT_EQ(stored.size(), 121u); // one 0x0A in the record
    EXPECT_EQ(decoded(stored), Bytes(b.begin(), b.end()));
}

struct ParameterFileTest : ::testing::Test {
    kdx::test::ScratchDir scratch;
    kdx::test::RecordingBus bus;
    kdx::PortIo io = bus.io();
    kdx::LibraryState st;

    void set_counts(int32_t addr, uint32_t a, uint32_t b, uint32_t c) {
        bus.set_count(addr, 1, a);
        bus.set_count(addr, 2, b);
        bus.set_count(addr, 3, c);
    }
    // A complete setup over an equilateral base of 1000 mm.
    void setup() {
        kdx::configure_encoders(st, io, "768", "696.73");
        st.Scale[0] = 0.069673;
        st.Scale[1] = 0.0701;
        st.Scale[2] = 0.0689;
        set_counts(768, 1000 / 0.069673, 1000 / 0.0701, 1000 / 0.0689);
        Vector3 d{};
        kdx::cord_length(st, io, &d);
        set_counts(768, 0, 0, 0);
        kdx::init_top_cords(st, io, "1000", "1000", "1000.5");
    }
    Vector3 measure() {
        Vector3 p{};
        CountTriple n{};
        kdx::measure(st, io, &p, &n);
        return p;
    }
    void scramble() {
        kdx::configure_encoders(st, io, "768", "1");
        st.Base = {};
        for (int i = 0; i < 3; ++i) st.Scale[i] = st.TopCords[i] = 0;
    }
};

TEST_F(ParameterFileTest, BarLength69673IsStoredWithTheExtraCrAndRestoresTheSamePoint) {
    setup();
    set_counts(768, 5000, 6000, 7000); // the cords stand here when saving
    kdx::save_parameters(st, io);
    const Vector3 before = measure();

    const Bytes stored = slurp(kdx::kParameterFileName);
    ASSERT_GE(stored.size(), 121u);
    EXPECT_EQ(Bytes(stored.begin() + 76, stored.begin() + 85),
              (Bytes{0xA4, 0x70, 0x3D, 0x0D, 0x0A, 0xD7, 0xC5, 0x85, 0x40}));
    const Bytes rec = decoded(stored);
    ASSERT_EQ(rec.size(), 120u);
    size_t lf = 0;
    for (uint8_t b : rec) lf += b == 0x0A;
    EXPECT_EQ(stored.size(), 120u + lf);

    scramble(); // a new start: counters zeroed, nothing set up
    ParameterBlock pb{};
    ASSERT_EQ(kdx::read_parameter(st, io, &pb), 0);
    EXPECT_EQ(st.BarLength, 696.73);
    EXPECT_EQ(pb.p[0], 0.069673);
    EXPECT_EQ(pb.p[5], 1000.5);
    EXPECT_EQ(pb.p[6], st.Base.d12);
    const Vector3 after = measure();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after.v[i], before.v[i]) << i;
}

TEST_F(ParameterFileTest, SavingAfterAResetStoresZeroCounts) {
    setup();
    kdx::reset_encoders(st, io);
    kdx::save_parameters(st, io);
    const Bytes rec = decoded(slurp(kdx::kParameterFileName));
    ASSERT_EQ(rec.size(), 120u);
    EXPECT_EQ(Bytes(rec.begin() + 108, rec.end()), Bytes(12, 0));
}

TEST_F(ParameterFileTest, RestorePresetsCountersAtTheRestoredAddressAndNothingElse) {
    kdx::ParameterRecord r;
    r.card_address = 0x200;
    r.count[0] = 0x123456;
    r.count[1] = 0x0A0B0C;
    r.count[2] = 0xFFFFFF;
    r.p3x = 1.5;
    r.p3y = 2.5;
    r.p3ySquared = 99.0; // taken as stored, not recomputed
    spit(kdx::kParameterFileName, kdx::encode_record(kdx::pack_record(r)));
    bus.log.clear();
    ParameterBlock pb{};
    ASSERT_EQ(kdx::read_parameter(st, io, &pb), 0);
    using A = kdx::test::Access;
    const std::vector<A> expected = {
        {'o', 0x203, 0x56}, {'o', 0x202, 0x34}, {'o', 0x201, 0x12}, //
        {'o', 0x207, 0x0C}, {'o', 0x206, 0x0B}, {'o', 0x205, 0x0A}, //
        {'o', 0x20B, 0xFF}, {'o', 0x20A, 0xFF}, {'o', 0x209, 0xFF},
    };
    EXPECT_EQ(bus.log, expected) << "no control port, no read";
    EXPECT_EQ(st.CardAddress.load(), 0x200);
    EXPECT_EQ(st.Base.p3x, 1.5);
    EXPECT_EQ(st.Base.p3y, 2.5);
    EXPECT_EQ(st.Base.p3ySquared, 99.0);
}

TEST_F(ParameterFileTest, AMissingOrShortFileChangesNothing) {
    setup();
    kdx::save_parameters(st, io);
    const Bytes good = slurp(kdx::kParameterFileName);

    Bytes pairs_only(120, 0); // 120 stored bytes that decode to fewer
    for (size_t i = 0; i + 1 < pairs_only.size(); i += 2) {
        pairs_only[i] = 0x0D;
        pairs_only[i + 1] = 0x0A;
    }
    struct Case {
        const char *what;
        bool present;
        Bytes content;
    };
    const Case cases[] = {
        {"missing", false, {}},
        {"empty", true, {}},
        {"119 bytes", true, Bytes(good.begin(), good.begin() + 119)},
        {"stored form cut after the CR of a pair", true, Bytes(good.begin(), good.begin() + 80)},
        {"120 bytes of CR LF pairs", true, pairs_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kdx::kParameterFileName);
        if (c.present) spit(kdx::kParameterFileName, c.content);
        const double scale = st.Scale[0], d12 = st.Base.d12, t3 = st.TopCords[2];
        bus.log.clear();
        ParameterBlock pb{{-1, -1, -1, -1, -1, -1, -1, -1, -1}};
        EXPECT_EQ(kdx::read_parameter(st, io, &pb), -1);
        EXPECT_TRUE(bus.log.empty()) << "counters untouched";
        EXPECT_EQ(st.Scale[0], scale);
        EXPECT_EQ(st.Base.d12, d12);
        EXPECT_EQ(st.TopCords[2], t3);
        EXPECT_EQ(st.CardAddress.load(), 768);
        EXPECT_EQ(pb.p[0], -1.0);
    }

    // Bytes after the record are ignored.
    Bytes longer = good;
    longer.insert(longer.end(), {0xDE, 0xAD, 0x0D, 0x0A});
    spit(kdx::kParameterFileName, longer);
    ParameterBlock pb{};
    EXPECT_EQ(kdx::read_parameter(st, io, &pb), 0);
    EXPECT_EQ(pb.p[5], 1000.5);
}

TEST_F(ParameterFileTest, SaveReplacesTheFileWholeOrNotAtAll) {
    setup();
    const Bytes first = slurp(kdx::kParameterFileName);
    kdx::init_top_cords(st, io, "1", "2", "3");
    const Bytes second = slurp(kdx::kParameterFileName);
    EXPECT_NE(first, second);
    EXPECT_EQ(st.TopCords[2], 3.0);

    struct stat sb {};
    ASSERT_EQ(stat(kdx::kParameterFileName, &sb), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask) << "permissions of a plain create";

    // A save that cannot complete (the name is taken by a directory) leaves
    // the disk as it was: no cut file, no temporary file left behind.
    fs::remove(kdx::kParameterFileName);
    fs::create_directory(kdx::kParameterFileName);
    kdx::init_top_cords(st, io, "4", "5", "6");
    EXPECT_TRUE(fs::is_directory(kdx::kParameterFileName));
    EXPECT_EQ(st.TopCords[0], 4.0) << "the state keeps the new top cords";
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(scratch.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

} // namespace
