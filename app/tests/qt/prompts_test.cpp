// The real boxes and file dialog, answered by a timer.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include "prompts.h"

namespace {

// Runs `answer` on the modal widget once it is up.
void answer_modal(std::function<void(QWidget *)> answer) {
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget *m = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            answer(m);
        }
    });
    timer->start(10);
}

TEST(QtPrompts, QuestionBoxOkCancelAndClose) {
    kdx::ui::QtPrompts p;
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::Critical;
        int buttons = 0;
    } seen;
    auto look = [&](QWidget *m) -> QMessageBox * {
        auto *box = qobject_cast<QMessageBox *>(m);
        EXPECT_NE(box, nullptr);
        seen = {box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size())};
        return box;
    };
    answer_modal([&](QWidget *m) { look(m)->button(QMessageBox::Ok)->click(); });
    EXPECT_TRUE(p.askOkCancel(nullptr, "Warning", "Are all cords in zero position"));
    EXPECT_EQ(seen.title, "Warning");
    EXPECT_EQ(seen.text, "Are all cords in zero position");
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.buttons, 2);

    answer_modal([&](QWidget *m) { look(m)->button(QMessageBox::Cancel)->click(); });
    EXPECT_FALSE(p.askOkCancel(nullptr, "Warning", "x"));

    // Closing the box counts as Cancel.
    answer_modal([&](QWidget *m) { look(m)->close(); });
    EXPECT_FALSE(p.askOkCancel(nullptr, "Warning", "x"));
}

TEST(QtPrompts, MessageAndStopBoxes) {
    kdx::ui::QtPrompts p;
    QMessageBox::Icon icon = QMessageBox::Question;
    int buttons = 0;
    auto answer = [&](QWidget *m) {
        auto *box = qobject_cast<QMessageBox *>(m);
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    };
    answer_modal(answer);
    p.message(nullptr, "Message", "Not initialised");
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 1);
    answer_modal(answer);
    p.stopMessage(nullptr, "Measurement failure", "no triangle");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_EQ(buttons, 1);
}

TEST(QtPrompts, SaveDialogIsQtsOwnAndTakesTheNameAsTyped) {
    QTemporaryDir dir;
    const QString existing = dir.filePath("old.dat");
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    kdx::ui::QtPrompts p;
    QString proposedShown;
    answer_modal([&](QWidget *m) {
        auto *d = qobject_cast<QFileDialog *>(m);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_TRUE(d->testOption(QFileDialog::DontConfirmOverwrite));
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(d->defaultSuffix().isEmpty());
        EXPECT_EQ(d->directory().absolutePath(), QDir(dir.path()).absolutePath());
        if (auto *name = d->findChild<QLineEdit *>("fileNameEdit")) proposedShown = name->text();
        d->selectFile(existing); // an existing file: no overwrite question
        QMetaObject::invokeMethod(d, "accept");
    });
    const auto chosen = p.saveFileName(nullptr, existing);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, existing);
    EXPECT_EQ(proposedShown, "old.dat");

    answer_modal([](QWidget *m) { qobject_cast<QFileDialog *>(m)->reject(); });
    EXPECT_FALSE(p.saveFileName(nullptr, existing).has_value());
}

} // namespace
