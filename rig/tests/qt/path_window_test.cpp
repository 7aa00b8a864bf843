// The window's path controls: a circle about the group's x, y, z, a line to
// them, and a path refused with its reason.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "RigLink.h"
#include "RigWindow.h"

namespace kdx::rig {
namespace {

TEST(RigWindowPath, RunsACircleALineAndRefusesABadPath) {
    const auto path = std::filesystem::temp_directory_path() / ("kdx-rig-path-" + std::to_string(getpid()));
    RigLink link;
    ASSERT_EQ(link.open(path.string(), true), RigLink::Status::Ok);
    ManualClock clock;
    RigModel model(clock);
    {
        RigWindow window(model, link);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto *kind = window.findChild<QComboBox *>("path_kind");
        auto *radius = window.findChild<QDoubleSpinBox *>("path_radius");
        auto *speed = window.findChild<QDoubleSpinBox *>("path_speed");
        auto *run = window.findChild<QPushButton *>("path_run");
        auto *error = window.findChild<QLabel *>("path_error");
        auto *px = window.findChild<QDoubleSpinBox *>("path_x");
        auto *py = window.findChild<QDoubleSpinBox *>("path_y");
        auto *pz = window.findChild<QDoubleSpinBox *>("path_z");
        ASSERT_TRUE(kind && radius && speed && run && error && px && py && pz);
        EXPECT_EQ(radius->value(), 50.0);
        EXPECT_EQ(speed->value(), 20.0);
        // Over the bases' centre at first, and left alone by the window's refresh.
        EXPECT_EQ(px->value(), 1000.0);
        EXPECT_EQ(py->value(), 577.3);
        EXPECT_EQ(pz->value(), 300.0);

        px->setValue(1000);
        py->setValue(500);
        pz->setValue(400);
        QTest::mouseClick(run, Qt::LeftButton);
        EXPECT_EQ(model.mode(), Mode::Probe);
        EXPECT_TRUE(model.on_path());
        EXPECT_EQ(run->text(), "Stop path");
        EXPECT_LT(norm(model.probe_target() - Vec3{1050, 500, 400}), 1e-9);
        QTest::mouseClick(run, Qt::LeftButton);
        EXPECT_FALSE(model.on_path());
        EXPECT_EQ(run->text(), "Run path");

        kind->setCurrentIndex(kind->findText("Line"));
        EXPECT_FALSE(radius->isEnabled());
        px->setValue(1200);
        QTest::mouseClick(run, Qt::LeftButton);
        EXPECT_TRUE(model.on_path());
        EXPECT_LT(norm(model.probe_target() - Vec3{1200, 500, 400}), 1e-9);
        // Over when the clock has run it through: the button follows.
        clock.advance(3'600'000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return run->text() == "Run path"; }, 30000));

        // A line of more than an hour at the lowest speed is refused.
        speed->setValue(0.1);
        px->setValue(-9000);
        QTest::mouseClick(run, Qt::LeftButton);
        EXPECT_FALSE(model.on_path());
        EXPECT_EQ(error->text(), "the path would take more than an hour");
    }
    link.close();
    std::filesystem::remove(path);
}

// While the probe moves, the encoders reach the link every millisecond of
// the rig's clock (0.02 mm at 20 mm/s), not with the display's refresh:
// a scan sees a smooth motion.  At rest the fine writes stop.
TEST(RigWindowPath, TheLinkFollowsAMovingProbeEveryMillisecond) {
    const auto path = std::filesystem::temp_directory_path() / ("kdx-rig-fine-" + std::to_string(getpid()));
    RigLink link;
    ASSERT_EQ(link.open(path.string(), true), RigLink::Status::Ok);
    ManualClock clock;
    RigModel model(clock);
    {
        RigWindow window(model, link);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto *writer = window.findChild<QTimer *>("link_writer");
        ASSERT_TRUE(writer);
        clock.advance(10'000); // the cords out in probe mode, at rest
        window.setMode(Mode::Probe);
        clock.advance(10'000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !writer->isActive(); }, 30000));
        window.findChild<QComboBox *>("path_kind")->setCurrentIndex(1); // a line
        window.findChild<QDoubleSpinBox *>("path_x")->setValue(1200);
        QTest::mouseClick(window.findChild<QPushButton *>("path_run"), Qt::LeftButton);
        ASSERT_TRUE(model.on_path());
        // Each millisecond of the rig's clock reaches the link on its own.
        for (int ms = 0; ms < 30; ++ms) {
            clock.advance(1);
            const auto want = model.exact_positions();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return link.position(1) == want[0] && link.position(2) == want[1] && link.position(3) == want[2]; },
                30000))
                << ms;
            EXPECT_TRUE(writer->isActive());
            EXPECT_LE(writer->interval(), 1);
        }
        clock.advance(3'600'000);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !writer->isActive(); }, 30000));
    }
    link.close();
    std::filesystem::remove(path);
}

} // namespace
} // namespace kdx::rig
