#include "CalibrationPanel.h"

#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "kdxseam/record.h"

namespace kdx::view {
namespace {

QString mm3(double v) { return QString::number(v, 'f', 3); }
QString signed3(double v) { return (v >= 0 ? QStringLiteral("+") : QString()) + QString::number(v, 'f', 3); }
QString at(const Eigen::Vector3d &p) {
    return QStringLiteral("(%1, %2, %3)").arg(p.x(), 0, 'f', 1).arg(p.y(), 0, 'f', 1).arg(p.z(), 0, 'f', 1);
}

enum Column { PoseCol, PlanCol, LengthCol, DeviationCol, CheckCol, StateCol, Columns };

const QColor kFlagged(255, 205, 205);
const QColor kReplaced(225, 225, 225);

} // namespace

CalibrationPanel::CalibrationPanel(Document &doc, ViewPrompts &prompts, QWidget *parent)
    : QWidget(parent), doc_(doc), prompts_(prompts) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(4, 4, 4, 4);
    head_ = new QLabel;
    head_->setWordWrap(true);
    head_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    next_ = new QLabel;
    next_->setWordWrap(true);
    next_->setFrameShape(QFrame::StyledPanel);
    QFont big = next_->font();
    big.setBold(true);
    next_->setFont(big);
    accuracy_ = new QLabel;
    accuracy_->setWordWrap(true);
    accuracy_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    table_ = new QTableWidget(0, Columns);
    // Narrow headers: the panel shares the window's side with the table of points.
    table_->setHorizontalHeaderLabels({tr("Pose (lines)"), tr("Plan"), tr("Length"), tr("− L"), tr("Check ±3σ"),
                                       tr("State")});
    table_->horizontalHeaderItem(LengthCol)->setToolTip(tr("The bar's length as measured, mm"));
    table_->horizontalHeaderItem(DeviationCol)->setToolTip(tr("Measured length minus the bar's length L, mm"));
    table_->horizontalHeaderItem(CheckCol)->setToolTip(
        tr("The bar-length error under the setup refined from the poses before this one, and 3σ of its own count "
           "rounding and of those parameters, mm"));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(StateCol, QHeaderView::Stretch);
    note_ = new QLabel;
    note_->setWordWrap(true);
    note_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    apply_ = new QPushButton(tr("&Apply: write the refined setup"));
    apply_->setEnabled(false);
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    col->addWidget(head_);
    col->addWidget(next_);
    col->addWidget(accuracy_);
    col->addWidget(table_, 1);
    col->addWidget(note_);
    col->addWidget(apply_);

    connect(&doc_, &Document::appended, this, [this] { refresh(); });
    connect(&doc_, &Document::reset, this, [this] {
        if (!live_) arm();
        refresh();
    });
    render();
}

CalibrationPanel::~CalibrationPanel() = default;

void CalibrationPanel::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    fitLabels();
}

void CalibrationPanel::fitLabels() {
    const int w = std::max(200, contentsRect().width() - 8);
    for (QLabel *l : {head_, next_, accuracy_, note_})
        l->setMinimumHeight(l->text().isEmpty() ? 0 : l->heightForWidth(w));
}

bool CalibrationPanel::start(const QString &plan_path, double bar, QString &error) {
    const cal::PlanFile pf = cal::load_plan(QFile::encodeName(plan_path).toStdString());
    if (!pf.error.empty()) {
        error = tr("The plan was not read: %1").arg(QString::fromStdString(pf.error));
        return false;
    }
    plan_path_ = plan_path;
    bar_option_ = bar;
    live_.reset();
    applied_ = false;
    written_.clear();
    problem_.clear();
    arm();
    // Refused at once when the setup is known already and the plan does
    // not fit it; otherwise it is checked when the setup arrives.
    if (!live_ && !problem_.isEmpty() && doc_.set.setup().ok) {
        error = problem_;
        plan_path_.clear();
        render();
        return false;
    }
    refresh();
    return true;
}

void CalibrationPanel::arm() {
    if (plan_path_.isEmpty() || live_) return;
    const Setup &s = doc_.set.setup();
    if (!s.ok) {
        problem_ = tr("Waiting for the setup (kordavex.cfg) the points are measured with: %1.")
                       .arg(QString::fromStdString(s.why.empty() ? "none yet" : s.why));
        return;
    }
    ParameterRecord in_force;
    std::string error;
    if (!cal::read_record(s.path, in_force, error)) {
        problem_ = QString::fromStdString(error);
        return;
    }
    double bar = in_force.bar_length;
    if (bar_option_ > 0 && std::fabs(bar_option_ - bar) > 1e-9 * bar) {
        // The command's rule: another bar than the setup's is most often a
        // typing error, and it would scale every length by the ratio.
        const QString q = tr("The setup in %1 was made with a bar of %2 mm, not %3 mm; a wrong bar length would scale "
                             "every length by %4.\n\nCalibrate with a bar of %3 mm?")
                              .arg(QString::fromStdString(s.path))
                              .arg(bar)
                              .arg(bar_option_)
                              .arg(bar_option_ / bar, 0, 'f', 6);
        if (!prompts_.confirm(this, tr("Another bar"), q)) {
            problem_ = tr("Not started: the bar of %1 mm is not the setup's %2 mm.").arg(bar_option_).arg(bar);
            return;
        }
        bar = bar_option_;
    }
    const cal::PlanFile pf = cal::load_plan(QFile::encodeName(plan_path_).toStdString(), bar);
    if (!pf.error.empty()) {
        problem_ = tr("The plan does not fit this setup: %1").arg(QString::fromStdString(pf.error));
        return;
    }
    cfg_path_ = s.path;
    live_ = std::make_unique<cal::LiveCalibration>(pf.poses, in_force, bar);
    problem_.clear();
}

void CalibrationPanel::refresh() {
    if (live_) {
        std::vector<cal::MeasuredLine> lines;
        lines.reserve(doc_.set.entries().size());
        for (const Entry &e : doc_.set.entries()) {
            cal::MeasuredLine l;
            l.line = static_cast<int>(e.number);
            l.illegal = e.illegal;
            l.p = {{e.p.x(), e.p.y(), e.p.z()}};
            lines.push_back(l);
        }
        live_->update(lines);
    }
    render();
}

QString CalibrationPanel::nextText() const { return next_->text(); }
QString CalibrationPanel::accuracyText() const { return accuracy_->text(); }
QString CalibrationPanel::noteText() const { return note_->text(); }

void CalibrationPanel::render() {
    QList<ProjectionView::Target> targets;
    if (!live_) {
        head_->setText(plan_path_.isEmpty() ? tr("No calibration: Calibration ▸ Start with plan…")
                                            : tr("Plan: %1").arg(plan_path_));
        next_->setText(problem_);
        next_->setStyleSheet(QStringLiteral("color: #a03000"));
        accuracy_->clear();
        note_->clear();
        table_->setRowCount(0);
        apply_->setEnabled(false);
        fitLabels();
        emit targetsChanged(targets);
        return;
    }
    const cal::LiveState &s = live_->state();
    const int planned = static_cast<int>(live_->plan().size());
    head_->setText(tr("Plan: %1, %2 poses · bar %3 mm · setup %4 · lengths in mm")
                       .arg(QFileInfo(plan_path_).fileName())
                       .arg(planned)
                       .arg(live_->bar(), 0, 'f', 2)
                       .arg(QString::fromStdString(cfg_path_)));

    // Next pose, or what is wrong.
    QString next;
    QString style;
    if (!s.error.empty()) {
        next = tr("The points cannot be used: %1").arg(QString::fromStdString(s.error));
        style = QStringLiteral("color: #a03000");
    } else if (applied_) {
        next = tr("Applied.");
    } else if (s.next >= 0) {
        const cal::PlannedPose &p = live_->plan()[static_cast<std::size_t>(s.next)];
        const QString which = s.next_is_redo ? tr("Redo pose %1 of %2").arg(s.next + 1).arg(planned)
                                             : tr("Next: pose %1 of %2").arg(s.next + 1).arg(planned);
        if (s.half)
            next = tr("%1 — end 2 at %2 mm").arg(which, at(p.b));
        else
            next = tr("%1 — end 1 at %2, then end 2 at %3 mm").arg(which, at(p.a), at(p.b));
        if (s.next_is_redo) {
            next += "\n" + tr("Its length was off beyond its limit: an end was not in its seat. Measure both ends "
                              "again; the new pair replaces the flagged one.");
            style = QStringLiteral("color: #c00000");
        }
        const QString tag = tr("pose %1").arg(s.next + 1);
        if (!s.half) targets.append({{p.a.x(), p.a.y(), p.a.z()}, tag + tr(" · end 1"), s.next_is_redo});
        targets.append({{p.b.x(), p.b.y(), p.b.z()}, (s.half ? tag + " · " : QString()) + tr("end 2"), s.next_is_redo});
    } else {
        next = tr("All %1 poses of the plan taken.").arg(planned);
    }
    next_->setText(next);
    next_->setStyleSheet(style);

    // The running prediction, as the command's report gives it.
    QString acc;
    if (s.fitted && s.assessment.prediction.ok) {
        const cal::Prediction &pr = s.assessment.prediction;
        acc = tr("Predicted point error after refinement (95 %, over the volume the poses span): worst %1 mm, "
                 "95 % of the volume within %2 mm; count rounding alone %3 mm (%4 ×).")
                  .arg(mm3(pr.worst), mm3(pr.p95), mm3(pr.floor))
                  .arg(s.assessment.ratio, 0, 'f', 2);
        acc += "\n" + (s.assessment.enough
                           ? tr("Enough: within %1 × the rounding floor (%2 of %3 planned poses taken).")
                                 .arg(cal::kEnoughRatio, 0, 'f', 0)
                                 .arg(s.taken)
                                 .arg(planned)
                           : tr("Not enough yet: at most %1 × the rounding floor wanted (%2 of %3 planned poses taken).")
                                 .arg(cal::kEnoughRatio, 0, 'f', 0)
                                 .arg(s.taken)
                                 .arg(planned));
        accuracy_->setStyleSheet(s.assessment.enough ? QStringLiteral("color: #106020") : QStringLiteral("color: #a05000"));
    } else {
        acc = tr("Predicted accuracy: from %1 poses on (%2 taken).").arg(cal::kParams).arg(s.fit_poses.size());
        accuracy_->setStyleSheet({});
    }
    accuracy_->setText(acc);

    // Every pair of lines, newest at the bottom.
    table_->setRowCount(static_cast<int>(s.poses.size()));
    for (int r = 0; r < static_cast<int>(s.poses.size()); ++r) {
        const cal::LivePose &lp = s.poses[static_cast<std::size_t>(r)];
        QString cells[Columns];
        cells[PoseCol] = tr("%1 (%2–%3)").arg(r + 1).arg(lp.first_line).arg(lp.first_line + 1);
        cells[PlanCol] = lp.illegal ? QString() : lp.planned >= 0 ? QString::number(lp.planned + 1) : tr("off plan");
        if (!lp.illegal) {
            cells[LengthCol] = mm3(lp.length);
            cells[DeviationCol] = signed3(lp.deviation);
            cells[CheckCol] = lp.judged ? tr("%1 ±%2%3").arg(signed3(lp.residual), mm3(lp.limit),
                                                             lp.by_fit ? QString() : tr(" (setup)"))
                                        : tr("not judged yet");
        }
        QColor back;
        if (lp.illegal) cells[StateCol] = tr("'illegal' at an end: measure again");
        else if (lp.replaced_by >= 0) {
            cells[StateCol] = tr("redone: %1").arg(lp.replaced_by + 1);
            back = kReplaced;
        } else if (lp.flagged) {
            cells[StateCol] = tr("FLAGGED: redo");
            back = kFlagged;
        } else if (lp.in_fit) cells[StateCol] = lp.confirmed ? tr("ok: redo measured the same") : tr("ok");
        else cells[StateCol] = tr("counted once (same counts)");
        for (int c = 0; c < Columns; ++c) {
            QTableWidgetItem *it = table_->item(r, c);
            if (!it) {
                it = new QTableWidgetItem;
                table_->setItem(r, c, it);
            }
            it->setText(cells[c]);
            it->setTextAlignment(c >= LengthCol && c <= CheckCol ? (Qt::AlignRight | Qt::AlignVCenter)
                                                                 : (Qt::AlignLeft | Qt::AlignVCenter));
            it->setBackground(back.isValid() ? QBrush(back) : QBrush());
            QFont f = it->font();
            f.setBold(lp.flagged && lp.replaced_by < 0);
            it->setFont(f);
        }
    }
    if (!s.poses.empty()) table_->scrollToItem(table_->item(table_->rowCount() - 1, 0));

    QString note;
    if (s.flagged > 0)
        note = (s.flagged == 1 ? tr("1 flagged pose is left out of the fit until redone.")
                               : tr("%1 flagged poses are left out of the fit until redone.").arg(s.flagged)) +
               "\n";
    note += tr("The check: each pose's bar-length error under the setup refined from the poses before it (before %1 "
               "poses: under the setup in force, “(setup)”, and again once the others make a fit), against 3σ of its "
               "own count rounding and of those parameters.")
                .arg(cal::kParams);
    if (applied_)
        note = written_ + "\n" +
               tr("Next, in the operator program: press “Reinitialise Parameter” (with the probe where it stood when "
                  "the setup was saved, the cords in the zero position).");
    else if (s.fitted)
        note += "\n" + tr("After Apply: press “Reinitialise Parameter” in the operator program.");
    note_->setText(note);
    apply_->setEnabled(s.error.empty() && s.fitted && !applied_);
    fitLabels();
    emit targetsChanged(applied_ ? QList<ProjectionView::Target>() : targets);
}

bool CalibrationPanel::apply() {
    if (!live_ || applied_) return false;
    const QString cfg = QString::fromStdString(cfg_path_);
    // The refinement replaces the setup the points were measured with; if
    // the file holds another one now, writing would lose it.
    ParameterRecord now;
    std::string error;
    if (!cal::read_record(cfg_path_, now, error) || stored_record(now) != stored_record(live_->in_force())) {
        prompts_.error(this, tr("Not applied"),
                       tr("%1 is no longer the setup the poses were measured with%2; nothing written.")
                           .arg(cfg, error.empty() ? QString() : " (" + QString::fromStdString(error) + ")"));
        return false;
    }
    const cal::LiveState &s = live_->state();
    if (s.flagged > 0 &&
        !prompts_.confirm(this, tr("Flagged poses"),
                          tr("Flagged poses left out of the refinement, not redone: %1.\n\nWrite the refined setup "
                             "without them?")
                              .arg(s.flagged)))
        return false;
    cal::Refined r = live_->refined(false);
    if (!r.ok && r.not_enough) {
        const QString q = tr("The poses are predicted to give a worst error of %1 mm, more than %2 × the %3 mm of count "
                             "rounding: more poses of the plan would do better.\n\nWrite the refined setup anyway?")
                              .arg(mm3(s.assessment.prediction.worst))
                              .arg(cal::kEnoughRatio, 0, 'f', 0)
                              .arg(mm3(s.assessment.prediction.floor));
        if (!prompts_.confirm(this, tr("Not enough poses"), q)) return false;
        r = live_->refined(true);
    }
    if (!r.ok) {
        prompts_.error(this, tr("Not applied"), QString::fromStdString(r.why).trimmed());
        return false;
    }
    if (!cal::write_record(cfg_path_, r.record, error)) {
        prompts_.error(this, tr("Not applied"), QString::fromStdString(error));
        return false;
    }
    applied_ = true;
    written_ = tr("Wrote %1; the previous file is kept as %1.bak.").arg(cfg);
    render();
    return true;
}

} // namespace kdx::view
