// Every modal dialog of the view goes through one provider, so that tests
// can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>

class QDialog;
class QWidget;

namespace kdx::view {

class ViewPrompts {
public:
    virtual ~ViewPrompts() = default;
    // Empty when cancelled.  The title says what the file is for.
    virtual QString openFileName(QWidget *parent, const QString &title, const QString &dir, const QString &filter) = 0;
    virtual QString saveFileName(QWidget *parent, const QString &title, const QString &proposed,
                                 const QString &filter) = 0;
    virtual void error(QWidget *parent, const QString &title, const QString &text) = 0;
    // A question whose safe answer is no: true only when the user confirms.
    virtual bool confirm(QWidget *parent, const QString &title, const QString &text) = 0;
    // Runs the window's own dialog; true when accepted.
    virtual bool runDialog(QDialog &dialog) = 0;
};

class QtViewPrompts : public ViewPrompts {
public:
    QString openFileName(QWidget *parent, const QString &title, const QString &dir, const QString &filter) override;
    QString saveFileName(QWidget *parent, const QString &title, const QString &proposed, const QString &filter) override;
    void error(QWidget *parent, const QString &title, const QString &text) override;
    bool confirm(QWidget *parent, const QString &title, const QString &text) override;
    bool runDialog(QDialog &dialog) override;
};

// Answers from queues; records the errors and the questions.
class ScriptedViewPrompts : public ViewPrompts {
public:
    std::deque<QString> files; // for open and save, in order; empty cancels
    std::deque<bool> answers;  // for confirm, in order; none left answers no
    QStringList errors;
    QStringList questions;
    QStringList titles; // of the file dialogs, in order
    // For the window's dialogs, in order: each fills in the dialog and
    // says whether it is accepted; none left cancels.
    std::deque<std::function<bool(QDialog &)>> dialogs;
    QString openFileName(QWidget *, const QString &title, const QString &, const QString &) override {
        titles << title;
        return next();
    }
    QString saveFileName(QWidget *, const QString &title, const QString &, const QString &) override {
        titles << title;
        return next();
    }
    void error(QWidget *, const QString &, const QString &text) override { errors << text; }
    bool confirm(QWidget *, const QString &, const QString &text) override {
        questions << text;
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    bool runDialog(QDialog &d) override {
        if (dialogs.empty()) return false;
        const auto answer = std::move(dialogs.front());
        dialogs.pop_front();
        return answer(d);
    }

private:
    QString next() {
        if (files.empty()) return {};
        QString f = files.front();
        files.pop_front();
        return f;
    }
};

} // namespace kdx::view
