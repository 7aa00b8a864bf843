#include "prompts.h"

#include <QFileDialog>
#include <QAbstractButton>
#include <QGridLayout>
#include <QIcon>
#include <QSpacerItem>
#include <QMessageBox>

namespace kdx::ui {

namespace {
int run_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
            QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, title, text, buttons, parent);
    // Escape and the close box answer Cancel where there is one.
    if (buttons.testFlag(QMessageBox::Cancel)) box.setEscapeButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    // Plain buttons: some styles put icons on OK and Cancel.
    for (QAbstractButton *b : box.buttons()) b->setIcon(QIcon());
    // Wide enough for the title in the frame, which some window managers
    // otherwise shorten to "...".
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(200, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    return box.exec();
}
} // namespace

bool QtPrompts::askOkCancel(QWidget *parent, const QString &title, const QString &text) {
    return run_box(parent, QMessageBox::NoIcon, title, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

void QtPrompts::message(QWidget *parent, const QString &title, const QString &text) {
    run_box(parent, QMessageBox::NoIcon, title, text, QMessageBox::Ok);
}

void QtPrompts::stopMessage(QWidget *parent, const QString &title, const QString &text) {
    run_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

std::optional<QString> QtPrompts::saveFileName(QWidget *parent, const QString &proposed) {
    QFileDialog dlg(parent);
    // Qt's own dialog behaves alike on every desktop; the name is used as
    // typed (no filter, no suffix) and an existing file is simply replaced.
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setOption(QFileDialog::DontConfirmOverwrite);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setDefaultSuffix(QString());
    if (!proposed.isEmpty()) dlg.selectFile(proposed);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return files.front();
}

bool ScriptedPrompts::askOkCancel(QWidget *, const QString &title, const QString &text) {
    shown.push_back({Shown::Question, title, text});
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    return a;
}

void ScriptedPrompts::message(QWidget *, const QString &title, const QString &text) {
    shown.push_back({Shown::Message, title, text});
}

void ScriptedPrompts::stopMessage(QWidget *, const QString &title, const QString &text) {
    shown.push_back({Shown::Stop, title, text});
}

std::optional<QString> ScriptedPrompts::saveFileName(QWidget *, const QString &proposed) {
    shown.push_back({Shown::SaveDialog, QString(), proposed});
    if (saveAnswers.empty()) return std::nullopt;
    const QString a = saveAnswers.front();
    saveAnswers.pop_front();
    if (a.isEmpty()) return std::nullopt;
    return a;
}

int ScriptedPrompts::count(Shown::Kind kind) const {
    int n = 0;
    for (const auto &s : shown) n += s.kind == kind ? 1 : 0;
    return n;
}

} // namespace kdx::ui
