// The main window of kordavex-view: four views, the table, the selection's
// distance or angle, thresholds, unreadable lines, and the exports.  It
// builds and wires the widgets; the Session reads the files.
#pragma once

#include <QMainWindow>
#include <memory>

#include "CalibrationPanel.h"
#include "Document.h"
#include "Measurement.h"
#include "ProjectionView.h"
#include "Session.h"
#include "ViewPrompts.h"
#include "namedfeature.h"
#include "report.h"

class QLabel;
class QListWidget;
class QTableView;
class QDoubleSpinBox;
class QTabWidget;
class QDockWidget;
class QProgressBar;
class QPushButton;
class QAction;

namespace kdx::view {

class PointTableModel;
class FramedPointModel;
class FeaturesPanel;
class FramePanel;
class Inspection;
class DeviationsPanel;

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
    // Writes all points, or the selected ones, in the frame in use; false
    // (and a message) on failure.
    bool exportTo(Format f, bool selection_only, const QString &path);
    // The fitted features in the frame in use, as CSV or DXF.
    bool exportFeaturesTo(Format f, const QString &path);
    // The report as PDF at `pdf_path` and HTML beside it (same name, .html).
    bool writeReportTo(const QString &pdf_path);
    // What the report holds, as it would be written now.
    kdx::exports::ReportInput reportInput() const;
    // The features as the exports and the report take them.
    std::vector<NamedFeature> namedFeatures() const;
    // True when a feature is still being fitted on a worker: it has no
    // result yet, and an export or report made now would leave it out
    // without a word.  Says so to the user.
    bool refuseWhileFitting(const QString &what);
    // The x, y, z columns as wide as their numbers and their headings.
    void fitCoordinateColumns();
    // The relations of the two features selected in the Features panel.
    std::vector<NamedRelation> namedRelations() const;
    // The frame in use, named as the status bar names it.
    kdx::features::Frame shownFrame() const;
    // Calibration ▸ Start with plan… and --calibrate-plan: false, with
    // the reason, when the plan is refused.
    bool startCalibration(const QString &plan, double bar, QString &error);
    CalibrationPanel *calibration() const { return calibration_; }
    // Calibration ▸ Length test: the calibration tab with the length test shown.
    void showLengthTest();
    // File ▸ Open model…: reads the model on a worker; a failure is shown
    // and changes nothing.
    void openModel(const QString &path);
    Inspection &inspection() { return *inspection_; }
    DeviationsPanel *deviationsPanel() const { return deviations_panel_; }
    QDockWidget *deviationsDock() const { return deviations_dock_; }
    QAction *openModelAction() const { return open_model_; }
    QProgressBar *loadProgress() const { return load_progress_; }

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
    // The features, their tolerances and verdicts, and the frame shown
    // (measurement().frame()): for the exports and the report.
    Measurement &measurement() { return *measurement_; }
    FeaturesPanel *featuresPanel() const { return features_panel_; }
    FramePanel *framePanel() const { return frame_panel_; }
    // The frame named in the status bar.
    QString frameStatus() const;

protected:
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    // The constructor's parts, in the order it calls them.
    QWidget *buildViews();
    void buildLabels();
    QWidget *buildThresholds();
    void buildTable();
    void buildTabs(QWidget *thresholds);
    void layOut(QWidget *views);
    void buildMenus();
    void buildOtherMenus();
    void wireSession();
    void wireFrameStatus();
    void buildInspection();
    // The alignments that ask for more than a start: 3-2-1 on the model's
    // faces (a dialog) and point pairs (a file).
    void alignOnFacesAction();
    void alignByPairsAction();
    void modelRead(bool ok, const QString &error);
    // The model named in the features file, read again when the
    // measurement is opened; its pose and tolerance only when unchanged.
    void recallModel();
    void rememberModel();
    struct Recalled;
    void applyRecalled(const Recalled &r);
    std::optional<kdx::exports::ReportInspection> reportInspection() const;
    void showStatus();
    void listBadLines(int first);
    void fitNumberColumn();
    void exportAction(Format f, bool selection_only);
    void exportFeaturesAction(Format f);
    void reportAction();
    void tableSelectionChanged();
    void documentSelectionChanged();

    ViewPrompts &prompts_;
    Document doc_;
    Session session_{doc_};
    Measurement *measurement_ = nullptr;
    FeaturesPanel *features_panel_ = nullptr;
    FramePanel *frame_panel_ = nullptr;
    FramedPointModel *framed_ = nullptr;
    QLabel *frame_status_ = nullptr;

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
    Inspection *inspection_ = nullptr;
    DeviationsPanel *deviations_panel_ = nullptr;
    QDockWidget *deviations_dock_ = nullptr;
    QAction *open_model_ = nullptr;
    QProgressBar *load_progress_ = nullptr;
    QPushButton *load_cancel_ = nullptr;
    QTimer *load_delay_ = nullptr;
    // Kept from the features file while its model is read again.
    std::unique_ptr<Recalled> recalled_;
};

} // namespace kdx::view
