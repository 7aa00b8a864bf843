// Measurement dialog "Automatic Measurement" and its automatic worker.
#pragma once

#include <QDialog>
#include <atomic>
#include <memory>

#include "auto_worker.h"
#include "encodercard.h"

class QFrame;
class QLabel;
class QPushButton;

class Tmeasuredlg : public QDialog {
    Q_OBJECT
public:
    // `wait` paces the automatic worker; null means real time.  The
    // constructor runs FormCreate.
    explicit Tmeasuredlg(const EncoderCard &card, QWidget *parent = nullptr,
                         std::unique_ptr<kdx::WorkerWait> wait = nullptr);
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

    std::unique_ptr<kdx::measure_thread_type> MeasureThread;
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

public:
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    void buildControls();
    void showPoint(const Vector3 &p);
    void showIllegal();

    const EncoderCard &card_;
    std::unique_ptr<kdx::WorkerWait> wait_;
    bool placed_ = false;
    bool destroyed_ = false;
    std::shared_ptr<std::atomic<bool>> visible_ = std::make_shared<std::atomic<bool>>(false);
};
