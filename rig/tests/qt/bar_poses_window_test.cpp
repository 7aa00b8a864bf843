// The window's setup-error line and its "Bar poses" tour.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "RigLink.h"
#include "RigWindow.h"
#include "plan.h"

namespace kdx::rig {
namespace {

TEST(RigWindowBarPoses, ShowsTheSetupAndToursTheBarEnds) {
    const auto path = std::filesystem::temp_directory_path() / ("kdx-rig-barposes-" + std::to_string(getpid()));
    RigLink link;
    ASSERT_EQ(link.open(path.string(), true), RigLink::Status::Ok);
    ManualClock clock;
    RigModel model(clock);
    model.set_setup(SetupPreset::Workshop, 17);
    {
        RigWindow window(model, link);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto *setup = window.findChild<QLabel *>("setup");
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->text(), "workshop, seed 17");
        EXPECT_TRUE(setup->toolTip().contains("base distances")) << setup->toolTip().toStdString();

        auto *bar_poses = window.findChild<QPushButton *>("bar_poses");
        ASSERT_NE(bar_poses, nullptr);
        QTest::mouseClick(bar_poses, Qt::LeftButton);
        EXPECT_EQ(model.mode(), Mode::Probe);
        EXPECT_TRUE(model.touring());
        // The default rig's measuring frame is its own.
        const RigParams &p = model.params();
        const double d = norm(p.base[2] - p.base[1]);
        const cal::Plan plan = cal::plan_for_exact_setup(
            {p.scale[0], p.scale[1], p.scale[2], 2000.0, d, d, p.top_cord[0], p.top_cord[1], p.top_cord[2]},
            p.bar_length);
        ASSERT_FALSE(plan.poses.empty());
        const Vec3 first = model.probe_target();
        const Eigen::Vector3d &a = plan.poses.front().a;
        EXPECT_LT(norm(first - Vec3{a.x(), a.y(), a.z()}), 1e-9);
        EXPECT_EQ(window.findChild<QPushButton *>("tour")->text(), "Stop tour");
    }
    link.close();
    std::filesystem::remove(path);
}

} // namespace
} // namespace kdx::rig
