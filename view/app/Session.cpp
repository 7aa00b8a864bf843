#include "Session.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>

#include "procfd.h"

namespace kdx::view {

Session::Session(Document &doc, QObject *parent) : QObject(parent), doc_(doc) {
    poll_timer_.setInterval(kPollMs);
    connect(&poll_timer_, &QTimer::timeout, this, [this] { poll(false); });
    slow_timer_.setInterval(kSlowPollMs);
    connect(&slow_timer_, &QTimer::timeout, this, &Session::slowPoll);
    slow_timer_.start();
    reloadSetup(true);
}

Session::~Session() = default;

void Session::openFile(const QString &path) {
    file_ = QFileInfo(path).absoluteFilePath();
    follower_ = std::make_unique<FileFollower>(QFile::encodeName(file_).toStdString());
    doc_.set.clear();
    doc_.notifyReset();
    emit badLinesChanged(0);
    emit fileChanged(file_);
    reloadSetup(true);
    poll(false);
    poll_timer_.start();
}

void Session::setSetupFile(const QString &cfg) {
    cfg_option_ = cfg;
    reloadSetup(true);
}

void Session::followPid(long pid) {
    pid_ = pid;
    pid_note_.clear();
    if (pid_ > 0) slowPoll();
    emit statusChanged();
}

void Session::pollNow(bool slow) {
    if (slow) slowPoll();
    poll(true);
}

QString Session::fileProblem() const {
    return follower_ ? QString::fromStdString(follower_->problem()) : QString();
}

QString Session::contentNote() const {
    const PointSet &s = doc_.set;
    if (!follower_ || !s.entries().empty()) {
        if (s.unkept_count() > 0)
            return tr("Only the first %1 points and gaps are shown; %2 more lines are counted, not kept.")
                .arg(PointSet::kMaxEntries)
                .arg(s.unkept_count());
        return {};
    }
    if (s.verdict() == Verdict::NotMeasurements || s.bad_count() > 0)
        return tr("This does not look like a measurement file: no line of it reads as “x y z” or “illegal”.");
    if (follower_->pending_bytes() >= FileFollower::kMaxLine)
        return tr("This does not look like a measurement file: its first line runs past %1 bytes.")
            .arg(FileFollower::kMaxLine);
    return {};
}

void Session::poll(bool to_end) {
    if (!follower_) return;
    const QString old_problem = fileProblem();
    const QString old_note = contentNote();
    const int entries_before = static_cast<int>(doc_.set.entries().size());
    const int bad_before = static_cast<int>(doc_.set.bad_lines().size());
    const std::size_t bad_count_before = doc_.set.bad_count();
    const std::size_t count_before = bad_count_before + doc_.set.unkept_count();
    // The deadline holds only for a file that is no measurement file.
    const auto deadline = to_end ? std::chrono::steady_clock::time_point::max()
                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(kWrongFileBudgetMs);
    const Feed f = feed(*follower_, doc_.set, deadline);
    if (f.restarted) {
        doc_.notifyReset();
        emit badLinesChanged(0);
    } else {
        if (static_cast<int>(doc_.set.entries().size()) > entries_before) doc_.notifyAppended(entries_before);
        // Also when only the count past the listed lines grew.
        if (static_cast<int>(doc_.set.bad_lines().size()) > bad_before || doc_.set.bad_count() > bad_count_before)
            emit badLinesChanged(bad_before);
    }
    if (f.restarted || fileProblem() != old_problem || contentNote() != old_note ||
        doc_.set.bad_count() + doc_.set.unkept_count() != count_before)
        emit statusChanged();
}

void Session::slowPoll() {
    if (pid_ > 0) {
        const WrittenFile w = find_written_file(static_cast<pid_t>(pid_));
        QString note;
        if (!w.error.empty() && !w.process_alive)
            note = tr("Process %1 has ended.").arg(pid_) + (file_.isEmpty() ? QString() : tr(" Showing its last file."));
        else if (!w.error.empty())
            note = QString::fromStdString(w.error);
        else if (w.path.empty())
            note = file_.isEmpty() ? tr("Waiting for process %1 to open a measurement file.").arg(pid_)
                                   : tr("Process %1 has no measurement file open; showing the last one.").arg(pid_);
        else {
            note = tr("Following the file process %1 writes.").arg(pid_);
            const QString path = QFile::decodeName(w.path.c_str());
            if (path != file_) openFile(path);
        }
        if (note != pid_note_) {
            pid_note_ = note;
            emit statusChanged();
        }
    }
    reloadSetup(false);
}

void Session::reloadSetup(bool force) {
    Setup s = find_setup(QFile::encodeName(file_).toStdString(), QFile::encodeName(cfg_option_).toStdString());
    // Only a change of the setup recomputes the points.
    std::vector<uint8_t> key(s.path.begin(), s.path.end());
    key.insert(key.end(), s.why.begin(), s.why.end());
    if (s.ok) {
        const kdx::RecordBytes b = kdx::pack_record(s.rec);
        key.insert(key.end(), b.begin(), b.end());
        // A calibration file written, replaced or gone stale beside it.
        const std::string &u = s.term.statement();
        key.insert(key.end(), u.begin(), u.end());
    }
    if (!force && key == setup_key_) return;
    setup_key_ = std::move(key);
    doc_.set.set_setup(std::move(s));
    emit doc_.gradesChanged();
    emit setupChanged();
    emit statusChanged();
}

} // namespace kdx::view
