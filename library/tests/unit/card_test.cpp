// Port-level behaviour of the card layer, checked on a recording bus.
#include <gtest/gtest.h>

#include "card.h"
#include "kdxtest/fake_card.h"

namespace {

using kdx::test::Access;
using kdx::test::RecordingBus;

std::vector<Access> zeroing(uint16_t addr) {
    std::vector<Access> w;
    for (int c = 0; c < 3; ++c)
        for (int k : {3, 2, 1}) w.push_back({'o', static_cast<uint16_t>(addr + 4 * c + k), 0});
    return w;
}

TEST(ConfigureEncoders, ProgramsTheCardZeroesTheCountersAndSetsTheState) {
    struct Case {
        const char *address, *bar;
        int32_t stored_address;
        uint16_t port_base;
        double bar_length;
    };
    const Case cases[] = {
        {"768", "696.73", 768, 0x300, 696.73},
        {"abc", "", 0, 0x000, 0.0},
        {"65536", "1", 65536, 0x000, 1.0},       // only the low 16 bits name ports
        {"65530", "2", 65530, 0xFFFA, 2.0},      // +20 wraps to port 0x000E
        {"-1", "3", -1, 0xFFFF, 3.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        kdx::LibraryState st;
        RecordingBus bus;
        kdx::configure_encoders(st, bus.io(), c.address, c.bar);
        std::vector<Access> expected = {{'o', static_cast<uint16_t>(c.port_base + 0x14), 0x0E},
                                        {'o', static_cast<uint16_t>(c.port_base + 0x1C), 0x05},
                                        {'o', static_cast<uint16_t>(c.port_base + 0x14), 0x0F}};
        for (const auto &a : zeroing(c.port_base)) expected.push_back(a);
        EXPECT_EQ(bus.log, expected); // writes only, in this order, no reads
        EXPECT_EQ(st.CardAddress.load(), c.stored_address);
        EXPECT_EQ(st.BarLength, c.bar_length);
    }
}

TEST(ReadEncoders, ReadsHighMiddleLowOfEachChannelInOrder) {
    kdx::LibraryState st;
    RecordingBus bus;
    bus.set_count(768, 1, 0x123456);
    bus.set_count(768, 2, 0xFFFFFF);
    bus.set_count(768, 3, 0x000001);
    CountTriple out{};
    kdx::read_encoders(st, bus.io(), &out);
    EXPECT_EQ(out.c[0], 0x123456);
    EXPECT_EQ(out.c[1], 16777215); // zero-extended, never -1
    EXPECT_EQ(out.c[2], 1);
    std::vector<uint16_t> ports;
    for (const auto &a : bus.log) {
        EXPECT_EQ(a.kind, 'i');
        ports.push_back(a.port);
    }
    EXPECT_EQ(ports, (std::vector<uint16_t>{0x301, 0x302, 0x303, 0x305, 0x306, 0x307, 0x309, 0x30A, 0x30B}));
}

TEST(WriteCount, WritesLowByteFirstAndDropsBitsAbove23) {
    struct Case {
        int32_t value;
        uint8_t lo, mid, hi;
    };
    const Case cases[] = {{0x123456, 0x56, 0x34, 0x12}, {0x7F123456, 0x56, 0x34, 0x12}, {-1, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}};
    for (const auto &c : cases) {
        RecordingBus bus;
        kdx::write_count(bus.io(), 0x304, c.value);
        EXPECT_EQ(bus.log, (std::vector<Access>{{'o', 0x307, c.lo}, {'o', 0x306, c.mid}, {'o', 0x305, c.hi}}))
            << c.value;
    }
}

TEST(ResetEncoders, ZeroesAtTheCurrentAddressAndReadsBackZero) {
    kdx::LibraryState st;
    RecordingBus bus;
    for (int c = 1; c <= 3; ++c) bus.set_count(768, c, 0xABCDEF);
    kdx::reset_encoders(st, bus.io());
    EXPECT_EQ(bus.writes(), zeroing(0x300));
    CountTriple out{};
    kdx::read_encoders(st, bus.io(), &out);
    EXPECT_EQ(out.c[0], 0);
    EXPECT_EQ(out.c[1], 0);
    EXPECT_EQ(out.c[2], 0);
}

TEST(ChannelBase, WrapsInSixteenBitsForEveryAddress) {
    EXPECT_EQ(kdx::channel_base(768, 1), 0x300);
    EXPECT_EQ(kdx::channel_base(768, 3), 0x308);
    EXPECT_EQ(kdx::channel_base(INT32_MAX, 2), static_cast<uint16_t>(0xFFFF + 4));
    EXPECT_EQ(kdx::card_port(INT32_MIN, 0x1C), 0x001C);
}

} // namespace
