#include "RigWindow.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "TopView.h"
#include "plan.h"

namespace kdx::rig {

namespace {

// The bar poses kordavex-calibrate --plan gives for this rig set up without
// error, as a tour in rig coordinates; the default poses where the bases
// stand in a line.
std::vector<Vec3> planned_bar_tour(const RigModel &model) {
    const RigParams &p = model.params();
    const auto &b = p.base;
    const Vec3 u = b[1] - b[0], w = b[2] - b[0];
    const Vec3 ex = u * (1.0 / norm(u)), v = w - ex * dot(w, ex);
    const double lv = norm(v);
    const cal::Plan plan = lv > 1e-9 ? cal::plan_for_exact_setup({p.scale[0], p.scale[1], p.scale[2], norm(u),
                                                                   norm(b[2] - b[1]), norm(w), p.top_cord[0],
                                                                   p.top_cord[1], p.top_cord[2]},
                                                                  p.bar_length)
                                     : cal::Plan{};
    if (plan.poses.empty()) return model.bar_pose_tour();
    const Vec3 ey = v * (1.0 / lv), ez = cross(ex, ey);
    std::vector<Vec3> tour;
    for (const cal::PlannedPose &pp : plan.poses)
        for (const Eigen::Vector3d &e : {pp.a, pp.b}) tour.push_back(b[0] + ex * e.x() + ey * e.y() + ez * e.z());
    return tour;
}

constexpr int kTickMs = 20; // display refresh, and link writes at rest
// Link writes while anything moves: the rig's clock runs in whole
// milliseconds, so the encoders move on every millisecond (0.02 mm at
// 20 mm/s) and a scan sees a smooth motion, not the display's 20 ms steps.
constexpr int kMotionTickMs = 1;
// Fine writes stop after this many unchanged ones in a row.
constexpr int kMotionIdleTicks = 50;
constexpr double kMaxHeightMm = 2500.0;

QDoubleSpinBox *spin(double lo, double hi, int decimals, const QString &suffix, double step) {
    auto *s = new QDoubleSpinBox;
    s->setRange(lo, hi);
    s->setDecimals(decimals);
    s->setSuffix(suffix);
    s->setSingleStep(step);
    s->setKeyboardTracking(false); // apply when the typing is done, not per key
    s->setAlignment(Qt::AlignRight);
    return s;
}

QLabel *value_label() {
    auto *l = new QLabel;
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setMinimumWidth(l->fontMetrics().horizontalAdvance("-00000.000 mm"));
    return l;
}

QString mm(double v) { return QString::number(v, 'f', 3) + " mm"; }

// Shortest text that reads back as the same double: typed into the operator
// program, it gives the library the true value to the bit.
QString exact(double v) { return QString::number(v, 'g', QLocale::FloatingPointShortest); }

const char *kHint[4] = {
    QT_TRANSLATE_NOOP("RigWindow", "All cords retracted: every encoder stands at 0. Start the operator program "
                                   "now, or press \"Reset Encoders\" there."),
    QT_TRANSLATE_NOOP("RigWindow", "In the operator program press \"Accept\", then \"Setup\"; then pull cord 1, "
                                   "2 and 3 here, one at a time, each as soon as the program waits for it."),
    QT_TRANSLATE_NOOP("RigWindow", "Cord 1 runs from base 1 to base 2, cord 2 from base 2 to base 3, cord 3 "
                                   "from base 3 to base 1. Press \"Accept distances\" in the operator program."),
    QT_TRANSLATE_NOOP("RigWindow", "All cords on the probe. Type the top cords shown below into the operator "
                                   "program and press \"Accept\"; then measure while moving the probe here."),
};

} // namespace

RigWindow::RigWindow(RigModel &model, RigLink &link, QWidget *parent)
    : QWidget(parent), model_(model), link_(link) {
    setWindowTitle(tr("Kordavex rig simulator"));

    view_ = new TopView(model_);
    view_->setObjectName("top_view");
    height_ = new QSlider(Qt::Vertical);
    height_->setObjectName("height");
    height_->setRange(0, static_cast<int>(kMaxHeightMm));
    height_->setSingleStep(10);
    height_->setPageStep(100);
    height_->setToolTip(tr("Probe height z, mm"));
    auto *height_box = new QVBoxLayout;
    auto *zlabel = new QLabel(tr("z"));
    zlabel->setAlignment(Qt::AlignHCenter);
    height_box->addWidget(zlabel);
    height_box->addWidget(height_, 1, Qt::AlignHCenter);

    auto *view_box = new QGroupBox(tr("Top view"));
    view_box_ = view_box;
    auto *vl = new QHBoxLayout(view_box);
    vl->addWidget(view_, 1);
    vl->addLayout(height_box);

    auto *left = new QVBoxLayout;
    left->addWidget(sequence_box_ = buildSequence());
    left->addWidget(probe_box_ = buildProbe());
    left->addWidget(path_box_ = buildPath());
    left->addWidget(rig_box_ = buildRig());
    left->addStretch(1);

    auto *right = new QVBoxLayout;
    right->addWidget(view_box, 1);
    right->addWidget(status_box_ = buildStatus());

    auto *top = new QHBoxLayout(this);
    top->addLayout(left);
    top->addLayout(right, 1);

    connect(height_, &QSlider::valueChanged, this, [this](int z) {
        Vec3 p = model_.probe();
        p.z = z;
        model_.place_probe(p);
    });
    connect(view_, &TopView::probeDragged, this, [this] { tour_->setText(tr("Tour")); });

    showParams();
    refreshStatus();
    motion_timer_ = new QTimer(this);
    motion_timer_->setObjectName("link_writer");
    motion_timer_->setTimerType(Qt::PreciseTimer);
    connect(motion_timer_, &QTimer::timeout, this, &RigWindow::writeLink);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &RigWindow::tick);
    timer_->start(kTickMs);
    tick();
}

bool RigWindow::writeLink() {
    const auto n = model_.positions();
    const bool changed = n != written_;
    if (changed) {
        link_.set_positions(n[0], n[1], n[2]);
        written_ = n;
        idle_writes_ = 0;
    } else if (++idle_writes_ >= kMotionIdleTicks) {
        motion_timer_->stop();
    }
    return changed;
}

QWidget *RigWindow::buildSequence() {
    auto *box = new QGroupBox(tr("Operator sequence"));
    auto *g = new QGridLayout(box);
    const QString names[4] = {tr("1  Zero position"), tr("2  Calibration bar"), tr("3  Base distances"),
                              tr("4  Probe")};
    auto *group = new QButtonGroup(box);
    for (int i = 0; i < 4; ++i) {
        mode_[i] = new QRadioButton(names[i]);
        mode_[i]->setObjectName(QStringLiteral("mode_%1").arg(i + 1));
        group->addButton(mode_[i], i);
    }
    mode_[0]->setChecked(true);
    g->addWidget(mode_[0], 0, 0, 1, 4);
    g->addWidget(mode_[1], 1, 0);
    // The bar's buttons beside their mode, on one line.
    pull_group_ = new QButtonGroup(box);
    for (int c = 0; c < 3; ++c) {
        pull_[c] = new QPushButton(tr("Pull cord %1").arg(c + 1));
        pull_[c]->setCheckable(true);
        pull_[c]->setObjectName(QStringLiteral("pull_%1").arg(c + 1));
        pull_[c]->setToolTip(tr("Pull cord %1 out along the bar; the others go back to zero").arg(c + 1));
        pull_group_->addButton(pull_[c], c + 1);
        g->addWidget(pull_[c], 1, c + 1);
    }
    g->addWidget(mode_[2], 2, 0, 1, 4);
    g->addWidget(mode_[3], 3, 0, 1, 4);
    hint_ = new QLabel;
    hint_->setWordWrap(true);
    hint_->setMinimumHeight(hint_->fontMetrics().lineSpacing() * 3);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    g->addWidget(hint_, 4, 0, 1, 4);
    g->setColumnStretch(0, 1);

    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        setMode(static_cast<Mode>(id), pull_group_->checkedId() > 0 ? pull_group_->checkedId() : 1);
    });
    connect(pull_group_, &QButtonGroup::idClicked, this, [this](int c) { setMode(Mode::CalibrationBar, c); });
    return box;
}

QWidget *RigWindow::buildProbe() {
    auto *box = new QGroupBox(tr("Probe (rig coordinates)"));
    auto *g = new QGridLayout(box);
    const char *axis[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        probe_xyz_[i] = spin(i == 2 ? 0.0 : -10000.0, i == 2 ? kMaxHeightMm : 10000.0, 1, " mm", 10.0);
        probe_xyz_[i]->setObjectName(QStringLiteral("probe_%1").arg(axis[i]));
        g->addWidget(new QLabel(axis[i]), 0, 2 * i);
        g->addWidget(probe_xyz_[i], 0, 2 * i + 1);
        g->setColumnStretch(2 * i + 1, 1);
    }
    move_ = new QPushButton(tr("Move"));
    move_->setObjectName("move");
    move_->setToolTip(tr("Move the probe to x, y, z at %1 mm/s").arg(kProbeSpeed));
    tour_ = new QPushButton(tr("Tour"));
    tour_->setObjectName("tour");
    tour_->setToolTip(tr("Visit %1 points over the working volume, resting %2 s at each")
                          .arg(model_.default_tour().size())
                          .arg(kTourRestMs / 1000));
    bar_poses_ = new QPushButton(tr("Bar poses"));
    bar_poses_->setObjectName("bar_poses");
    bar_poses_->setToolTip(tr("Hold the probe on each end of the bar in the %1 poses of kordavex-calibrate "
                              "--plan %1, resting %2 s at each end, for a bar self-calibration")
                               .arg(cal::kPlannedPoses)
                               .arg(kTourRestMs / 1000));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(move_);
    buttons->addWidget(tour_);
    buttons->addWidget(bar_poses_);
    buttons->addStretch(1);
    g->addLayout(buttons, 1, 0, 1, 6);

    auto go = [this] {
        model_.move_probe({probe_xyz_[0]->value(), probe_xyz_[1]->value(), probe_xyz_[2]->value()});
        tour_->setText(tr("Tour"));
    };
    connect(move_, &QPushButton::clicked, this, go);
    for (QDoubleSpinBox *s : probe_xyz_) connect(s, &QAbstractSpinBox::editingFinished, this, [this, s, go] {
            if (s->hasFocus()) go(); // Enter in a field moves; leaving it does not
        });
    connect(tour_, &QPushButton::clicked, this, [this] {
        if (model_.touring()) {
            model_.stop_tour();
            tour_->setText(tr("Tour"));
        } else {
            if (model_.mode() != Mode::Probe) setMode(Mode::Probe);
            model_.start_tour(model_.default_tour());
            tour_->setText(tr("Stop tour"));
            // The click raised this window, maybe over the operator
            // program's measurement dialog, which must stay in sight while
            // the tour plays; step back behind it.
            window()->lower();
        }
    });
    connect(bar_poses_, &QPushButton::clicked, this, [this] {
        if (model_.mode() != Mode::Probe) setMode(Mode::Probe);
        model_.start_tour(planned_bar_tour(model_));
        tour_->setText(tr("Stop tour"));
        window()->lower(); // as for "Tour": the dialog stays in sight for the 8 minutes
    });
    return box;
}

QWidget *RigWindow::buildPath() {
    auto *box = new QGroupBox(tr("Path (steady speed)"));
    box->setObjectName("path_box");
    auto *g = new QGridLayout(box);
    path_kind_ = new QComboBox;
    path_kind_->setObjectName("path_kind");
    path_kind_->addItem(tr("Circle"), static_cast<int>(Path::Kind::Circle));
    path_kind_->addItem(tr("Line"), static_cast<int>(Path::Kind::Line));
    path_kind_->addItem(tr("Helix"), static_cast<int>(Path::Kind::Helix));
    path_kind_->setToolTip(tr("Circle and helix: horizontal, about the centre x, y, z, from (x + radius, y, z), "
                              "counter-clockwise seen from above. Line: from where the probe is to the end x, y, z."));
    path_radius_ = spin(0.1, 5000.0, 1, " mm", 5.0);
    path_radius_->setObjectName("path_radius");
    path_radius_->setValue(50.0);
    path_pitch_ = spin(-1000.0, 1000.0, 1, " mm", 1.0);
    path_pitch_->setObjectName("path_pitch");
    path_pitch_->setValue(10.0);
    path_pitch_->setToolTip(tr("Rise per turn of a helix"));
    path_turns_ = spin(0.1, 1000.0, 2, "", 1.0);
    path_turns_->setObjectName("path_turns");
    path_turns_->setValue(1.0);
    path_speed_ = spin(0.1, kMaxPathSpeed, 1, " mm/s", 5.0);
    path_speed_->setObjectName("path_speed");
    path_speed_->setValue(20.0);
    path_run_ = new QPushButton(tr("Run path"));
    path_run_->setObjectName("path_run");
    // Centre of a circle or helix, end of a line: over the base triangle's
    // centre at first.
    const auto &b = model_.params().base;
    const Vec3 c = (b[0] + b[1] + b[2]) * (1.0 / 3.0);
    const double start[3] = {std::round(c.x * 10) / 10, std::round(c.y * 10) / 10, 300.0};
    const char *axis[3] = {"x", "y", "z"};
    auto *at = new QHBoxLayout;
    at->addWidget(new QLabel(tr("centre / end")));
    for (int i = 0; i < 3; ++i) {
        path_xyz_[i] = spin(i == 2 ? 0.0 : -10000.0, i == 2 ? kMaxHeightMm : 10000.0, 1, " mm", 10.0);
        path_xyz_[i]->setObjectName(QStringLiteral("path_%1").arg(axis[i]));
        path_xyz_[i]->setValue(start[i]);
        at->addWidget(new QLabel(axis[i]));
        at->addWidget(path_xyz_[i], 1);
    }
    path_error_ = new QLabel;
    path_error_->setObjectName("path_error");
    path_error_->setWordWrap(true);
    path_error_->hide(); // shown with a reason only
    g->addWidget(path_kind_, 0, 0);
    g->addWidget(new QLabel(tr("radius")), 0, 1);
    g->addWidget(path_radius_, 0, 2);
    g->addWidget(new QLabel(tr("turns")), 0, 3);
    g->addWidget(path_turns_, 0, 4);
    g->addWidget(path_run_, 1, 0);
    g->addWidget(new QLabel(tr("speed")), 1, 1);
    g->addWidget(path_speed_, 1, 2);
    g->addWidget(new QLabel(tr("pitch")), 1, 3);
    g->addWidget(path_pitch_, 1, 4);
    g->addLayout(at, 2, 0, 1, 5);
    g->addWidget(path_error_, 3, 0, 1, 5);
    g->setColumnStretch(2, 1);
    g->setColumnStretch(4, 1);

    auto show_kind = [this] {
        const auto k = static_cast<Path::Kind>(path_kind_->currentData().toInt());
        path_radius_->setEnabled(k != Path::Kind::Line);
        path_turns_->setEnabled(k != Path::Kind::Line);
        path_pitch_->setEnabled(k == Path::Kind::Helix);
    };
    show_kind();
    connect(path_kind_, &QComboBox::currentIndexChanged, this, show_kind);
    connect(path_run_, &QPushButton::clicked, this, [this] {
        if (model_.on_path()) {
            model_.stop_tour();
            path_run_->setText(tr("Run path"));
            return;
        }
        Path p;
        p.kind = static_cast<Path::Kind>(path_kind_->currentData().toInt());
        const Vec3 xyz{path_xyz_[0]->value(), path_xyz_[1]->value(), path_xyz_[2]->value()};
        if (p.kind == Path::Kind::Line) {
            p.a = model_.probe();
            p.b = xyz;
        } else {
            p.a = xyz;
            p.radius = path_radius_->value();
            p.turns = path_turns_->value();
            p.pitch = p.kind == Path::Kind::Helix ? path_pitch_->value() : 0.0;
        }
        const std::string why = check_path(p, path_speed_->value());
        path_error_->setText(QString::fromStdString(why));
        path_error_->setVisible(!why.empty());
        if (!why.empty()) return;
        if (model_.mode() != Mode::Probe) setMode(Mode::Probe);
        model_.start_path(p, path_speed_->value());
        tour_->setText(tr("Tour"));
        path_run_->setText(tr("Stop path"));
    });
    // The button follows the model: a path ends by itself, and a move, a
    // tour or dragging the probe ends it too.
    auto *follow = new QTimer(box);
    connect(follow, &QTimer::timeout, this, [this] {
        const QString want = model_.on_path() ? tr("Stop path") : tr("Run path");
        if (path_run_->text() != want) path_run_->setText(want);
    });
    follow->start(kTickMs * 5);
    return box;
}

QWidget *RigWindow::buildRig() {
    auto *box = new QGroupBox(tr("Rig (true values)"));
    auto *g = new QGridLayout(box);
    for (int c = 0; c < 3; ++c) {
        auto *h = new QLabel(tr("Cord %1").arg(c + 1));
        h->setAlignment(Qt::AlignCenter);
        g->addWidget(h, 0, c + 1);
    }
    const QString rows[5] = {tr("Base x"), tr("Base y"), tr("Base z"), tr("Scale"), tr("Top cord")};
    for (int r = 0; r < 5; ++r) g->addWidget(new QLabel(rows[r]), r + 1, 0);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i) {
            base_[c][i] = spin(-10000.0, 10000.0, 1, " mm", 10.0);
            g->addWidget(base_[c][i], i + 1, c + 1);
        }
        scale_[c] = spin(0.000001, 10.0, 6, " mm/count", 0.001);
        scale_[c]->setObjectName(QStringLiteral("scale_%1").arg(c + 1));
        g->addWidget(scale_[c], 4, c + 1);
        top_[c] = spin(0.0, 1000.0, 2, " mm", 1.0);
        g->addWidget(top_[c], 5, c + 1);
    }
    bar_ = spin(1.0, 10000.0, 2, " mm", 1.0);
    jitter_ = new QSpinBox;
    jitter_->setObjectName("jitter");
    jitter_->setRange(0, 1000);
    jitter_->setSuffix(" counts");
    jitter_->setAlignment(Qt::AlignRight);
    jitter_->setKeyboardTracking(false);
    jitter_->setToolTip(tr("Each reading is off by up to this many counts, either way"));
    g->addWidget(new QLabel(tr("Bar length")), 6, 0);
    g->addWidget(bar_, 6, 1);
    g->addWidget(new QLabel(tr("Jitter")), 7, 0);
    g->addWidget(jitter_, 7, 1);
    // Set from the command line (--setup, --seed) or a scenario.
    setup_ = new QLabel;
    setup_->setObjectName("setup");
    g->addWidget(new QLabel(tr("Setup errors")), 8, 0);
    g->addWidget(setup_, 8, 1, 1, 3);

    auto edited = [this] { paramsEdited(); };
    for (auto &row : base_)
        for (QDoubleSpinBox *s : row) connect(s, &QDoubleSpinBox::valueChanged, this, edited);
    for (QDoubleSpinBox *s : scale_) connect(s, &QDoubleSpinBox::valueChanged, this, edited);
    for (QDoubleSpinBox *s : top_) connect(s, &QDoubleSpinBox::valueChanged, this, edited);
    connect(bar_, &QDoubleSpinBox::valueChanged, this, edited);
    connect(jitter_, &QSpinBox::valueChanged, this, edited);
    return box;
}

QWidget *RigWindow::buildStatus() {
    auto *box = new QGroupBox(tr("Status"));
    auto *g = new QGridLayout(box);
    const char *heads[3] = {"x  |  cord 1", "y  |  cord 2", "z  |  cord 3"};
    for (int c = 0; c < 3; ++c) {
        auto *h = new QLabel(QStringLiteral("<b>%1</b>").arg(heads[c]));
        h->setAlignment(Qt::AlignRight);
        g->addWidget(h, 0, c + 1);
    }
    auto row = [&](int r, const QString &name, std::array<QLabel *, 3> &cells) {
        g->addWidget(new QLabel(name), r, 0);
        for (int c = 0; c < 3; ++c) {
            cells[c] = value_label();
            g->addWidget(cells[c], r, c + 1);
        }
    };
    row(1, tr("Probe in the measuring frame"), frame_xyz_);
    row(2, tr("Cord lengths, base to probe"), cord_len_);
    row(3, tr("Encoder positions"), counts_);
    row(4, tr("Top cords to type"), top_type_);
    for (QLabel *l : top_type_) {
        QFont f = l->font();
        f.setBold(true);
        l->setFont(f);
    }
    state_ = new QLabel;
    state_->setObjectName("state");
    g->addWidget(state_, 5, 0, 1, 4);
    link_label_ = new QLabel(tr("Link: %1").arg(QString::fromStdString(link_.path())));
    link_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    link_label_->setEnabled(false);
    g->addWidget(link_label_, 6, 0, 1, 4);
    g->setColumnStretch(0, 1);
    return box;
}

void RigWindow::useCompactLayout() {
    // The widgets stay; only their arrangement changes.  On top, what the
    // operator works with; the mode line always in sight; below it the
    // status, the top view and the rig's values in tabs.  So the column fits
    // a 1600 x 900 screen also at a scale of 1.25.
    delete layout();
    auto *tabs = new QTabWidget;
    tabs->setObjectName("compact_tabs");
    tabs->addTab(status_box_, tr("Status"));
    tabs->addTab(view_box_, tr("Top view"));
    // The rig's values are set up once, not watched: they may scroll.
    auto *rig_scroll = new QScrollArea;
    rig_scroll->setWidget(rig_box_);
    rig_scroll->setWidgetResizable(true);
    rig_scroll->setFrameShape(QFrame::NoFrame);
    tabs->addTab(rig_scroll, tr("Rig (true values)"));
    // The tabs name the boxes.
    for (QWidget *box : {status_box_, view_box_})
        if (auto *g = qobject_cast<QGroupBox *>(box)) g->setTitle(QString());
    // The status's rows together at the top of their page.
    if (auto *g = qobject_cast<QGridLayout *>(status_box_->layout())) g->setRowStretch(g->rowCount(), 1);
    // The view draws at any size; a tab page need not hold its full form.
    view_->setMinimumSize(200, 120);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(4, 4, 4, 4);
    column->addWidget(sequence_box_);
    column->addWidget(probe_box_);
    column->addWidget(path_box_);
    state_->setContentsMargins(6, 0, 6, 0);
    column->addWidget(state_);
    state_->show();
    column->addWidget(tabs, 1);
    column->activate();
    if (const QScreen *s = screen()) {
        // Room for the window manager's frame and title.
        const QRect avail = s->availableGeometry();
        resize(minimumSizeHint().width(), std::min(avail.height() - 60, std::max(minimumSizeHint().height(), 760)));
    }
}

bool RigWindow::fitsScreen() const {
    const QScreen *s = screen();
    return s == nullptr || minimumSizeHint().height() <= s->availableGeometry().height() - 60;
}

void RigWindow::setMode(Mode m, int bar_cord) {
    model_.set_mode(m, bar_cord);
    const int id = static_cast<int>(m);
    if (!mode_[id]->isChecked()) mode_[id]->setChecked(true);
    if (m == Mode::CalibrationBar) {
        pull_[bar_cord - 1]->setChecked(true);
    } else if (QAbstractButton *b = pull_group_->checkedButton()) {
        // Nothing on the bar outside its mode.
        pull_group_->setExclusive(false);
        b->setChecked(false);
        pull_group_->setExclusive(true);
    }
    if (m != Mode::Probe && model_.touring()) {
        model_.stop_tour();
        tour_->setText(tr("Tour"));
    }
    refreshStatus();
}

void RigWindow::showParams() {
    const RigParams &p = model_.params();
    auto put = [](QDoubleSpinBox *s, double v) {
        const QSignalBlocker block(s);
        s->setValue(v);
    };
    for (int c = 0; c < 3; ++c) {
        put(base_[c][0], p.base[c].x);
        put(base_[c][1], p.base[c].y);
        put(base_[c][2], p.base[c].z);
        put(scale_[c], p.scale[c]);
        put(top_[c], p.top_cord[c]);
    }
    put(bar_, p.bar_length);
    const QSignalBlocker block(jitter_);
    jitter_->setValue(p.jitter);
}

void RigWindow::paramsEdited() {
    RigParams p;
    for (int c = 0; c < 3; ++c) {
        p.base[c] = {base_[c][0]->value(), base_[c][1]->value(), base_[c][2]->value()};
        p.scale[c] = scale_[c]->value();
        p.top_cord[c] = top_[c]->value();
    }
    p.bar_length = bar_->value();
    p.jitter = jitter_->value();
    if (check_params(p).empty()) model_.set_params(p); // the spin box ranges keep it so
    view_->update();
}

void RigWindow::tick() {
    if (writeLink() && !motion_timer_->isActive()) motion_timer_->start(kMotionTickMs);
    const auto &n = written_;
    for (int c = 0; c < 3; ++c) counts_[c]->setText(QString::number(n[c]));
    if (tour_->text() != tr("Tour") && !model_.touring()) tour_->setText(tr("Tour"));
    refreshStatus();
    view_->update();
}

void RigWindow::refreshStatus() {
    const Vec3 p = model_.probe();
    for (int i = 0; i < 3; ++i)
        if (!probe_xyz_[i]->hasFocus()) {
            const QSignalBlocker block(probe_xyz_[i]);
            probe_xyz_[i]->setValue(i == 0 ? p.x : i == 1 ? p.y : p.z);
        }
    if (!height_->isSliderDown()) {
        const QSignalBlocker block(height_);
        height_->setValue(static_cast<int>(std::lround(p.z)));
    }
    if (const auto f = model_.probe_in_measuring_frame()) {
        frame_xyz_[0]->setText(mm(f->x));
        frame_xyz_[1]->setText(mm(f->y));
        frame_xyz_[2]->setText(mm(f->z));
    } else {
        for (QLabel *l : frame_xyz_) l->setText(tr("bases in line"));
    }
    const auto r = model_.probe_distances();
    for (int c = 0; c < 3; ++c) cord_len_[c]->setText(mm(r[c]));
    const auto t = model_.top_cords_to_type();
    for (int c = 0; c < 3; ++c) top_type_[c]->setText(exact(t[c]) + " mm");

    const SetupErrors &e = model_.setup_errors();
    setup_->setText(tr("%1, seed %2").arg(QString::fromLatin1(preset_name(model_.setup_preset())))
                        .arg(model_.setup_seed()));
    setup_->setToolTip(tr("What the setup captures wrongly (mm): bar %1 %2 %3; base distances %4 %5 %6; "
                          "top cords %7 %8 %9 before reading to 0.1 mm")
                           .arg(e.bar[0], 0, 'f', 3).arg(e.bar[1], 0, 'f', 3).arg(e.bar[2], 0, 'f', 3)
                           .arg(e.base[0], 0, 'f', 3).arg(e.base[1], 0, 'f', 3).arg(e.base[2], 0, 'f', 3)
                           .arg(e.top[0], 0, 'f', 3).arg(e.top[1], 0, 'f', 3).arg(e.top[2], 0, 'f', 3));

    const int id = static_cast<int>(model_.mode());
    hint_->setText(tr(kHint[id]));
    QString st = tr("Mode: %1").arg(tr(mode_name(model_.mode())));
    if (model_.mode() == Mode::CalibrationBar) st += tr(", cord %1 on the bar").arg(model_.bar_cord());
    if (model_.touring()) st += tr(" - touring");
    else if (model_.moving()) st += tr(" - moving");
    else st += tr(" - at rest");
    state_->setText(st);
}

} // namespace kdx::rig
