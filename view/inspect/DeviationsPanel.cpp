/*
 * Shows the deviations of an inspected part: a form for the tolerance, tip radius and alignment, a
 * histogram with its legend, a summary line, and tables of the worst points and of the faces.
 * Edits to the two numbers go straight to the Inspection, whose signals make the panel read its
 * state again and refill the widgets; an alignment is only asked for, by signal. The panel keeps a
 * copy of the summary, whose worst list holds indexes into the Inspection's current deviations, so
 * the two must come from the same computation whenever a row is filled or clicked.
 */
#include "DeviationsPanel.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Document.h"
#include "Inspection.h"
#include "report.h"

namespace kdx::view {

using FeatureVerdict = kdx::features::Verdict;

// A missing verdict gives a dash, so a cell is never left blank. Outside the unnamed namespace,
// unlike the helpers below, so other sources can call it.
QString verdictWord(const std::optional<FeatureVerdict> &v) {
    return v ? QString::fromLatin1(kdx::features::verdict_name(*v)) : QStringLiteral("—");
}

namespace {

// Adds only the plus. The test is on the value before formatting, so a tiny positive one keeps its
// plus whatever digits are shown; zero gets none.
QString signedMm(double v) { return (v > 0 ? QStringLiteral("+") : QString()) + formatMm(v, 4); }

// Without a verdict the colour is invalid, which put() takes as "leave the background alone".
QColor verdictBackground(const std::optional<FeatureVerdict> &v) {
    if (!v) return {};
    return kdx::exports::verdict_background(*v);
}

// Starts with no rows: showDeviations sets their number before filling them. The table has no
// parent until a layout takes it in.
QTableWidget *makeTable(const QStringList &heads) {
    auto *t = new QTableWidget(0, int(heads.size()));
    t->setHorizontalHeaderLabels(heads);
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setWordWrap(false);
    // Six rows at least: a short dock scrolls rather than squeeze them.
    t->setMinimumHeight(t->horizontalHeader()->sizeHint().height() + 6 * t->verticalHeader()->defaultSectionSize() + 4);
    return t;
}

// The row must exist already. setItem takes ownership and deletes the cell's earlier item, so
// refilling leaks nothing and an old background goes with its item. Column 0 names the row and
// stays left-aligned; the others are right-aligned.
void put(QTableWidget *t, int row, int col, const QString &text, const QColor &bg = {}) {
    auto *item = new QTableWidgetItem(text);
    if (col > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (bg.isValid()) item->setBackground(bg);
    t->setItem(row, col, item);
}

} // namespace

// Keeps a reference, so the Inspection must outlive the widget. Tolerance and colours are read
// from it at each paint, not stored.
DeviationHistogram::DeviationHistogram(const Inspection &ins, QWidget *parent) : QWidget(parent), ins_(ins) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void DeviationHistogram::setSummary(const DeviationSummary &s) {
    s_ = s;
    update();
}

// Heights are counted in text lines, so the legend, plot and axis numbers keep their room when the
// font grows.
QSize DeviationHistogram::sizeHint() const { return {360, fontMetrics().lineSpacing() * 9}; }
QSize DeviationHistogram::minimumSizeHint() const { return {200, fontMetrics().lineSpacing() * 7}; }

void DeviationHistogram::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QFontMetrics fm = fontMetrics();
    const int line = fm.lineSpacing();
    const double t = ins_.tolerance();
    // The legend: what each colour means, with the limits the user set.
    const QString words[3] = {tr("below −%1").arg(formatMm(t, 3)), tr("within ±%1 mm").arg(formatMm(t, 3)),
                              tr("above +%1").arg(formatMm(t, 3))};
    const QColor colours[3] = {Inspection::belowColour(), Inspection::insideColour(), Inspection::aboveColour()};
    int x = 6;
    for (int i = 0; i < 3; ++i) {
        p.fillRect(QRect(x, 4 + (line - 10) / 2, 10, 10), colours[i]);
        p.setPen(palette().text().color());
        p.drawText(QPoint(x + 14, 4 + fm.ascent()), words[i]);
        x += 14 + fm.horizontalAdvance(words[i]) + 14;
    }
    // Leaves a text line above for the legend and one below for the axis. With a line of 16 px and
    // a height of 144, the plot starts at 26 and is 144 - 32 - 16 = 96 high, which leaves 22 px
    // under it.
    const QRect plot(6, line + 10, width() - 12, height() - 2 * line - 16);
    p.setPen(palette().mid().color());
    p.drawRect(plot);
    // Must come before the code below, which dereferences the largest bin and divides by the
    // number of bins.
    if (s_.bins.empty() || plot.width() < 10 || plot.height() < 10) {
        p.setPen(palette().text().color());
        p.drawText(plot, Qt::AlignCenter, tr("No deviations yet"));
        return;
    }
    const std::size_t most = *std::max_element(s_.bins.begin(), s_.bins.end());
    const double bw = double(plot.width()) / double(s_.bins.size());
    const double span = s_.hi - s_.lo;
    for (std::size_t i = 0; i < s_.bins.size(); ++i) {
        if (!s_.bins[i]) continue;
        // A bar has one colour, that of its middle, even where a limit cuts through the bin. With
        // lo = -0.1, hi = 0.1 and 20 bins, bin 15 is coloured as -0.1 + 0.2 * 15.5 / 20 = 0.055.
        const double centre = s_.lo + span * (double(i) + 0.5) / double(s_.bins.size());
        // Heights are relative to the fullest bin: in a plot 98 px high, 10 points beside a
        // fullest bin of 40 give 96 * 10 / 40 = 24 px. The 2 px taken off keep the tallest bar
        // inside the frame.
        const double h = double(plot.height() - 2) * double(s_.bins[i]) / double(std::max<std::size_t>(most, 1));
        // Bars stand 2 px apart, but are never thinner than 1 px, so many narrow bins still show.
        p.fillRect(QRectF(plot.left() + bw * double(i) + 1, plot.bottom() - h, std::max(1.0, bw - 2), h),
                   ins_.colourOf(centre));
    }
    // The limits and zero, and the axis's numbers under them.
    const auto xAt = [&](double v) { return plot.left() + (v - s_.lo) / span * plot.width(); };
    // xAt is linear and does not clamp: with lo = -0.1, a span of 0.2 and a plot 348 px wide, 0.05
    // falls 0.75 * 348 = 261 px from the left edge. The limits and the zero stay inside the plot
    // only while lo..hi covers them.
    p.setPen(QPen(palette().text().color(), 1, Qt::DashLine));
    for (const double v : {-t, t}) p.drawLine(QPointF(xAt(v), plot.top()), QPointF(xAt(v), plot.bottom()));
    p.setPen(palette().text().color());
    const int y = plot.bottom() + 2 + fm.ascent();
    p.drawText(QPoint(plot.left(), y), formatMm(s_.lo, 3));
    const QString zero = QStringLiteral("0");
    p.drawText(QPointF(xAt(0) - fm.horizontalAdvance(zero) / 2.0, y), zero);
    // The plus is written outright: hi is taken to be above zero.
    const QString hi = QStringLiteral("+") + formatMm(s_.hi, 3) + tr(" mm");
    p.drawText(QPoint(plot.right() - fm.horizontalAdvance(hi), y), hi);
}

// Widgets are made without a parent; the layouts hand them to the panel. Values are set before the
// signals are connected, so filling the form does not write back into the Inspection.
DeviationsPanel::DeviationsPanel(Inspection &ins, Document &doc, QWidget *parent)
    : QWidget(parent), ins_(ins), doc_(doc) {
    auto *col = new QVBoxLayout(this);
    model_ = new QLabel;
    model_->setWordWrap(true);
    model_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(model_);

    auto *form = new QFormLayout;
    tolerance_ = new QDoubleSpinBox;
    tip_ = new QDoubleSpinBox;
    for (QDoubleSpinBox *b : {tolerance_, tip_}) {
        b->setDecimals(3);
        b->setRange(0, 100);
        b->setSingleStep(0.01);
        b->setSuffix(tr(" mm"));
        b->setMinimumWidth(b->sizeHint().width());
    }
    // Replaces the range from the loop: a tolerance of zero cannot be entered, while a tip radius
    // of zero can.
    tolerance_->setRange(0.001, 100);
    tolerance_->setPrefix(QStringLiteral("± "));
    tolerance_->setValue(ins_.tolerance());
    tip_->setValue(ins_.tipRadius());
    form->addRow(tr("Tolerance (and colours)"), tolerance_);
    form->addRow(tr("Probe tip radius"), tip_);
    auto *align_row = new QHBoxLayout;
    start_ = new QComboBox;
    // Each entry carries its Start value as data, and that is what alignRequested sends, so
    // entries can be reordered freely.
    start_->addItem(tr("Best fit from the part frame"), int(Inspection::Start::PartFrame));
    start_->addItem(tr("Best fit from the measuring frame"), int(Inspection::Start::Identity));
    start_->addItem(tr("Automatic (principal axes)"), int(Inspection::Start::Auto));
    start_->addItem(tr("3-2-1 on the model's faces…"), int(Inspection::Start::Faces));
    start_->addItem(tr("Best fit from point pairs (file)…"), int(Inspection::Start::Pairs));
    align_ = new QPushButton(tr("Align"));
    align_row->addWidget(start_, 1);
    align_row->addWidget(align_);
    form->addRow(tr("Alignment"), align_row);
    col->addLayout(form);
    alignment_ = new QLabel;
    alignment_->setWordWrap(true);
    alignment_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(alignment_);
    busy_ = new QLabel;
    col->addWidget(busy_);

    histogram_ = new DeviationHistogram(ins_);
    col->addWidget(histogram_);
    summary_label_ = new QLabel;
    summary_label_->setWordWrap(true);
    col->addWidget(summary_label_);
    col->addWidget(new QLabel(tr("Worst points")));
    worst_ = makeTable({tr("Point"), tr("Deviation (mm)"), tr("U95 (mm)"), tr("Face"), tr("Verdict")});
    col->addWidget(worst_, 1);
    col->addWidget(new QLabel(tr("Faces")));
    faces_ = makeTable({tr("Face"), tr("Points"), tr("Mean (mm)"), tr("Min (mm)"), tr("Max (mm)"), tr("Verdict")});
    col->addWidget(faces_, 1);

    connect(tolerance_, &QDoubleSpinBox::valueChanged, &ins_, &Inspection::setTolerance);
    connect(tip_, &QDoubleSpinBox::valueChanged, &ins_, &Inspection::setTipRadius);
    connect(align_, &QPushButton::clicked, this, [this] { emit alignRequested(start_->currentData().toInt()); });
    // The row leads to the point in two steps: with worst = {17, 4}, a click on row 1 takes
    // points[4], and entryOf gives the document entry to select.
    connect(worst_, &QTableWidget::cellClicked, this, [this](int row, int) {
        if (row < 0 || std::size_t(row) >= summary_.worst.size()) return;
        const auto &d = ins_.deviations().points[summary_.worst[std::size_t(row)]];
        doc_.setSelection({ins_.entryOf(d)});
    });
    connect(&ins_, &Inspection::modelChanged, this, &DeviationsPanel::showModel);
    connect(&ins_, &Inspection::poseChanged, this, &DeviationsPanel::showModel);
    connect(&ins_, &Inspection::deviationsChanged, this, &DeviationsPanel::showDeviations);
    // A repaint is enough here, as paintEvent asks for the colours and tolerance anew.
    connect(&ins_, &Inspection::coloursChanged, histogram_, qOverload<>(&QWidget::update));
    connect(&ins_, &Inspection::busyChanged, this, &DeviationsPanel::showBusy);
    // The reason takes the place of the alignment text, in the warning colour, until showModel
    // next runs and resets both.
    connect(&ins_, &Inspection::alignFailed, this, [this](const QString &why) {
        alignment_->setText(why);
        alignment_->setStyleSheet(QStringLiteral("color: #a03000"));
    });
    // No signal has arrived yet, so the present state is read once by hand.
    showModel();
    showDeviations();
    showBusy();
}

void DeviationsPanel::showModel() {
    model_->setText(ins_.modelSummary());
    alignment_->setStyleSheet(QString());
    // The "not aligned" text needs a model; without one and without an alignment the label stays
    // empty.
    alignment_->setText(ins_.alignmentText().isEmpty() && ins_.hasModel()
                            ? tr("Not aligned: the points are taken in the model's frame as they are.")
                            : ins_.alignmentText());
    align_->setEnabled(ins_.hasModel());
}

// Several kinds of work can overlap, so those under way are listed together; with none the label
// is emptied.
void DeviationsPanel::showBusy() {
    QStringList what;
    if (ins_.loading()) what << tr("reading the model");
    if (ins_.aligning()) what << tr("aligning");
    if (ins_.computing()) what << tr("computing deviations");
    busy_->setText(what.isEmpty() ? QString() : tr("Working: %1…").arg(what.join(QStringLiteral(", "))));
}

QString DeviationsPanel::summaryText() const { return summary_label_->text(); }

void DeviationsPanel::showDeviations() {
    const insp::Deviations &d = ins_.deviations();
    summary_ = ins_.summary();
    histogram_->setSummary(summary_);
    // A result that is not ok but gives no reason goes to the other branch, where a count of zero
    // leaves the label empty.
    if (!d.ok && !d.error.empty()) {
        summary_label_->setText(tr("No deviations: %1").arg(QString::fromStdString(d.error)));
        summary_label_->setStyleSheet(QStringLiteral("color: #a03000"));
    } else {
        summary_label_->setStyleSheet(QString());
        summary_label_->setText(
            summary_.count == 0
                ? QString()
                : tr("%1 points: %2 pass, %3 fail, %4 cannot be decided. Mean %5, min %6, max %7 mm. Pass only when "
                     "the deviation's 95% interval lies within ±%8 mm.")
                      .arg(summary_.count)
                      .arg(summary_.pass)
                      .arg(summary_.fail)
                      .arg(summary_.undecided)
                      .arg(signedMm(summary_.mean), signedMm(summary_.min), signedMm(summary_.max),
                           formatMm(ins_.tolerance(), 3)));
    }
    const insp::Model *m = ins_.model();
    // Faces are indexed from 0. Without a model, or with an index beyond its faces, the position
    // counted from 1 stands in: index 2 gives "3".
    const auto faceName = [m](std::size_t f) {
        if (!m || f >= m->faces().size()) return QString::number(f + 1);
        return QStringLiteral("%1 (%2)").arg(m->faces()[f].id).arg(QString::fromLatin1(insp::face_type_name(m->faces()[f].type)));
    };
    worst_->setRowCount(int(summary_.worst.size()));
    // Row r must stay worst[r], since the click handler maps rows back by position; sorting the
    // table would break that.
    for (std::size_t r = 0; r < summary_.worst.size(); ++r) {
        const insp::Deviation &x = d.points[summary_.worst[r]];
        const int row = int(r);
        put(worst_, row, 0, QString::number(doc_.set.entries()[std::size_t(ins_.entryOf(x))].number));
        // The same colour rule as the histogram's bars, made paler because text lies on it.
        put(worst_, row, 1, signedMm(x.deviation), ins_.colourOf(x.deviation).lighter(170));
        // A negative U95 marks an uncertainty that is not known.
        put(worst_, row, 2, x.u95 >= 0 ? formatMm(x.u95, 4) : tr("unknown"));
        put(worst_, row, 3, faceName(x.face));
        put(worst_, row, 4, verdictWord(x.verdict), verdictBackground(x.verdict));
    }
    faces_->setRowCount(int(summary_.faces.size()));
    for (std::size_t r = 0; r < summary_.faces.size(); ++r) {
        const FaceSummary &f = summary_.faces[r];
        const int row = int(r);
        put(faces_, row, 0, faceName(f.face));
        put(faces_, row, 1, QString::number(f.count));
        put(faces_, row, 2, signedMm(f.mean));
        put(faces_, row, 3, signedMm(f.min));
        put(faces_, row, 4, signedMm(f.max));
        put(faces_, row, 5, verdictWord(f.verdict), verdictBackground(f.verdict));
    }
}

} // namespace kdx::view
