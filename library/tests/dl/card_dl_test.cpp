// The card exports of the built library, over the emulated card and a rig
// link that this process owns.
#include "kdx_dl.h"

namespace {

using kdx::test::Kordavex;

void expect_counts(const CountTriple &c, int32_t a, int32_t b, int32_t d) {
    EXPECT_EQ(c.c[0], a);
    EXPECT_EQ(c.c[1], b);
    EXPECT_EQ(c.c[2], d);
}

TEST(CardExports, CountsFollowTheRigAfterConfiguration) {
    Kordavex &k = Kordavex::get();
    k.link.set_positions(500, 600, 700);
    k.configure_encoders("768", "696.73");
    expect_counts(k.read(), 0, 0, 0);

    k.link.set_positions(500 + 1000, 600 + 20000, 700 + 3);
    expect_counts(k.read(), 1000, 20000, 3);

    k.link.set_positions(500 - 1, 600, 700); // one step back past zero
    expect_counts(k.read(), 16777215, 0, 0);

    k.reset_encoders_();
    expect_counts(k.read(), 0, 0, 0);

    k.configure_encoders("abc", ""); // address 0: an empty bus
    expect_counts(k.read(), 16777215, 16777215, 16777215);
}

TEST(CardExports, UnknownCardValueStillGivesAWorkingEmulatedCard) {
    // KORDAVEX_CARD is read at load; the fixture loads with it unset.
    Kordavex &k = Kordavex::get();
    k.configure_encoders(" 768", "1");
    k.link.set_position(2, k.link.position(2) + 42);
    EXPECT_EQ(k.read().c[1], 42);
}

} // namespace
