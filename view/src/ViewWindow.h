// The main window of kordavex-view: four views, the table, the selection's
// distance or angle, thresholds, unreadable lines, and the exports.  It
// builds and wires the widgets; the Session reads the files.
#pragma once

#include <QMainWindow>

#include "CalibrationPanel.h"
#include "Document.h"
#include "ProjectionView.h"
#include "Session.h"
#include "ViewPrompts.h"

class QLabel;
class QListWidget;
class QTableView;
class QDoubleSpinBox;
class QTabWidget;

namespace kdx::view {

class PointTableModel;

class ViewWindow : public QMainWindow {
    Q_OBJECT
public:
    enum class Format { Csv, Ply, Dxf };

    explicit ViewWindow(ViewPrompts &prompts, QWidget *parent = nullptr);
    ~ViewWindow() override;

    // The session's, for the command line and the tests.
    void openFile(const QString &path) { session_.openFile(path); }
    void setSetupFile(const QString &cfg) { session_.setSetupFile(cfg); }
    void followPid(long pid) { session_.followPid(pid); }
    void pollNow(bool slow = false) { session_.pollNow(slow); }
    // Writes all points, or the selected ones; false (and a message) on failure.
    bool exportTo(Format f, bool selection_only, const QString &path);
    // Calibration ▸ Start with plan… and --calibrate-plan: false, with
    // the reason, when the plan is refused.
    bool startCalibration(const QString &plan, double bar, QString &error);
    CalibrationPanel *calibration() const { return calibration_; }

    Document &document() { return doc_; }
    Session &session() { return session_; }
    ProjectionView *view(ProjectionView::Kind k) const;
    QTableView *table() const { return table_; }
    QListWidget *badLines() const { return bad_list_; }
    QString fileStatus() const;
    QString setupStatus() const;
    QString selectionText() const;
    QDoubleSpinBox *goodThreshold() const { return good_; }
    QDoubleSpinBox *fairThreshold() const { return fair_; }
    QTabWidget *tabs() const { return tabs_; }

protected:
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    void buildMenus();
    void showStatus();
    void listBadLines(int first);
    void fitNumberColumn();
    void exportAction(Format f, bool selection_only);
    void tableSelectionChanged();
    void documentSelectionChanged();

    ViewPrompts &prompts_;
    Document doc_;
    Session session_{doc_};

    ProjectionView *views_[4] = {};
    QTableView *table_ = nullptr;
    PointTableModel *model_ = nullptr;
    QLabel *file_label_ = nullptr;
    QLabel *setup_label_ = nullptr;
    QLabel *selection_label_ = nullptr;
    QListWidget *bad_list_ = nullptr;
    QTabWidget *tabs_ = nullptr;
    QDoubleSpinBox *good_ = nullptr;
    QDoubleSpinBox *fair_ = nullptr;
    bool syncing_ = false;
    CalibrationPanel *calibration_ = nullptr;
};

} // namespace kdx::view
