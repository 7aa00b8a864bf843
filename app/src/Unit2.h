// Measurement dialog "Automatic Measurement" and its automatic worker.
#pragma once

#include <QDialog>
#include <atomic>
#include <memory>

#include "encodercard.h"

class Tmeasuredlg : public QDialog {
    Q_OBJECT
public:
    explicit Tmeasuredlg(const EncoderCard &card, QWidget *parent = nullptr);
    ~Tmeasuredlg() override;

    // Live monitor request, run on the UI thread.
    void ShowLivePoint();
    // True while the dialog is shown; read by the monitor on its own thread.
    // Shared so that it outlives the dialog.
    std::shared_ptr<const std::atomic<bool>> visibleFlag() const { return visible_; }

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    const EncoderCard &card_;
    std::shared_ptr<std::atomic<bool>> visible_ = std::make_shared<std::atomic<bool>>(false);
};
