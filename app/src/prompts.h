// Every modal prompt of the setup window goes through one provider, so that
// tests can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

class QWidget;

namespace kdx::ui {

class PromptProvider {
public:
    virtual ~PromptProvider() = default;
    // OK and Cancel, no icon; true only for OK (closing the box is Cancel).
    virtual bool askOkCancel(QWidget *parent, const QString &title, const QString &text) = 0;
    // OK only, no icon.
    virtual void message(QWidget *parent, const QString &title, const QString &text) = 0;
    // OK only, stop icon: a computation failed.
    virtual void stopMessage(QWidget *parent, const QString &title, const QString &text) = 0;
    // File-save dialog proposing `proposed`; empty when cancelled.
    virtual std::optional<QString> saveFileName(QWidget *parent, const QString &proposed) = 0;
};

// The real boxes and Qt's own file dialog.
class QtPrompts : public PromptProvider {
public:
    bool askOkCancel(QWidget *parent, const QString &title, const QString &text) override;
    void message(QWidget *parent, const QString &title, const QString &text) override;
    void stopMessage(QWidget *parent, const QString &title, const QString &text) override;
    std::optional<QString> saveFileName(QWidget *parent, const QString &proposed) override;
};

// Answers from queues and records what was asked.  With an empty queue a
// question is answered OK and a save dialog is cancelled.
class ScriptedPrompts : public PromptProvider {
public:
    struct Shown {
        enum Kind { Question, Message, Stop, SaveDialog } kind;
        QString title;
        QString text; // for SaveDialog: the proposed name
    };

    std::deque<bool> answers;
    std::deque<QString> saveAnswers; // an empty name cancels
    std::vector<Shown> shown;

    bool askOkCancel(QWidget *parent, const QString &title, const QString &text) override;
    void message(QWidget *parent, const QString &title, const QString &text) override;
    void stopMessage(QWidget *parent, const QString &title, const QString &text) override;
    std::optional<QString> saveFileName(QWidget *parent, const QString &proposed) override;

    int count(Shown::Kind kind) const;
};

} // namespace kdx::ui
