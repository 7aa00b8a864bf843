/*
 * Guides a bar calibration while its points are being measured, and writes the refined setup at
 * the end. A plan becomes a live calibration once the document has a usable setup; from then on a
 * change in the document hands over the points again and redraws the texts, the pose table and the
 * targets. While live_ is null the panel is idle or waiting, and problem_ holds the reason if
 * there is one. Applying sets applied_, which ends the targets and bars a second write until
 * another plan is started. The length test shares the panel as a second page, and the views get
 * the targets of the page shown.
 */
#include "CalibrationPanel.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "LengthTestPanel.h"
#include "PoseTableModel.h"
#include "calfile.h"
#include "kdxseam/files.h"
#include "panelparts.h"
#include "kdxseam/record.h"

namespace kdx::view {
namespace {

QString mm3(double v) { return QString::number(v, 'f', 3); }
QString at(const Eigen::Vector3d &p) {
    return QStringLiteral("(%1, %2, %3)").arg(p.x(), 0, 'f', 1).arg(p.y(), 0, 'f', 1).arg(p.z(), 0, 'f', 1);
}

} // namespace

// measurement_file is kept as a function and called when the setup is applied, so the name is the
// one in use at that moment. An empty function or an empty name makes apply() refuse.
CalibrationPanel::CalibrationPanel(Document &doc, ViewPrompts &prompts, std::function<QString()> measurement_file,
                                   QWidget *parent)
    : QWidget(parent), doc_(doc), prompts_(prompts), measurement_file_(std::move(measurement_file)) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    // The two things a bar does here: refine the setup, or test it.
    auto *modes = new QHBoxLayout;
    calibration_mode_ = new QRadioButton(tr("Bar calibrati&on"));
    length_mode_ = new QRadioButton(tr("Len&gth test"));
    calibration_mode_->setChecked(true);
    modes->addWidget(calibration_mode_);
    modes->addWidget(length_mode_);
    modes->addStretch(1);
    stack_ = new QStackedWidget;
    auto *calibration_page = new QWidget;
    auto *col = new QVBoxLayout(calibration_page);
    col->setContentsMargins(0, 0, 0, 0);
    head_ = wrapped_label();
    // The bar's length comes from the setup (or --bar); its certified
    // uncertainty from its certificate, beside it.
    auto *bar_row = new QHBoxLayout;
    bar_ = new QLabel;
    bar_u_ = new QDoubleSpinBox;
    bar_u_->setRange(0.0, 10.0);
    bar_u_->setDecimals(3);
    bar_u_->setSingleStep(0.005);
    bar_u_->setSuffix(tr(" mm"));
    // The special text stands in for the minimum, 0, which the rest of the panel reads as a bar
    // without uncertainty.
    bar_u_->setSpecialValueText(tr("none: taken as exact"));
    bar_u_->setKeyboardTracking(false); // one refit when the number is typed, not one per digit
    bar_u_->setToolTip(tr("The bar length's expanded uncertainty (k = 2) from its calibration certificate"));
    bar_->setBuddy(bar_u_);
    bar_row->addWidget(bar_);
    bar_row->addWidget(bar_u_);
    bar_row->addStretch(1);
    // Before a plan is armed there is nothing to pass the value to; arm() reads it from the box
    // when it builds the calibration. The points have not changed, so render() is enough and
    // refresh() is not needed.
    connect(bar_u_, &QDoubleSpinBox::valueChanged, this, [this](double u) {
        if (live_) live_->set_bar_u95(u);
        render();
    });
    next_ = wrapped_label(false);
    next_->setFrameShape(QFrame::StyledPanel);
    QFont big = next_->font();
    big.setBold(true);
    next_->setFont(big);
    accuracy_ = wrapped_label();
    model_ = new PoseTableModel(this);
    table_ = results_table(model_, PoseTableModel::StateCol);
    note_ = wrapped_label();
    apply_ = new QPushButton(tr("&Apply: write the refined setup"));
    apply_->setEnabled(false);
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
    col->addWidget(head_);
    col->addLayout(bar_row);
    col->addWidget(next_);
    col->addWidget(accuracy_);
    col->addWidget(table_, 1);
    col->addWidget(note_);
    col->addWidget(apply_);
    // Made without a parent; the stack takes ownership when the page is added below.
    length_test_ = new LengthTestPanel(doc_);
    stack_->addWidget(calibration_page);
    stack_->addWidget(length_test_);
    outer->addLayout(modes);
    outer->addWidget(stack_, 1);
    // The two radio buttons share a parent and so exclude each other: this one signal covers both
    // directions. Widget 0 is the calibration page, because it is added to the stack first.
    connect(length_mode_, &QRadioButton::toggled, this, [this](bool on) {
        stack_->setCurrentWidget(on ? static_cast<QWidget *>(length_test_) : stack_->widget(0));
        // The views show the targets of the one shown.
        emit targetsChanged(on ? length_test_->targets() : calibration_targets_);
    });
    // Targets that change while the length test is hidden are dropped here; the handler above asks
    // for the current ones when the page is shown.
    connect(length_test_, &LengthTestPanel::targetsChanged, this, [this](const QList<ProjectionView::Target> &t) {
        if (lengthTestShown()) emit targetsChanged(t);
    });

    connect(&doc_, &Document::appended, this, [this] { refresh(); });
    // A plan waiting for its setup is tried again on a reset, not when points are appended. Arming
    // comes first, so that refresh() can feed the points to the new calibration at once.
    connect(&doc_, &Document::reset, this, [this] {
        if (!live_) arm();
        refresh();
    });
    // Fills in the idle texts, so the panel is complete before any plan is given.
    render();
}

CalibrationPanel::~CalibrationPanel() = default;

void CalibrationPanel::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    fitLabels();
}

// The height a wrapped text needs depends on the width, so this runs after a resize and after the
// texts change. The 8 is the outer layout's left and right margins: a panel 400 wide gives 392,
// and one 100 wide is held at 200. An empty label gets a minimum of 0 and so claims no room.
void CalibrationPanel::fitLabels() {
    const int w = std::max(200, contentsRect().width() - 8);
    for (QLabel *l : {head_, next_, accuracy_, note_})
        l->setMinimumHeight(l->text().isEmpty() ? 0 : l->heightForWidth(w));
}

// Checking one button releases the other, and the toggled handler then switches the page and the
// targets. A running length test keeps the focus where it is.
void CalibrationPanel::showLengthTest(bool on) {
    (on ? length_mode_ : calibration_mode_)->setChecked(true);
    // Chosen from the menu: the bar is what to type first.
    if (on && !length_test_->active()) length_test_->barField()->setFocus();
}

bool CalibrationPanel::lengthTestShown() const { return length_mode_->isChecked(); }

// The targets are remembered even while the length test is shown, so that switching back can send
// them without a new render.
void CalibrationPanel::showTargets(const QList<ProjectionView::Target> &targets) {
    calibration_targets_ = targets;
    if (!lengthTestShown()) emit targetsChanged(targets);
}

// Zero, a negative number or a NaN becomes 0, the bar taken as exact. The box also rounds to its
// three decimals and stops at 10, so 0.0204 is used as 0.020.
void CalibrationPanel::setBarUncertainty(double u95) { bar_u_->setValue(u95 > 0 ? u95 : 0.0); }

double CalibrationPanel::barUncertainty() const { return bar_u_->value(); }

// Returns true also when the plan has to wait for a setup. False comes with the reason in error,
// either for a plan that cannot be read or for one refused by arm() although the setup is known.
bool CalibrationPanel::start(const QString &plan_path, double bar, QString &error) {
    // This first reading has no bar length yet and only finds out whether the plan can be read;
    // arm() reads it again with the bar. A failure returns before any member is touched, so a
    // calibration already running goes on.
    const cal::PlanFile pf = cal::load_plan(QFile::encodeName(plan_path).toStdString());
    if (!pf.error.empty()) {
        error = tr("The plan was not read: %1").arg(QString::fromStdString(pf.error));
        return false;
    }
    plan_path_ = plan_path;
    bar_option_ = bar;
    // arm() does nothing while live_ is set, so the old calibration must go first, along with its
    // messages and its applied state.
    live_.reset();
    applied_ = false;
    written_.clear();
    problem_.clear();
    arm();
    // Refused at once when the setup is known already and the plan does
    // not fit it; otherwise it is checked when the setup arrives.
    if (!live_ && !problem_.isEmpty() && doc_.set.setup().ok) {
        error = problem_;
        // Without a path, arm() returns at once, so a later reset of the document does not try the
        // refused plan again. problem_ stays, and render() shows it.
        plan_path_.clear();
        render();
        return false;
    }
    showLengthTest(false);
    // Points already in the document count at once, without waiting for the next one.
    refresh();
    return true;
}

// Builds live_ from the plan, the setup and the bar. On any failure live_ stays null and problem_
// says why, which is how start() tells a refusal from success.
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
    // Zero or less means no bar was given, and the setup's is used. The tolerance is relative:
    // with a bar of 1000 mm, a difference up to 0.000001 mm counts as the same. Given 1010
    // instead, the question quotes a factor of 1.010000.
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
    // The path is fixed here with the record it was read from. apply() checks and writes this
    // file, even if the document has moved on to another setup since.
    cfg_path_ = s.path;
    live_ = std::make_unique<cal::LiveCalibration>(pf.poses, in_force, bar, barUncertainty());
    problem_.clear();
}

// Hands over the whole list of entries, not just the new ones, so appended points and a reset file
// take the same path. Without a calibration it still redraws, to show what is being waited for.
void CalibrationPanel::refresh() {
    if (live_) {
        std::vector<cal::MeasuredLine> lines;
        lines.reserve(doc_.set.entries().size());
        for (const Entry &e : doc_.set.entries()) {
            cal::MeasuredLine l;
            l.line = static_cast<int>(e.number);
            // Entries marked illegal are passed on with their mark rather than skipped here, so
            // the calibration sees the full sequence of lines.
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
    if (!live_) {
        renderIdle();
        return;
    }
    const cal::LiveState &s = live_->state();
    head_->setText(headText());
    bar_->setText(tr("Bar %1 mm; its certified uncertainty U (k = 2):").arg(live_->bar(), 0, 'f', 2));
    QList<ProjectionView::Target> targets;
    // One string serves both labels in turn: describeNext() fills it, it is put on the label, and
    // describeAccuracy() clears it before setting its own colour.
    QString style;
    next_->setText(describeNext(s, targets, style));
    next_->setStyleSheet(style);
    accuracy_->setText(describeAccuracy(s, style));
    accuracy_->setStyleSheet(style);
    model_->setPoses(s.poses);
    note_->setText(describeNote(s));
    // Needs a fit and points without an error. Too few poses or flagged ones do not disable the
    // button; apply() asks about those.
    apply_->setEnabled(s.error.empty() && s.fitted && !applied_);
    fitLabels();
    showTargets(applied_ ? QList<ProjectionView::Target>() : targets);
}

// The state without a calibration: no plan at all, or one that waits or failed. Poses and targets
// are emptied, so nothing of an earlier calibration stays on the screen.
void CalibrationPanel::renderIdle() {
    head_->setText(plan_path_.isEmpty() ? tr("No calibration: Calibration ▸ Start with plan…")
                                        : tr("Plan: %1").arg(plan_path_));
    bar_->setText(tr("The bar's certified uncertainty U (k = 2):"));
    next_->setText(problem_);
    next_->setStyleSheet(QStringLiteral("color: #a03000"));
    accuracy_->clear();
    note_->clear();
    model_->setPoses({});
    apply_->setEnabled(false);
    fitLabels();
    showTargets({});
}

// Reads live_, so it may be called only once the calibration is armed; render() sees to that.
QString CalibrationPanel::headText() const {
    return tr("Plan: %1, %2 poses · setup %3 · lengths in mm")
        .arg(QFileInfo(plan_path_).fileName())
        .arg(live_->plan().size())
        .arg(QString::fromStdString(cfg_path_));
}

// The next pose, with its ends as targets for the views, or what is wrong.
QString CalibrationPanel::describeNext(const cal::LiveState &s, QList<ProjectionView::Target> &targets,
                                       QString &style) const {
    const int planned = static_cast<int>(live_->plan().size());
    style.clear();
    // The order of these tests matters: an error hides all else, and a negative s.next must be
    // caught before it is used as an index.
    if (!s.error.empty()) {
        style = QStringLiteral("color: #a03000");
        return tr("The points cannot be used: %1").arg(QString::fromStdString(s.error));
    }
    if (applied_) return tr("Applied.");
    if (s.next < 0) return tr("All %1 poses of the plan taken.").arg(planned);
    const cal::PlannedPose &p = live_->plan()[static_cast<std::size_t>(s.next)];
    // s.next counts from 0 and the texts from 1: 4 in a plan of 20 reads "pose 5 of 20".
    const QString which = s.next_is_redo ? tr("Redo pose %1 of %2").arg(s.next + 1).arg(planned)
                                         : tr("Next: pose %1 of %2").arg(s.next + 1).arg(planned);
    QString next = s.half ? tr("%1 — end 2 at %2 mm").arg(which, at(p.b))
                          : tr("%1 — end 1 at %2, then end 2 at %3 mm").arg(which, at(p.a), at(p.b));
    if (s.next_is_redo) {
        next += "\n" + tr("Its length was off beyond its limit: an end was not in its seat. Measure both ends "
                          "again; the new pair replaces the flagged one.");
        style = QStringLiteral("color: #c00000");
    }
    const QString tag = tr("pose %1").arg(s.next + 1);
    // With s.half set, end 1 is measured and only end 2 is still wanted. The pose's number goes on
    // the first target listed: "pose 5 · end 1" and "end 2" for a whole pose, "pose 5 · end 2" for
    // a half one.
    if (!s.half) targets.append({{p.a.x(), p.a.y(), p.a.z()}, tag + tr(" · end 1"), s.next_is_redo});
    targets.append({{p.b.x(), p.b.y(), p.b.z()}, (s.half ? tag + " · " : QString()) + tr("end 2"), s.next_is_redo});
    return next;
}

// The running prediction, as the command's report gives it.
QString CalibrationPanel::describeAccuracy(const cal::LiveState &s, QString &style) const {
    // Clears the colour left by describeNext(), so that the text shown before a prediction exists
    // stays plain.
    style.clear();
    if (!(s.fitted && s.assessment.prediction.ok))
        return tr("Predicted accuracy: from %1 poses on (%2 taken).").arg(cal::kParams).arg(s.fit_poses.size());
    // The prediction includes the bar's uncertainty, while the design figures and a.ratio leave it
    // out. The factor in the first sentence is worst over floor: 0.060 mm over 0.030 mm reads 2.00
    // ×.
    const cal::Assessment &a = s.assessment;
    const cal::Prediction &pr = a.prediction;
    const int planned = static_cast<int>(live_->plan().size());
    QString acc = tr("Predicted point error after refinement (95 %, over the volume the poses span): worst %1 mm, "
                     "95 % of the volume within %2 mm; count rounding alone %3 mm (%4 ×).")
                      .arg(mm3(pr.worst), mm3(pr.p95), mm3(pr.floor))
                      .arg(pr.worst / pr.floor, 0, 'f', 2);
    // At 0 there is no second figure to compare with, so the text says what is left out instead.
    const double u = live_->bar_u95();
    if (u > 0)
        acc += "\n" + tr("The bar's own uncertainty, %1 mm (k = 2), is in it; without it: worst %2 mm (%3 ×).")
                          .arg(u)
                          .arg(mm3(a.design.worst))
                          .arg(a.ratio, 0, 'f', 2);
    else
        acc += "\n" + tr("The bar is taken as exact: its own uncertainty is not in it (give U from its certificate).");
    // Whether the poses are enough leaves the bar aside: no pose lowers it.
    acc += "\n" + (a.enough ? tr("Enough: within %1 × the rounding floor (%2 of %3 planned poses taken).")
                                  .arg(cal::kEnoughRatio, 0, 'f', 0)
                                  .arg(s.taken)
                                  .arg(planned)
                            : tr("Not enough yet: at most %1 × the rounding floor wanted (%2 of %3 planned poses taken).")
                                  .arg(cal::kEnoughRatio, 0, 'f', 0)
                                  .arg(s.taken)
                                  .arg(planned));
    style = a.enough ? QStringLiteral("color: #106020") : QStringLiteral("color: #a05000");
    return acc;
}

QString CalibrationPanel::describeNote(const cal::LiveState &s) const {
    // After applying, what was written replaces the notes on flagged poses and the check. written_
    // may hold a second line, about the calibration file.
    if (applied_)
        return written_ + "\n" +
               tr("Next, in the operator program: press “Reinitialise Parameter” (with the probe where it stood when "
                  "the setup was saved, the cords in the zero position).");
    QString note;
    if (s.flagged > 0) {
        // Named, as the table may have scrolled them out of sight.
        QStringList which;
        for (std::size_t i = 0; i < s.poses.size(); ++i)
            if (s.poses[i].flagged && s.poses[i].replaced_by < 0)
                which << tr("%1 (lines %2–%3)").arg(i + 1).arg(s.poses[i].first_line).arg(s.poses[i].first_line + 1);
        note = (s.flagged == 1 ? tr("1 flagged pose is left out of the fit until redone: %1.")
                               : tr("%1 flagged poses are left out of the fit until redone: %2.").arg(s.flagged))
                   .arg(which.join(QStringLiteral(", "))) +
               "\n";
    }
    note += tr("The check: each pose's bar-length error under the setup refined from the poses before it (before %1 "
               "poses: under the setup in force, “(setup)”, and again once the others make a fit), against 3σ of its "
               "own count rounding and of those parameters.")
                .arg(cal::kParams);
    if (s.fitted) note += "\n" + tr("After Apply: press “Reinitialise Parameter” in the operator program.");
    return note;
}

// Makes all its checks and asks all its questions before the first write, so a false return leaves
// applied_ unset and the user can try again. Does nothing without a calibration or after a
// successful apply.
bool CalibrationPanel::apply() {
    if (!live_ || applied_) return false;
    const QString cfg = QString::fromStdString(cfg_path_);
    // The refinement replaces the setup the points were measured with; if
    // the file holds another one now, writing would lose it.
    ParameterRecord now;
    std::string error;
    // The records are compared only when the file could be read. error is empty when the file was
    // read but differs, and the message then gives no reason in brackets.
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
    // The first call does not force a result. Only a refusal for too few poses can be overruled by
    // the user, with the second call; any other failure, from either call, ends at the check
    // below.
    cal::Refined r = live_->refined(false);
    if (!r.ok && r.not_enough) {
        // The figure quoted is the one without the bar's uncertainty, since more poses would not
        // lower that part.
        const QString q = tr("The poses are predicted to give a worst error of %1 mm, more than %2 × the %3 mm of count "
                             "rounding: more poses of the plan would do better.\n\nWrite the refined setup anyway?")
                              .arg(mm3(s.assessment.design.worst))
                              .arg(cal::kEnoughRatio, 0, 'f', 0)
                              .arg(mm3(s.assessment.prediction.floor));
        if (!prompts_.confirm(this, tr("Not enough poses"), q)) return false;
        r = live_->refined(true);
    }
    if (!r.ok) {
        prompts_.error(this, tr("Not applied"), QString::fromStdString(r.why).trimmed());
        return false;
    }
    // The measurement file as it is now, for the calibration file's name
    // and checksum; read before anything is written.
    const QString mfile = measurement_file_ ? measurement_file_() : QString();
    std::string mtext;
    // Without a file name the read is skipped; error is then still empty from the setup check, and
    // the message carries no reason.
    if (mfile.isEmpty() || !read_regular_file(QFile::encodeName(mfile).toStdString(), 64u << 20, mtext, error)) {
        prompts_.error(this, tr("Not applied"),
                       tr("The measurement file cannot be read%1; nothing written.")
                           .arg(error.empty() ? QString() : ": " + QString::fromStdString(error)));
        return false;
    }
    if (!cal::write_record(cfg_path_, r.record, error)) {
        prompts_.error(this, tr("Not applied"), QString::fromStdString(error));
        return false;
    }
    // Set as soon as the setup is written, whatever becomes of the calibration file: the file no
    // longer holds the record the poses were measured with.
    applied_ = true;
    written_ = tr("Wrote %1; the previous file is kept as %1.bak.").arg(cfg);
    // Comes before render(), because it may add a line to written_, which the note then shows.
    writeCalibrationFile(r.record, mfile, mtext);
    render();
    return true;
}

// Runs after the setup has been replaced, so a failure here is reported but undoes nothing. mtext
// is the measurement file's text as apply() read it, so points arriving since do not change what
// is recorded.
void CalibrationPanel::writeCalibrationFile(const ParameterRecord &record, const QString &mfile,
                                            const std::string &mtext) {
    const cal::LiveState &s = live_->state();
    const QString cfg = QString::fromStdString(cfg_path_);
    const cal::CalFile calfile = cal::calfile_of(s.fit, s.assessment, QFile::encodeName(mfile).toStdString(), mtext,
                                                 live_->bar(), live_->bar_u95(), record);
    const QString cal_path = QString::fromStdString(cal::calfile_path(cfg_path_));
    std::string error;
    if (cal::write_calfile(cfg_path_, calfile, error))
        written_ += "\n" + tr("Wrote %1: the refined parameters' covariance, for this %2 only.").arg(cal_path, cfg);
    else
        prompts_.error(this, tr("Applied without the calibration file"),
                       tr("Wrote %1 (the previous file is kept as %1.bak), but not its calibration file %2: %3")
                           .arg(cfg, cal_path, QString::fromStdString(error)));
}

} // namespace kdx::view
