#include "Unit2.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>
#include <cmath>
#include <cstring>
#include <limits>

#include "designfont.h"
#include "floatfmt.h"
#include "prompts.h"
#include "uithread.h"

namespace {

// The dialog was laid out at 120 pixels per inch; Qt's device-independent
// pixels are 96 per inch.
constexpr double kDesignScale = 96.0 / 120.0;

int dip(double designed) { return static_cast<int>(std::lround(designed * kDesignScale)); }

// Scales by edges, so that neighbouring controls keep their gaps.
QRect designed_rect(int left, int top, int width, int height) {
    const int l = dip(left), t = dip(top);
    return QRect(l, t, dip(left + width) - l, dip(top + height) - t);
}

// Read-only displays show the user's decimal separator.
QString general(double v) {
    return QString::fromStdString(kdx::format_general(v, QLocale::system().decimalPoint().toStdString()));
}

} // namespace

Tmeasuredlg::Tmeasuredlg(const EncoderCard &card, QWidget *parent, std::unique_ptr<kdx::WorkerClock> clock)
    : QDialog(parent), card_(card), clock_(std::move(clock)) {
    setObjectName("measuredlg");
    setWindowTitle("Automatic Measurement");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    buildControls();
    FormCreate();
}

Tmeasuredlg::~Tmeasuredlg() {
    visible_->store(false);
    FormDestroy();
}

void Tmeasuredlg::buildControls() {
    setFont(kdx::ui::designed_font(14 * kDesignScale, this));
    setFixedSize(dip(668), dip(305));
    const QFont big = kdx::ui::designed_font(30 * kDesignScale, this);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Bevel1->setGeometry(designed_rect(10, 10, 479, 287));

    auto label = [&](const char *name, const char *caption, int l, int t, int w, int h) {
        auto *lb = new QLabel(QString::fromLatin1(caption), this);
        lb->setObjectName(name);
        lb->setFont(big);
        lb->setGeometry(designed_rect(l, t, w, h));
        lb->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        lb->setWordWrap(false);
        return lb;
    };
    m = label("m", "Measurements taken:", 25, 41, 282, 36);
    number = label("number", "", 329, 41, 120, 35);
    // The one label that sizes itself to its caption; a face wider than the
    // designed one is narrowed to end before the count.
    kdx::ui::fit_caption(m, m->text(), number->x() - m->x() - dip(6));
    m->adjustSize();
    xvalue = label("xvalue", "xvalue", 32, 105, 441, 48);
    yvalue = label("yvalue", "yvalue", 32, 169, 441, 48);
    zvalue = label("zvalue", "zvalue", 32, 233, 441, 48);

    start_measurements = new QPushButton("Start", this);
    start_measurements->setObjectName("start_measurements");
    start_measurements->setGeometry(designed_rect(505, 25, 144, 32));
    Takem = new QPushButton("Take Measurement", this);
    Takem->setObjectName("Takem");
    Takem->setGeometry(designed_rect(504, 72, 145, 57));
    // Enter presses the focused button only; no button answers Enter
    // from elsewhere.
    for (QPushButton *b : {start_measurements, Takem}) {
        b->setAutoDefault(true);
        b->setDefault(false);
    }
    setTabOrder(start_measurements, Takem);

    connect(start_measurements, &QPushButton::clicked, this, &Tmeasuredlg::start_measurementsClick);
    connect(Takem, &QPushButton::clicked, this, &Tmeasuredlg::TakemClick);
    buildScanControls();
}

// ------------------------------------------------------------------ scanning

void Tmeasuredlg::buildScanControls() {
    // Below the two designed buttons, in the same column.
    scan_mode = new QComboBox(this);
    scan_mode->setObjectName("scan_mode");
    scan_mode->addItem(tr("by distance"));
    scan_mode->addItem(tr("by time"));
    scan_mode->setGeometry(designed_rect(505, 145, 144, 30));
    scan_mode->setToolTip(tr("Scan: record a point each time the probe has moved the step from the last one, "
                             "or every step of time while it moves"));
    scan_step = new QDoubleSpinBox(this);
    scan_step->setObjectName("scan_step");
    scan_step->setGeometry(designed_rect(505, 181, 144, 30));
    scan_step->setAlignment(Qt::AlignRight);
    scan_step->setKeyboardTracking(false);
    scan = new QPushButton(tr("Start scan"), this);
    scan->setObjectName("scan");
    scan->setGeometry(designed_rect(505, 217, 144, 32));
    scan->setAutoDefault(true);
    scan->setDefault(false);
    scan->setToolTip(tr("Record points while the probe moves; press again to stop"));
    scanned = new QLabel(tr("Scanned: 0"), this);
    scanned->setObjectName("scanned");
    scanned->setGeometry(designed_rect(505, 253, 144, 22));
    scanned->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    scanned->setToolTip(tr("Points recorded by the running (or last) scan"));
    scan_gaps = new QLabel(this);
    scan_gaps->setObjectName("scan_gaps");
    scan_gaps->setGeometry(designed_rect(505, 275, 144, 22));
    scan_gaps->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    scan_gaps->setToolTip(tr("Where the scan fell behind the probe (points more than two steps apart): "
                             "scan that stretch again"));
    setTabOrder(Takem, scan_mode);
    setTabOrder(scan_mode, scan_step);
    setTabOrder(scan_step, scan);
    showScanStep();

    connect(scan_mode, &QComboBox::currentIndexChanged, this, [this] { showScanStep(); });
    connect(scan_step, &QDoubleSpinBox::valueChanged, this, [this](double v) {
        if (scan_mode->currentIndex() == 0)
            scanDistance_ = v;
        else
            scanInterval_ = static_cast<int>(std::lround(v));
    });
    connect(scan, &QPushButton::clicked, this, &Tmeasuredlg::scanClick);
}

void Tmeasuredlg::showScanStep() {
    const QSignalBlocker block(scan_step);
    if (scan_mode->currentIndex() == 0) {
        scan_step->setDecimals(1);
        scan_step->setRange(kdx::kScanMinDistanceMm, kdx::kScanMaxDistanceMm);
        scan_step->setSingleStep(0.5);
        scan_step->setSuffix(tr(" mm"));
        scan_step->setValue(scanDistance_);
        scan_step->setToolTip(tr("Spacing of the scanned points, %1 mm or more").arg(kdx::kScanMinDistanceMm));
    } else {
        scan_step->setDecimals(0);
        scan_step->setRange(kdx::kScanMinIntervalMs, kdx::kScanMaxIntervalMs);
        scan_step->setSingleStep(10);
        scan_step->setSuffix(tr(" ms"));
        scan_step->setValue(scanInterval_);
        scan_step->setToolTip(tr("Time between scanned points while the probe moves, %1 ms or more")
                                  .arg(kdx::kScanMinIntervalMs));
    }
}

kdx::ScanSettings Tmeasuredlg::scanSettings() const {
    kdx::ScanSettings s;
    s.mode = scan_mode->currentIndex() == 0 ? kdx::ScanMode::Distance : kdx::ScanMode::Time;
    s.distance_mm = scanDistance_;
    s.interval_ms = scanInterval_;
    return kdx::clamp_scan_settings(s);
}

void Tmeasuredlg::setScanSettings(const kdx::ScanSettings &in) {
    const kdx::ScanSettings s = kdx::clamp_scan_settings(in);
    scanDistance_ = s.distance_mm;
    scanInterval_ = s.interval_ms;
    scan_mode->setCurrentIndex(s.mode == kdx::ScanMode::Distance ? 0 : 1);
    showScanStep();
}

void Tmeasuredlg::setPrompts(kdx::ui::PromptProvider *prompts) { prompts_ = prompts; }

void Tmeasuredlg::scanClick() {
    if (ScanThread)
        StopScan();
    else
        StartScan();
}

void Tmeasuredlg::StartScan() {
    if (ScanThread || destroyed_) return;
    // A step being typed counts.
    scan_step->interpretText();
    kdx::ScanWorker::Hooks h;
    h.read = card_.read_encoders_;
    h.run_on_ui = [this](const std::function<void()> &fn) { kdx::ui::run_on_ui_and_wait(this, fn); };
    h.locate = [this]() -> std::optional<Vector3> {
        Vector3 p{};
        CountTriple counts{};
        try {
            card_.measure(&p, &counts);
        } catch (const MeasurementFailure &) {
            return std::nullopt;
        }
        return p;
    };
    h.record = [this] {
        const kdx::ScanRecord r = recordLine();
        scanned->setText(tr("Scanned: %1").arg(++scanCount_));
        return r;
    };
    h.gaps_changed = [this](int gaps) { showScanGaps(gaps); };
    // Called while the worker waits: the message must come after it.
    h.ended = [this](kdx::ScanEnd why) {
        QTimer::singleShot(0, this, [this, why] { scanEnded(why); });
    };
    scanCount_ = 0;
    scanned->setText(tr("Scanned: 0"));
    showScanGaps(0);
    scan->setText(tr("Stop scan"));
    scan_mode->setEnabled(false);
    scan_step->setEnabled(false);
    ScanThread = std::make_unique<kdx::ScanWorker>(scanSettings(), std::move(h), scanTimer_ ? scanTimer_() : nullptr);
}

void Tmeasuredlg::StopScan() {
    if (!ScanThread) return;
    // No line is started after this; one being written is already done,
    // since lines are written on this thread.
    ScanThread->RequestStop();
    // The worker may be waiting for this thread: serve it so it can end.
    kdx::ui::wait_serving_ui([this] { return ScanThread->Finished(); }, std::chrono::milliseconds(1));
    ScanThread->Join();
    ScanThread.reset();
    scan->setText(tr("Start scan"));
    scan_mode->setEnabled(true);
    scan_step->setEnabled(true);
}

void Tmeasuredlg::showScanGaps(int gaps) {
    if (gaps == 0) {
        scan_gaps->clear();
        return;
    }
    const kdx::ScanSettings s = scanSettings();
    const QString over = s.mode == kdx::ScanMode::Distance
                             ? tr("%1 mm").arg(QLocale().toString(kdx::kScanGapSteps * s.distance_mm, 'g', 6))
                             : tr("%1 ms").arg(static_cast<int>(kdx::kScanGapSteps * s.interval_ms));
    scan_gaps->setText(gaps == 1 ? tr("1 gap over %1").arg(over) : tr("%1 gaps over %2").arg(gaps).arg(over));
}

void Tmeasuredlg::scanEnded(kdx::ScanEnd why) {
    StopScan();
    if (why != kdx::ScanEnd::IllegalRun || destroyed_) return;
    if (prompts_ == nullptr) {
        ownPrompts_ = std::make_unique<kdx::ui::QtPrompts>();
        prompts_ = ownPrompts_.get();
    }
    prompts_->message(this, tr("Scan"),
                      tr("The scan stopped: more than %1 lines in a row were \"illegal\". The probe is too "
                         "near the base plane, where no point can be computed.")
                          .arg(kdx::kScanMaxIllegalRun));
}

void Tmeasuredlg::FormCreate() {
    kdx::measure_thread_type::Hooks h;
    h.read = card_.read_encoders_;
    h.run_on_ui = [this](const std::function<void()> &fn) { kdx::ui::run_on_ui_and_wait(this, fn); };
    h.record_measurement = [this] { RecordMeasurement(); };
    h.enable_start = [this] { start_measurements->setEnabled(true); };
    MeasureThread = std::make_unique<kdx::measure_thread_type>(std::move(h), std::move(clock_));
    MeasurementCount = 0;
}

void Tmeasuredlg::FormDestroy() {
    if (destroyed_ || !MeasureThread) return;
    StopScan();
    destroyed_ = true;
    // Terminate also wakes a paused worker and one in the middle of a poll.
    MeasureThread->Terminate();
    // The worker may be waiting for a measurement or for "Start" to be
    // enabled on this thread: serve it, or it could never finish.
    kdx::ui::wait_serving_ui([this] { return MeasureThread->Finished(); });
    MeasureThread->WaitFor();
    MeasureThread.reset();
}

void Tmeasuredlg::start_measurementsClick() {
    MeasurementCount = 0; // shown with the next measurement
    if (MeasureThread->Suspended()) {
        MeasureThread->Resume();
        start_measurements->setEnabled(false);
    }
}

void Tmeasuredlg::TakemClick() { RecordMeasurement(); }

void Tmeasuredlg::RecordMeasurement() { recordLine(); }

kdx::ScanRecord Tmeasuredlg::recordLine() {
    // take_measurement does not say whether it wrote "illegal"; z is written
    // only when a point exists, so a z still NaN afterwards tells.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vector3 p{{nan, nan, nan}};
    CountTriple counts{};
    card_.take_measurement(&p, &counts);
    ++MeasurementCount;
    number->setText(QString::number(MeasurementCount));
    number->repaint();
    const bool legal = !std::isnan(p.v[2]);
    if (legal)
        showPoint(p);
    else
        showIllegal();
    return kdx::ScanRecord{legal, p, counts};
}

void Tmeasuredlg::ShowLivePoint() {
    Vector3 p{};
    // Never a card count: stands out if a failing measure leaves it unset.
    CountTriple counts{{-1, -1, -1}};
    bool failed = false;
    try {
        card_.measure(&p, &counts);
    } catch (const MeasurementFailure &) {
        failed = true;
    }
    if (std::memcmp(&counts, &LastShownCounts, sizeof counts) == 0) return;
    if (failed)
        showIllegal();
    else
        showPoint(p);
    LastShownCounts = counts;
}

void Tmeasuredlg::showPoint(const Vector3 &p) {
    QLabel *labels[3] = {xvalue, yvalue, zvalue};
    for (int i = 0; i < 3; ++i) {
        labels[i]->setText(general(p.v[i]));
        labels[i]->repaint();
    }
}

void Tmeasuredlg::showIllegal() {
    for (QLabel *l : {xvalue, yvalue, zvalue}) {
        l->setText("illegal");
        l->repaint();
    }
}

void Tmeasuredlg::setVisible(bool visible) {
    if (visible && !placed_) {
        // Centred on the screen the first time; afterwards Qt keeps the
        // place the operator left it at.
        placed_ = true;
        QScreen *s = parentWidget() != nullptr ? parentWidget()->screen() : QGuiApplication::primaryScreen();
        if (s != nullptr) {
            // move() places the frame; its margins are known once the
            // native window exists, on some platforms only after mapping.
            create();
            const QMargins fm = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
            QRect r(QPoint(0, 0), size().grownBy(fm));
            r.moveCenter(s->availableGeometry().center());
            move(r.topLeft());
        }
    }
    QDialog::setVisible(visible);
}

void Tmeasuredlg::showEvent(QShowEvent *e) {
    visible_->store(true);
    QDialog::showEvent(e);
}

void Tmeasuredlg::hideEvent(QHideEvent *e) {
    visible_->store(false);
    // Closing the dialog ends a scan (the measurement file closes next);
    // the window manager hiding it with its owner does not.
    if (!e->spontaneous()) StopScan();
    QDialog::hideEvent(e);
}

void Tmeasuredlg::keyPressEvent(QKeyEvent *e) {
    // Only the close box ends a run; Esc does nothing.
    if (e->key() == Qt::Key_Escape || e->matches(QKeySequence::Cancel)) {
        e->accept();
        return;
    }
    // Enter in the step field takes the step; it must not press the
    // default button (which would start automatic measurement).
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && scan_step->hasFocus()) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}
