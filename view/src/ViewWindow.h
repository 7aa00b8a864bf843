// The main window of kordavex-view: four views, the table, the selection's
// distance or angle, thresholds, unreadable lines, and the exports.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>

#include "Document.h"
#include "ProjectionView.h"
#include "ViewPrompts.h"
#include "follower.h"

class QLabel;
class QListWidget;
class QTableView;
class QDoubleSpinBox;

namespace kdx::view {

class PointTableModel;

class ViewWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Format { Csv, Ply, Dxf };
    // How often the file is looked at: a line shows within this plus a paint.
    static constexpr int kPollMs = 20;
    // How often the setup and a followed process are looked at.
    static constexpr int kSlowPollMs = 500;

    explicit ViewWindow(ViewPrompts &prompts, QWidget *parent = nullptr);
    ~ViewWindow() override;

    // Starts following `path` (and reads everything it holds now).
    void openFile(const QString &path);
    // --cfg: this setup file instead of looking for kordavex.cfg.
    void setSetupFile(const QString &cfg);
    // Follows the measurement file that process `pid` has open for writing.
    void followPid(long pid);
    // Writes all points, or the selected ones; false (and a message) on failure.
    bool exportTo(Format f, bool selection_only, const QString &path);

    // One look at the file and, with `slow`, at the setup and process now.
    void pollNow(bool slow = false);

    Document &document() { return doc_; }
    ProjectionView *view(ProjectionView::Kind k) const;
    QTableView *table() const { return table_; }
    QListWidget *badLines() const { return bad_list_; }
    QString fileStatus() const;
    QString setupStatus() const;
    QString selectionText() const;
    QDoubleSpinBox *goodThreshold() const { return good_; }
    QDoubleSpinBox *fairThreshold() const { return fair_; }

protected:
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    void buildMenus();
    void poll();
    void slowPoll();
    void reloadSetup(bool force);
    void showStatus();
    void exportAction(Format f, bool selection_only);
    void tableSelectionChanged();
    void documentSelectionChanged();

    ViewPrompts &prompts_;
    Document doc_;
    std::unique_ptr<FileFollower> follower_;
    QString file_;
    QString cfg_option_;
    long pid_ = 0;
    QString pid_note_;
    QTimer poll_timer_, slow_timer_;
    std::vector<uint8_t> setup_key_;

    ProjectionView *views_[4] = {};
    QTableView *table_ = nullptr;
    PointTableModel *model_ = nullptr;
    QLabel *file_label_ = nullptr;
    QLabel *setup_label_ = nullptr;
    QLabel *selection_label_ = nullptr;
    QListWidget *bad_list_ = nullptr;
    QDoubleSpinBox *good_ = nullptr;
    QDoubleSpinBox *fair_ = nullptr;
    bool syncing_ = false;
};

} // namespace kdx::view
