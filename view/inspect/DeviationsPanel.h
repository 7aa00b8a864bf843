// The deviations panel: the model, the alignment, the tolerance that also
// sets the colours, a histogram with its legend, the worst points and each
// face's count, mean, min, max and verdict.  It lists what the Inspection
// holds; clicking a worst point selects it.
#pragma once

#include <QWidget>

#include "summary.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace kdx::view {

class Document;
class Inspection;

// The histogram, its bars coloured as the points are, under a legend.
class DeviationHistogram : public QWidget {
    Q_OBJECT
public:
    explicit DeviationHistogram(const Inspection &ins, QWidget *parent = nullptr);
    void setSummary(const DeviationSummary &s);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    const Inspection &ins_;
    DeviationSummary s_;
};

class DeviationsPanel : public QWidget {
    Q_OBJECT
public:
    DeviationsPanel(Inspection &ins, Document &doc, QWidget *parent = nullptr);

    QDoubleSpinBox *tolerance() const { return tolerance_; }
    QComboBox *alignStart() const { return start_; }
    QPushButton *alignButton() const { return align_; }
    QTableWidget *worstTable() const { return worst_; }
    QTableWidget *faceTable() const { return faces_; }
    DeviationHistogram *histogram() const { return histogram_; }
    const DeviationSummary &summary() const { return summary_; }
    QString summaryText() const;

signals:
    // The window knows the part frame: it starts the alignment.
    void alignRequested(int start);

private:
    void showModel();
    void showDeviations();
    void showBusy();

    Inspection &ins_;
    Document &doc_;
    DeviationSummary summary_;
    QLabel *model_ = nullptr, *alignment_ = nullptr, *summary_label_ = nullptr, *busy_ = nullptr;
    QDoubleSpinBox *tolerance_ = nullptr, *tip_ = nullptr;
    QComboBox *start_ = nullptr;
    QPushButton *align_ = nullptr;
    DeviationHistogram *histogram_ = nullptr;
    QTableWidget *worst_ = nullptr, *faces_ = nullptr;
};

// "pass", "fail", "cannot decide", or "—" without a tolerance.
QString verdictWord(const std::optional<kdx::features::Verdict> &v);

} // namespace kdx::view
