#include "ViewPrompts.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace kdx::view {

QString QtViewPrompts::openFileName(QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString QtViewPrompts::saveFileName(QWidget *parent, const QString &title, const QString &proposed,
                                    const QString &filter) {
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

void QtViewPrompts::error(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox::warning(parent, title, text);
}

bool QtViewPrompts::confirm(QWidget *parent, const QString &title, const QString &text) {
    return QMessageBox::warning(parent, title, text, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) ==
           QMessageBox::Yes;
}

bool QtViewPrompts::runDialog(QDialog &dialog) { return dialog.exec() == QDialog::Accepted; }

} // namespace kdx::view
