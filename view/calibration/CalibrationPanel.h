// The calibration mode of the view: a pose plan toured while the file is
// followed.  The next pose's ends as targets in the four views, every pose
// taken with its length and check (a misplaced end flagged with the pair
// that has it), the running predicted accuracy, and "Apply", which writes
// the refined setup by the rule and the writer of kordavex-calibrate
// --write.  The logic is kdx::cal::LiveCalibration's (calibrate/core/live.h);
// this panel shows it.  Beside it, the length test (LengthTestPanel).
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Document.h"
#include "ProjectionView.h"
#include "ViewPrompts.h"
#include "live.h"

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTableView;

namespace kdx::view {

class LengthTestPanel;
class PoseTableModel;

class CalibrationPanel : public QWidget {
    Q_OBJECT
public:
    // `measurement_file` names the file followed now: Apply keeps its name
    // and checksum in the calibration file beside the record.
    CalibrationPanel(Document &doc, ViewPrompts &prompts, std::function<QString()> measurement_file,
                     QWidget *parent = nullptr);
    ~CalibrationPanel() override;

    // Reads the plan (refused with a message naming the file and line);
    // `bar` 0 takes the setup's bar length.  The plan is checked against
    // the bar, and the calibration begins, as soon as the setup is known.
    bool start(const QString &plan_path, double bar, QString &error);
    bool active() const { return !plan_path_.isEmpty(); }
    // Null until the setup is known and the plan fits its bar.
    const cal::LiveCalibration *live() const { return live_.get(); }
    // Why the calibration cannot go on (setup, plan or points); empty when it can.
    const QString &problem() const { return problem_; }

    // "Apply": true when written.  Writes the record and the calibration
    // file beside it (kordavex.cfg.cal.json) as kordavex-calibrate --write
    // does.  Asks before writing poses predicted not to be enough, or with
    // flagged poses left out; refuses, with nothing written, when the setup
    // file changed since the calibration began or the measurement file
    // cannot be read.
    bool apply();
    bool applied() const { return applied_; }

    // The bar's certified expanded uncertainty (k = 2), mm, as
    // kordavex-calibrate --bar-u takes it: in the refined parameters'
    // covariance and the predicted accuracy.  0: the bar is taken as exact.
    void setBarUncertainty(double u95);
    double barUncertainty() const;

    // The length test, shown instead of the calibration while chosen.
    LengthTestPanel *lengthTest() const { return length_test_; }
    void showLengthTest(bool on);
    bool lengthTestShown() const;

    PoseTableModel *poseModel() const { return model_; }
    QTableView *poseTable() const { return table_; }
    QDoubleSpinBox *barUncertaintyField() const { return bar_u_; }
    QPushButton *applyButton() const { return apply_; }
    QString nextText() const;
    QString accuracyText() const;
    QString noteText() const;

signals:
    void targetsChanged(const QList<ProjectionView::Target> &targets);

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    // Wrapped labels in a tab get no height for their width from the
    // layout: each is given the height its text needs.
    void fitLabels();
    // The calibration's targets, for the views while it is shown.
    void showTargets(const QList<ProjectionView::Target> &targets);
    void arm();      // begins once the setup is there
    void refresh();  // the points changed
    // The labels, the targets and the table from the live state; a part each.
    void render();
    void renderIdle();
    QString headText() const;
    QString describeNext(const cal::LiveState &s, QList<ProjectionView::Target> &targets, QString &style) const;
    QString describeAccuracy(const cal::LiveState &s, QString &style) const;
    QString describeNote(const cal::LiveState &s) const;
    // After the record: the calibration file beside it, as the command writes it.
    void writeCalibrationFile(const ParameterRecord &record, const QString &mfile, const std::string &mtext);

    Document &doc_;
    ViewPrompts &prompts_;
    std::function<QString()> measurement_file_;
    QString plan_path_;
    double bar_option_ = 0;
    std::string cfg_path_;
    std::unique_ptr<cal::LiveCalibration> live_;
    QString problem_;
    bool applied_ = false;
    QString written_;
    QList<ProjectionView::Target> calibration_targets_;

    QRadioButton *calibration_mode_ = nullptr;
    QRadioButton *length_mode_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    LengthTestPanel *length_test_ = nullptr;
    QLabel *head_ = nullptr;
    QLabel *bar_ = nullptr;
    QDoubleSpinBox *bar_u_ = nullptr;
    QLabel *next_ = nullptr;
    QLabel *accuracy_ = nullptr;
    QLabel *note_ = nullptr;
    PoseTableModel *model_ = nullptr;
    QTableView *table_ = nullptr;
    QPushButton *apply_ = nullptr;
};

} // namespace kdx::view
