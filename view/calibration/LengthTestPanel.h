// The length test in the view's calibration mode: a calibrated bar
// measured at the positions kordavex-calibrate --verify-plan gives, while
// the file is followed.  The next position's ends as targets in the four
// views, each length with its error E, U95 and verdict as its pose
// completes, the largest |E| and the verdict of the whole test.  Every
// number and verdict is kdx::cal::length_test's (calibrate/core/verify.h),
// over the same lines and the same setup covariance as kordavex-calibrate
// --verify; this panel shows it.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Document.h"
#include "ProjectionView.h"
#include "calfile.h"
#include "report.h"
#include "verify.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace kdx::view {

class LengthTableModel;

class LengthTestPanel : public QWidget {
    Q_OBJECT
public:
    explicit LengthTestPanel(Document &doc, QWidget *parent = nullptr);
    ~LengthTestPanel() override;

    // The fields as typed (the bar in mm; its expanded uncertainty, k = 2,
    // empty when the bar is taken as exact; the MPE "A+L/K" or "A", empty
    // for none), then the test started with them.  False when a field is
    // refused: the message says which and why, and a test already running
    // goes on with the values it had.
    bool start(const QString &bar, const QString &bar_u95, const QString &mpe);
    bool startFromFields();
    bool active() const { return bar_ > 0; }

    // The test for the report, once a length was measured.
    std::optional<exports::ReportLengthTest> reportSection() const;
    const cal::LengthTest &result() const { return test_; }
    const std::vector<cal::PlannedPose> &plan() const { return plan_; }
    // Where the setup's covariance comes from, in a sentence.
    QString setupSource() const { return QString::fromStdString(cov_.source); }
    // How many times the lengths were computed: once per completed pose.
    int computations() const { return computations_; }

    LengthTableModel *model() const { return model_; }
    QTableView *table() const { return table_; }
    QLineEdit *barField() const { return bar_field_; }
    QLineEdit *barUncertaintyField() const { return bar_u_field_; }
    QLineEdit *mpeField() const { return mpe_field_; }
    QPushButton *startButton() const { return start_; }
    QString headText() const;
    QString messageText() const;
    QString nextText() const;
    QString summaryText() const;
    QString sourceText() const;

    // The targets the views show for the test now.
    const QList<ProjectionView::Target> &targets() const { return targets_; }

signals:
    void targetsChanged(const QList<ProjectionView::Target> &targets);

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    void fitLabels();
    // With the setup: the record in force, its covariance and the plan.
    void arm();
    // The setup as the session read it, to tell a new one.
    std::string setupKey() const;
    // The points changed: the lengths are computed again only when the
    // pairs did (or `force`).
    void refresh(bool force);
    void compute();
    void render();
    QString describeNext(QList<ProjectionView::Target> &targets) const;

    Document &doc_;
    // As accepted from the fields.
    double bar_ = 0, bar_u95_ = 0;
    bool have_mpe_ = false;
    cal::Mpe mpe_;
    // From the setup.
    std::string setup_key_;
    bool armed_ = false;
    ParameterRecord in_force_{};
    cal::SetupCovariance cov_;
    std::vector<cal::PlannedPose> plan_;
    QString problem_;   // why the test cannot go on
    QString refused_;   // why the fields were not taken
    // The lines the lengths were computed from.
    std::size_t lines_used_ = 0;
    cal::LengthTest test_;
    std::vector<int> planned_of_; // per length, its plan position
    std::vector<char> measured_;  // per plan position: a length taken there
    int computations_ = 0;
    QList<ProjectionView::Target> targets_;

    QLabel *head_ = nullptr;
    QLineEdit *bar_field_ = nullptr;
    QLineEdit *bar_u_field_ = nullptr;
    QLineEdit *mpe_field_ = nullptr;
    QPushButton *start_ = nullptr;
    QLabel *message_ = nullptr;
    QLabel *next_ = nullptr;
    LengthTableModel *model_ = nullptr;
    QTableView *table_ = nullptr;
    QLabel *summary_ = nullptr;
    QLabel *source_ = nullptr;
};

} // namespace kdx::view
