#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <vector>

#include "capture.h"
#include "encodercard.h"
#include "RigLink.h"

namespace {

using namespace std::chrono_literals;

CountTriple ct(int a, int b, int c) { return CountTriple{{a, b, c}}; }

// Replays a list of readings; running past its end fails the test instead
// of spinning for ever.
struct Script {
    std::vector<CountTriple> reads;
    std::size_t next = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<int> calibrated;
    std::map<int, std::vector<std::string>> fields;
    int repaints = 0;
    int fail_channel = 0; // calibrate throws for this channel

    kdx::CaptureIo io() {
        kdx::CaptureIo io;
        io.read = [this] {
            if (next >= reads.size()) throw std::runtime_error("script exhausted");
            return reads[next++];
        };
        io.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        io.calibrate = [this](int32_t c) {
            if (c == fail_channel) throw MeasurementFailure(MeasurementFailure::kFloatingPointFault);
            calibrated.push_back(c);
        };
        io.set_field = [this](int c, const std::string &t) { fields[c].push_back(t); };
        io.repaint = [this] { ++repaints; };
        return io;
    }
    void add(std::initializer_list<CountTriple> r) { reads.insert(reads.end(), r); }
};

// Reference, one unchanged read, the move, the current reading, then three
// equal readings.
void pull_and_hold(Script &s, int channel, CountTriple before, int count) {
    CountTriple moved = before;
    moved.c[channel - 1] = count / 2;
    CountTriple held = before;
    held.c[channel - 1] = count;
    s.add({before, before, moved, held, held, held, held});
}

TEST(Capture, ThreeCordsFillTheirFields) {
    Script s;
    pull_and_hold(s, 1, ct(0, 0, 0), 10000);
    pull_and_hold(s, 2, ct(10000, 0, 0), 20000);
    pull_and_hold(s, 3, ct(10000, 20000, 0), 16777215);
    kdx::run_calibration_capture(s.io());

    EXPECT_EQ(s.next, s.reads.size());
    EXPECT_EQ(s.calibrated, (std::vector<int>{1, 2, 3}));
    EXPECT_THAT(s.fields[1], testing::ElementsAre("wait for measurement", "10000"));
    EXPECT_THAT(s.fields[2], testing::ElementsAre("wait for measurement", "20000"));
    EXPECT_THAT(s.fields[3], testing::ElementsAre("wait for measurement", "16777215"));
    EXPECT_EQ(s.repaints, 6);
    EXPECT_EQ(s.sleeps, std::vector<std::chrono::milliseconds>(9, 800ms));
}

TEST(Capture, OtherChannelsDoNotEndTheWaitForMovement) {
    Script s;
    s.add({ct(0, 0, 0), ct(0, 7, 0), ct(0, 7, 9), ct(0, 100, 900), ct(1, 100, 900), ct(5, 0, 0), ct(5, 0, 0),
           ct(5, 1, 1), ct(5, 2, 2)});
    kdx::capture_channel(s.io(), 1);
    EXPECT_EQ(s.next, s.reads.size());
    EXPECT_THAT(s.fields[1], testing::ElementsAre("wait for measurement", "5"));
}

TEST(Capture, AnyChangeRestartsTheRestCount) {
    // After the move: two equal intervals, one count of jitter, then three.
    Script s;
    s.add({ct(0, 9, 0), ct(0, 9, 0), ct(0, 500, 0), ct(0, 1000, 0), ct(0, 1000, 0), ct(0, 1000, 0),
           ct(0, 1001, 0), ct(0, 1001, 0), ct(0, 1001, 0), ct(0, 1001, 0)});
    kdx::capture_channel(s.io(), 2);
    EXPECT_EQ(s.next, s.reads.size());
    EXPECT_EQ(s.sleeps.size(), 6u);
    EXPECT_THAT(s.fields[2], testing::ElementsAre("wait for measurement", "1001"));
}

TEST(Capture, RepeatedPullsKeepRestarting) {
    Script s;
    s.add({ct(0, 0, 0), ct(0, 0, 3), ct(0, 0, 3)});
    for (int v : {400, 400, 200, 200, 200, 600, 600, 600, 600}) s.add({ct(0, 0, v)});
    kdx::capture_channel(s.io(), 3);
    EXPECT_EQ(s.next, s.reads.size());
    // 3 -> 400 (change), =, 200 (change), =, =, 600 (change), =, =, =
    EXPECT_EQ(s.sleeps.size(), 9u);
    EXPECT_THAT(s.fields[3], testing::ElementsAre("wait for measurement", "600"));
}

TEST(Capture, FailureLeavesTheFieldWaitingAndStops) {
    Script s;
    s.fail_channel = 2;
    pull_and_hold(s, 1, ct(0, 0, 0), 10000);
    pull_and_hold(s, 2, ct(10000, 0, 0), 20000);
    EXPECT_THROW(kdx::run_calibration_capture(s.io()), MeasurementFailure);
    EXPECT_EQ(s.calibrated, (std::vector<int>{1}));
    EXPECT_THAT(s.fields[1], testing::ElementsAre("wait for measurement", "10000"));
    EXPECT_THAT(s.fields[2], testing::ElementsAre("wait for measurement"));
    EXPECT_TRUE(s.fields[3].empty());
}

// Against the dlopen-loaded library and the emulated card moved through
// the rig link, on the capture's own clock: each of its sleeps moves the
// time on and the cords follow their schedule, so no outcome depends on how
// loaded the machine is.
TEST(CaptureRigLink, EmulatedCordsMovedThroughTheRigLink) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-capture-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    struct RemoveAtEnd {
        std::filesystem::path dir;
        ~RemoveAtEnd() {
            std::error_code ec;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
            std::filesystem::remove_all(dir, ec);
        }
    } remove_at_end{dir};
    const std::string link_path = (dir / "rig-link").string();
    setenv("KORDAVEX_RIG", link_path.c_str(), 1);
    unsetenv("KORDAVEX_CARD");
    kdx::RigLink link;
    ASSERT_EQ(link.open(link_path), kdx::RigLink::Status::Ok);
    link.set_positions(123, 456, 789);

    EncoderCard card;
    const auto bound = kdx::bind_encoder_card(card, {KDX_LIBRARY_PATH}, false);
    ASSERT_TRUE(bound.ok) << bound.error;
    card.configure_encoders("768", "696.73");

    const int target[3] = {10000, 12000, 9000};
    // Each cord, 100 ms after its field asks for it, comes out in four
    // steps 50, 900 (a pause that must not count as rest) and 50 ms apart.
    const int64_t step_at[4] = {100, 150, 1050, 1100};
    double now = 0, asked_at = 0; // ms
    int64_t start = 0;
    int pulled = 0; // the cord being pulled, 1..3
    auto move_cords = [&] {
        if (pulled == 0) return;
        int steps = 0;
        for (int k = 0; k < 4; ++k)
            if (now >= asked_at + step_at[k]) steps = k + 1;
        link.set_position(pulled, start + int64_t{target[pulled - 1]} * steps / 4);
    };

    std::vector<std::string> fields(4);
    kdx::CaptureIo io;
    io.read = [&] {
        // A read takes a little time too: the capture waits for movement
        // by reading without a pause.
        now += 0.1;
        move_cords();
        CountTriple t{};
        card.read_encoders_(&t);
        return t;
    };
    io.sleep = [&](std::chrono::milliseconds d) {
        now += d.count();
        move_cords();
    };
    io.calibrate = [&](int32_t c) { card.calibrate_encoder(c); };
    io.set_field = [&](int c, const std::string &t) {
        fields[c] = t;
        if (t == kdx::kWaitForMeasurement) {
            pulled = c;
            asked_at = now;
            start = link.position(c);
        }
    };
    io.repaint = [] {};
    kdx::run_calibration_capture(io);
    EXPECT_EQ(fields[1], "10000");
    EXPECT_EQ(fields[2], "12000");
    EXPECT_EQ(fields[3], "9000");
    // Each channel needs at least three quiet 800 ms intervals after the
    // step-2 pause restarted the count.
    const std::chrono::duration<double, std::milli> least = 3 * (900ms + 3 * 800ms);
    EXPECT_GE(now, least.count());
}

} // namespace
