// The calibration mode of the view: a pose plan toured while the file is
// followed.  The next pose's ends as targets in the four views, every pose
// taken with its length and check (a misplaced end flagged with the pair
// that has it), the running predicted accuracy, and "Apply", which writes
// the refined setup by the rule and the writer of kordavex-calibrate
// --write.  The logic is kdx::cal::LiveCalibration's (calibrate/core/live.h);
// this panel shows it.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "Document.h"
#include "ProjectionView.h"
#include "ViewPrompts.h"
#include "live.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace kdx::view {

class CalibrationPanel : public QWidget {
    Q_OBJECT
public:
    CalibrationPanel(Document &doc, ViewPrompts &prompts, QWidget *parent = nullptr);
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

    // "Apply": true when written.  Asks before writing poses predicted not
    // to be enough, or with flagged poses left out; refuses, with nothing
    // written, when the setup file changed since the calibration began.
    bool apply();
    bool applied() const { return applied_; }

    QTableWidget *poseTable() const { return table_; }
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
    void arm();      // begins once the setup is there
    void refresh();  // the points changed
    void render();

    Document &doc_;
    ViewPrompts &prompts_;
    QString plan_path_;
    double bar_option_ = 0;
    std::string cfg_path_;
    std::unique_ptr<cal::LiveCalibration> live_;
    QString problem_;
    bool applied_ = false;
    QString written_;

    QLabel *head_ = nullptr;
    QLabel *next_ = nullptr;
    QLabel *accuracy_ = nullptr;
    QLabel *note_ = nullptr;
    QTableWidget *table_ = nullptr;
    QPushButton *apply_ = nullptr;
};

} // namespace kdx::view
