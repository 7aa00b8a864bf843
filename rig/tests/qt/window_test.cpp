// The simulator window over a manual clock and a private rig link.
#include <QApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "RigLink.h"
#include "RigWindow.h"
#include "TopView.h"

namespace kdx::rig {
namespace {

class RigWindowUi : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("kdx-rig-window-" + std::to_string(getpid()));
        ASSERT_EQ(link_.open(path_.string(), true), RigLink::Status::Ok);
        window_ = std::make_unique<RigWindow>(model_, link_);
        window_->resize(1100, 620);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        window_.reset();
        link_.close();
        std::filesystem::remove(path_);
    }
    template <typename T> T *find(const char *name) {
        T *w = window_->findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Waits (at most 30 s, a margin for a loaded machine) until the window has written where the rig stands now.
    bool linkCaughtUp() {
        return QTest::qWaitFor(
            [&] {
                const auto n = model_.exact_positions();
                return link_.position(1) == n[0] && link_.position(2) == n[1] && link_.position(3) == n[2];
            },
            30000);
    }

    ManualClock clock_;
    RigModel model_{clock_};
    RigLink link_;
    std::filesystem::path path_;
    std::unique_ptr<RigWindow> window_;
};

TEST_F(RigWindowUi, ModesFollowTheOperatorSequenceAndReachTheLink) {
    QTest::mouseClick(find<QPushButton>("pull_2"), Qt::LeftButton);
    EXPECT_EQ(model_.mode(), Mode::CalibrationBar);
    EXPECT_EQ(model_.bar_cord(), 2);
    EXPECT_TRUE(find<QRadioButton>("mode_2")->isChecked());
    clock_.advance(kModeChangeMs);
    ASSERT_TRUE(linkCaughtUp());
    EXPECT_EQ(link_.position(1), 0);
    EXPECT_EQ(link_.position(2), 27869);
    EXPECT_NE(find<QLabel>("state")->text().indexOf("cord 2 on the bar"), -1);

    find<QRadioButton>("mode_3")->click();
    EXPECT_EQ(model_.mode(), Mode::BaseDistances);
    EXPECT_FALSE(find<QPushButton>("pull_2")->isChecked()); // nothing on the bar now
    clock_.advance(kModeChangeMs);
    ASSERT_TRUE(linkCaughtUp());
    EXPECT_EQ(link_.position(1), 80000);

    find<QRadioButton>("mode_2")->click(); // back to the bar: cord 1 first
    EXPECT_EQ(model_.mode(), Mode::CalibrationBar);
    EXPECT_EQ(model_.bar_cord(), 1);
    EXPECT_TRUE(find<QPushButton>("pull_1")->isChecked());
}

TEST_F(RigWindowUi, TheProbeIsDraggedTypedAndLiftedOnTheSlider) {
    find<QRadioButton>("mode_4")->click();
    const double z = model_.probe().z;
    auto *view = find<TopView>("top_view");
    const QPoint mid(view->width() / 2, view->height() / 2);
    QTest::mousePress(view, Qt::LeftButton, {}, mid);
    const Vec3 a = model_.probe();
    QTest::mouseMove(view, mid + QPoint(60, -40));
    QTest::mouseRelease(view, Qt::LeftButton, {}, mid + QPoint(60, -40));
    const Vec3 b = model_.probe();
    EXPECT_GT(b.x, a.x + 50); // right is +x
    EXPECT_GT(b.y, a.y + 30); // up is +y
    EXPECT_EQ(b.z, z);

    auto *slider = find<QSlider>("height");
    slider->setValue(900);
    EXPECT_EQ(model_.probe().z, 900.0);

    auto *x = find<QDoubleSpinBox>("probe_x");
    auto *y = find<QDoubleSpinBox>("probe_y");
    auto *zz = find<QDoubleSpinBox>("probe_z");
    x->setValue(1200.0);
    y->setValue(400.0);
    zz->setValue(300.0);
    QTest::mouseClick(find<QPushButton>("move"), Qt::LeftButton);
    const Vec3 to = model_.probe_target();
    EXPECT_EQ(to.x, 1200.0);
    EXPECT_EQ(to.y, 400.0);
    EXPECT_EQ(to.z, 300.0);
    clock_.advance(10'000);
    ASSERT_TRUE(linkCaughtUp());
    EXPECT_EQ(link_.position(3), model_.exact_positions()[2]);
    EXPECT_EQ(zz->value(), 300.0); // the fields follow the probe
}

TEST_F(RigWindowUi, TourButtonStartsAndStopsATourInProbeMode) {
    auto *tour = find<QPushButton>("tour");
    QTest::mouseClick(tour, Qt::LeftButton);
    EXPECT_EQ(model_.mode(), Mode::Probe);
    EXPECT_TRUE(model_.touring());
    EXPECT_EQ(tour->text(), "Stop tour");
    QTest::mouseClick(tour, Qt::LeftButton);
    EXPECT_FALSE(model_.touring());
    EXPECT_EQ(tour->text(), "Tour");

    // Leaving probe mode ends a tour.
    QTest::mouseClick(tour, Qt::LeftButton);
    find<QRadioButton>("mode_1")->click();
    EXPECT_FALSE(model_.touring());
}

TEST_F(RigWindowUi, EditedRigValuesTakeEffect) {
    find<QDoubleSpinBox>("scale_3")->setValue(0.1);
    EXPECT_EQ(model_.params().scale[2], 0.1);
    EXPECT_EQ(model_.params().scale[0], 0.025);
    QTest::mouseClick(find<QPushButton>("pull_3"), Qt::LeftButton);
    clock_.advance(kModeChangeMs);
    ASSERT_TRUE(linkCaughtUp());
    EXPECT_EQ(link_.position(3), 6967); // 696.73 mm at 0.1 mm/count
}

TEST_F(RigWindowUi, CompactLayoutIsOneNarrowColumnWithEveryControl) {
    window_->useCompactLayout();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // Beside the centred measurement dialog on a 1600 pixel wide screen.
    EXPECT_LE(window_->width(), 530);
    auto *mode = find<QRadioButton>("mode_1");
    auto *tour = find<QPushButton>("tour");
    auto *state = find<QLabel>("state");
    auto *tabs = find<QTabWidget>("compact_tabs");
    ASSERT_TRUE(mode && tour && state && tabs);
    // The controls in use on top of each other, in the order of use, all shown.
    for (QWidget *w : {(QWidget *)mode, (QWidget *)tour, (QWidget *)state}) EXPECT_TRUE(w->isVisible());
    const auto y = [&](QWidget *w) { return w->mapTo(window_.get(), QPoint(0, 0)).y(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return y(tabs) > 0; }, 30000)); // the new layout's first pass
    EXPECT_LT(y(mode), y(tour));
    EXPECT_LT(y(tour), y(state));
    EXPECT_LT(y(state), y(tabs));
    // The status, the view and the rig's values stay reachable, one tab each.
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->currentIndex(), 0);
    // On a screen of 1600 x 900 device pixels at this scale (QT_SCALE_FACTOR;
    // ctest runs it at 1.25 too), with room for the title bar and frame.
    const double dpr = window_->devicePixelRatio();
    EXPECT_LE(window_->minimumSizeHint().height(), 900 / dpr - 60) << "at scale " << dpr;
    EXPECT_NE(find<QWidget>("top_view"), nullptr);
    EXPECT_NE(find<QSpinBox>("jitter"), nullptr);
    // And the window still drives the rig.
    find<QRadioButton>("mode_4")->click();
    EXPECT_TRUE(linkCaughtUp());
}

} // namespace
} // namespace kdx::rig

int main(int argc, char **argv) {
    // Test discovery runs without the test environment.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
