// The live side of the view: which measurement file is followed (named, or
// the one a process writes), its setup, and reading them into the document.
// The window only shows what the session reports through its signals.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

#include "Document.h"
#include "follower.h"

namespace kdx::view {

class Session : public QObject {
    Q_OBJECT
public:
    // How often the file is looked at: a line shows within this plus a paint.
    static constexpr int kPollMs = 20;
    // How often the setup and a followed process are looked at.
    static constexpr int kSlowPollMs = 500;
    // Longest a poll reads a file that is no measurement file; the rest is
    // counted over the following polls while the window stays responsive.
    static constexpr int kWrongFileBudgetMs = 40;

    explicit Session(Document &doc, QObject *parent = nullptr);
    ~Session() override;

    // Starts following `path`, reading what it holds now (of a file that is
    // no measurement file, only the start; the rest follows).
    void openFile(const QString &path);
    // --cfg: this setup file instead of looking for kordavex.cfg.
    void setSetupFile(const QString &cfg);
    // Follows the measurement file that process `pid` has open for writing;
    // 0 stops following a process (an explicit choice of file does that).
    void followPid(long pid);
    // One look at the file, reading all it holds (also all of a file that
    // is no measurement file), and with `slow` at the setup and the process.
    void pollNow(bool slow = false);

    const QString &file() const { return file_; }
    // Empty while all is well; otherwise why the file cannot be read now.
    QString fileProblem() const;
    // What following the process finds; empty without one.
    const QString &processNote() const { return pid_note_; }
    // Said at once when the file's start is no measurement file.
    QString contentNote() const;

signals:
    // A different file is followed (also when a followed process switches).
    void fileChanged(const QString &path);
    // Unreadable lines [first, end) of the set's list are new, or only
    // their count grew; after a start-over first is 0 and the list was emptied.
    void badLinesChanged(int first);
    // The setup was read again and differs: bases and uncertainties changed.
    void setupChanged();
    // Anything the status texts show: a problem, the process, the counts.
    void statusChanged();

private:
    // Reads what is new; without `to_end` a wrong file only for a while.
    void poll(bool to_end);
    void slowPoll();
    void reloadSetup(bool force);

    Document &doc_;
    std::unique_ptr<FileFollower> follower_;
    QString file_;
    QString cfg_option_;
    long pid_ = 0;
    QString pid_note_;
    QTimer poll_timer_, slow_timer_;
    std::vector<uint8_t> setup_key_;
};

} // namespace kdx::view
