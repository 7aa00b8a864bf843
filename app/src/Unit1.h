// Setup window "Kordavex Measurements (Win95/98)" and the live monitor.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "capture.h"
#include "encodercard.h"
#include "monitor_worker.h"
#include "prompts.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class Tmeasuredlg;
class TForm1;

namespace kdx::ui {
// A text as the library takes it: single-byte Latin-1, at most 255
// characters (longer texts are cut).
QByteArray library_text(const QString &text);
// The general floating-point format with '.', whatever the locale: the
// setup window's fields go back to the library, which reads '.' only.
QString format_number(double value);
} // namespace kdx::ui

// Live monitor: keeps the encoder readings and, while the measurement
// dialog is visible, the live point up to date.  Created paused.
class my_th_thread {
public:
    explicit my_th_thread(TForm1 *form);
    // Stops without deadlock: the request is set, a paused worker is woken,
    // and the UI request it may be waiting on is served while joining.
    ~my_th_thread();

    void Resume() { worker_.resume(); }
    void Suspend() { worker_.pause(); }
    bool Suspended() const { return worker_.paused(); }
    uint64_t iterations() const { return worker_.iterations(); }

private:
    kdx::MonitorWorker worker_;
};

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // `prompts` answers every box and the save dialog; null means the real
    // ones.  The constructor runs FormCreate.
    explicit TForm1(const EncoderCard &card, kdx::ui::PromptProvider *prompts = nullptr, QWidget *parent = nullptr);
    // Runs FormDestroy first, while every control still exists.
    ~TForm1() override;

    // The measurement dialog, created after this window; may be null.
    void setMeasureDialog(Tmeasuredlg *dlg);
    Tmeasuredlg *measureDialog() const;
    // Read by the monitor on its own thread.
    bool measureDialogVisible() const;

    // Capture timing seams: tests script the counts and skip the waits.
    void setCaptureReader(std::function<CountTriple()> read) { captureRead_ = std::move(read); }
    void setCaptureSleep(std::function<void(std::chrono::milliseconds)> sleep) { captureSleep_ = std::move(sleep); }

    // The name the save dialog proposes next (the one chosen last).
    QString SaveDialog1FileName;
    // What "About" shows: the program's version and the setup file in use.
    static QString aboutText();

    QGroupBox *GroupBox1 = nullptr, *GroupBox2 = nullptr, *GroupBox3 = nullptr, *GroupBox4 = nullptr,
              *GroupBox5 = nullptr;
    QLabel *Label1 = nullptr, *Label2 = nullptr, *Label4 = nullptr, *Label5 = nullptr, *Label6 = nullptr;
    QLineEdit *Cardaddress = nullptr, *Barlength = nullptr;
    QLineEdit *Countsbar1 = nullptr, *Countsbar2 = nullptr, *countsbar3 = nullptr;
    QLineEdit *Base12 = nullptr, *Base23 = nullptr, *base31 = nullptr;
    QLineEdit *top1 = nullptr, *top2 = nullptr, *top3 = nullptr;
    QLineEdit *enc_read_1 = nullptr, *enc_read_2 = nullptr, *enc_read_3 = nullptr;
    QPushButton *accept_address = nullptr, *setup_counts = nullptr, *accept_dist = nullptr, *acceptcords = nullptr,
                *reset_encoder = nullptr, *start_measure_button = nullptr, *p_reinit = nullptr;

    std::unique_ptr<my_th_thread> MonitorThread;

public slots:
    void FormCreate();
    void FormDestroy();
    void FormActivate();
    void FormDeactivate();
    void accept_addressClick();
    void setup_countsClick();
    void accept_distClick();
    void acceptcordsClick();
    void reset_encoderClick();
    void p_reinitClick();
    void start_measure_buttonClick();
    // "About" in the window's context menu: the version and the setup file.
    void aboutClick();
    void ApplyCardSettings();
    // Monitor request: read the counts into enc_read_1..3.
    void UpdateEncoderReadings();
    // The native window was destroyed from outside (another X client):
    // ends the program as a close of the window would, an open measurement
    // dialog and its file first.
    void NativeWindowDestroyed();

protected:
    bool event(QEvent *e) override;
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    void buildControls();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void reportFailure(const QString &what, const std::exception &e);

    const EncoderCard &card_;
    std::unique_ptr<kdx::ui::PromptProvider> ownPrompts_;
    kdx::ui::PromptProvider *prompts_;
    QPointer<QWidget> measuredlg_; // a Tmeasuredlg
    // The dialog's shown-flag, published to the monitor thread.  Every flag
    // ever published is kept alive until this window is gone.
    std::atomic<const std::atomic<bool> *> dialogVisible_{nullptr};
    std::vector<std::shared_ptr<const std::atomic<bool>>> keptFlags_;
    std::function<CountTriple()> captureRead_;
    std::function<void(std::chrono::milliseconds)> captureSleep_;
    bool destroyed_ = false;
};

namespace kdx::ui {

// The program's windows in start-up order.
struct OperatorWindows {
    TForm1 *form = nullptr;
    Tmeasuredlg *dialog = nullptr;
};

// Creates the setup window (FormCreate configures the card), shows and
// activates it, then creates the measurement dialog hidden.
OperatorWindows open_operator_windows(const EncoderCard &card, PromptProvider *prompts = nullptr);
// Destroys the measurement dialog first, then the setup window.
void close_operator_windows(OperatorWindows &w);

} // namespace kdx::ui
