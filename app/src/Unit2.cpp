#include "Unit2.h"

#include <QShowEvent>

Tmeasuredlg::Tmeasuredlg(const EncoderCard &card, QWidget *parent) : QDialog(parent), card_(card) {
    setObjectName("measuredlg");
    setWindowTitle("Automatic Measurement");
}

Tmeasuredlg::~Tmeasuredlg() { visible_->store(false); }

void Tmeasuredlg::ShowLivePoint() {}

void Tmeasuredlg::showEvent(QShowEvent *e) {
    visible_->store(true);
    QDialog::showEvent(e);
}

void Tmeasuredlg::hideEvent(QHideEvent *e) {
    visible_->store(false);
    QDialog::hideEvent(e);
}
