// Measurement dialog "Automatic Measurement" and its automatic worker.
#pragma once

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>

#include "auto_worker.h"
#include "encodercard.h"
#include "scan.h"

class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QPushButton;

namespace kdx::ui {
class PromptProvider;
}

class Tmeasuredlg : public QDialog {
    Q_OBJECT
public:
    // `clock` paces the automatic worker; null means real time.  The
    // constructor runs FormCreate.
    explicit Tmeasuredlg(const EncoderCard &card, QWidget *parent = nullptr,
                         std::unique_ptr<kdx::WorkerClock> clock = nullptr);
    // Runs FormDestroy first, while every control still exists.
    ~Tmeasuredlg() override;

    // Live monitor request, run on the UI thread.
    void ShowLivePoint();
    // True while the dialog is shown; read by the monitor on its own thread.
    // Shared so that it outlives the dialog.
    std::shared_ptr<const std::atomic<bool>> visibleFlag() const { return visible_; }

    static bool is_still(const CountTriple &a, const CountTriple &b) { return kdx::is_still(a, b); }

    QFrame *Bevel1 = nullptr;
    QLabel *m = nullptr, *number = nullptr, *xvalue = nullptr, *yvalue = nullptr, *zvalue = nullptr;
    QPushButton *start_measurements = nullptr, *Takem = nullptr;
    // Scan capture, in the free space below "Take Measurement": by distance
    // or by time, the step, start/stop, the points of the running scan and
    // the holes it left (empty while there are none).
    QComboBox *scan_mode = nullptr;
    QDoubleSpinBox *scan_step = nullptr;
    QPushButton *scan = nullptr;
    QLabel *scanned = nullptr;
    QLabel *scan_gaps = nullptr;

    std::unique_ptr<kdx::measure_thread_type> MeasureThread;
    // The running scan, or none.
    std::unique_ptr<kdx::ScanWorker> ScanThread;
    int32_t MeasurementCount = 0;
    // The counts the shown live point was computed from.
    CountTriple LastShownCounts{};

public slots:
    void FormCreate();
    void FormDestroy();
    void start_measurementsClick();
    void TakemClick();
    // Takes one measurement and shows the count and the point.
    void RecordMeasurement();
    // "Start scan" / "Stop scan".
    void scanClick();
    // Starts a scan with the shown settings; stops one that runs.
    void StartScan();
    // Stops the running scan at once (a line being written is finished
    // first) and waits for its worker.  Also on closing and at the end.
    void StopScan();

public:
    // Modal boxes (the scan's end message); null: the real boxes.
    void setPrompts(kdx::ui::PromptProvider *prompts);
    // Paces scans; null: real time.  For tests.
    void setScanTimerFactory(std::function<std::unique_ptr<kdx::WorkerClock>()> f) { scanTimer_ = std::move(f); }
    kdx::ScanSettings scanSettings() const;
    void setScanSettings(const kdx::ScanSettings &s);

public:
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    void buildControls();
    void buildScanControls();
    void showScanStep();
    void scanEnded(kdx::ScanEnd why);
    void showScanGaps(int gaps);
    // take_measurement, counted and shown; what was written.
    kdx::ScanRecord recordLine();
    void showPoint(const Vector3 &p);
    void showIllegal();

    const EncoderCard &card_;
    std::unique_ptr<kdx::WorkerClock> clock_;
    bool placed_ = false;
    bool destroyed_ = false;
    std::unique_ptr<kdx::ui::PromptProvider> ownPrompts_;
    kdx::ui::PromptProvider *prompts_ = nullptr;
    std::function<std::unique_ptr<kdx::WorkerClock>()> scanTimer_;
    // The step of each mode, kept while the other is shown.
    double scanDistance_ = kdx::kScanDefaultDistanceMm;
    int scanInterval_ = kdx::kScanDefaultIntervalMs;
    int scanCount_ = 0; // lines of the running (or last) scan
    std::shared_ptr<std::atomic<bool>> visible_ = std::make_shared<std::atomic<bool>>(false);
};
