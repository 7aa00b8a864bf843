// The rig simulator's window: the operator's sequence as modes, every rig
// value editable, the top view, and what the encoders read.
#pragma once

#include <QWidget>
#include <array>

#include "RigLink.h"
#include "RigModel.h"

class QButtonGroup;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTimer;

namespace kdx::rig {

class TopView;

class RigWindow : public QWidget {
    Q_OBJECT
public:
    // `link` must be open; the window writes the encoder positions to it.
    RigWindow(RigModel &model, RigLink &link, QWidget *parent = nullptr);

    void setMode(Mode m, int bar_cord = 1); // as if chosen in the window

    // One narrow column for a screen shared with the operator program: the
    // controls in use (sequence, probe, status) on top, the top view and the
    // rig's values in tabs below.  Place it with Qt's -geometry (-0+0: the
    // top right corner).
    void useCompactLayout();
    // True when the window in its present layout fits its screen's height
    // with room for a title bar and frame.
    bool fitsScreen() const;

private:
    QWidget *buildSequence();
    QWidget *buildProbe();
    QWidget *buildRig();
    QWidget *buildStatus();
    QWidget *buildPath();
    void paramsEdited();
    void showParams();
    void tick();
    // The encoders to the link; true when they moved since the last write.
    bool writeLink();
    void refreshStatus();

    RigModel &model_;
    RigLink &link_;
    QTimer *timer_ = nullptr;
    QTimer *motion_timer_ = nullptr; // fine link writes while the encoders move
    std::array<int64_t, 3> written_{INT64_MIN, INT64_MIN, INT64_MIN}; // nothing written yet
    int idle_writes_ = 0;
    TopView *view_ = nullptr;
    QSlider *height_ = nullptr;
    QWidget *sequence_box_ = nullptr, *probe_box_ = nullptr, *rig_box_ = nullptr, *view_box_ = nullptr,
            *status_box_ = nullptr;

    std::array<QRadioButton *, 4> mode_{};
    std::array<QPushButton *, 3> pull_{};
    QButtonGroup *pull_group_ = nullptr;
    QLabel *hint_ = nullptr;

    std::array<QDoubleSpinBox *, 3> probe_xyz_{};
    QPushButton *move_ = nullptr;
    QPushButton *tour_ = nullptr;
    QPushButton *bar_poses_ = nullptr;

    std::array<std::array<QDoubleSpinBox *, 3>, 3> base_{}; // [cord][x, y, z]
    std::array<QDoubleSpinBox *, 3> scale_{};
    std::array<QDoubleSpinBox *, 3> top_{};
    QDoubleSpinBox *bar_ = nullptr;
    QSpinBox *jitter_ = nullptr;
    QLabel *setup_ = nullptr; // setup-error preset and seed

    QLabel *link_label_ = nullptr;
    QLabel *state_ = nullptr;
    std::array<QLabel *, 3> frame_xyz_{};
    std::array<QLabel *, 3> cord_len_{};
    std::array<QLabel *, 3> counts_{};
    std::array<QLabel *, 3> top_type_{};

    // The probe along a path at a steady speed (scan capture): about or to
    // the group's own x, y, z.
    QWidget *path_box_ = nullptr;
    std::array<QDoubleSpinBox *, 3> path_xyz_{};
    QComboBox *path_kind_ = nullptr;
    QDoubleSpinBox *path_radius_ = nullptr, *path_pitch_ = nullptr, *path_turns_ = nullptr,
                   *path_speed_ = nullptr;
    QPushButton *path_run_ = nullptr;
    QLabel *path_error_ = nullptr;
};

} // namespace kdx::rig
