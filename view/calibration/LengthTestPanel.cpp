#include "LengthTestPanel.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "LengthTableModel.h"
#include "kdxseam/record.h"
#include "live.h"
#include "panelparts.h"

namespace kdx::view {
namespace {

QString mm4(double v) { return QString::number(v, 'f', 4); }
// The shortest form that reads back as typed: 696.73, not 696.7300.
QString shortest(double v) { return QString::number(v, 'g', 12); }
QString at(const Eigen::Vector3d &p) {
    return QStringLiteral("(%1, %2, %3)").arg(p.x(), 0, 'f', 1).arg(p.y(), 0, 'f', 1).arg(p.z(), 0, 'f', 1);
}

// What an operator with a comma locale types gets its own words.
QString comma_hint(const QString &text) {
    return text.contains(QLatin1Char(',')) ? LengthTestPanel::tr(" Decimals take a point, whatever the language of "
                                                                 "the desktop: 696.73, not 696,73.")
                                           : QString();
}

} // namespace

LengthTestPanel::LengthTestPanel(Document &doc, QWidget *parent) : QWidget(parent), doc_(doc) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    head_ = wrapped_label();

    // The bar, its certificate's uncertainty and the MPE, as typed: read
    // with '.' whatever the locale, as the command reads them.
    auto *fields = new QGridLayout;
    fields->setContentsMargins(0, 0, 0, 0);
    bar_field_ = new QLineEdit;
    bar_field_->setPlaceholderText(tr("such as 696.73"));
    bar_field_->setToolTip(tr("The bar's calibrated length, mm"));
    bar_u_field_ = new QLineEdit;
    bar_u_field_->setPlaceholderText(tr("none: taken as exact"));
    bar_u_field_->setToolTip(tr("The bar length's expanded uncertainty (k = 2) from its calibration certificate, mm"));
    mpe_field_ = new QLineEdit;
    mpe_field_->setPlaceholderText(tr("A+L/K, such as 0.1+L/5000; none: no verdict"));
    mpe_field_->setToolTip(tr("Maximum permissible error of a length of L mm: A + L/K mm, or a plain A"));
    start_ = new QPushButton(tr("Sta&rt the length test"));
    const struct {
        QString label;
        QLineEdit *field;
        int row, column;
    } placed[] = {{tr("&Bar, mm:"), bar_field_, 0, 0},
                  {tr("Its &U (k = 2), mm:"), bar_u_field_, 0, 2},
                  {tr("&MPE, mm:"), mpe_field_, 1, 0}};
    for (const auto &p : placed) {
        auto *l = new QLabel(p.label);
        l->setBuddy(p.field);
        fields->addWidget(l, p.row, p.column);
        fields->addWidget(p.field, p.row, p.column + 1);
        connect(p.field, &QLineEdit::returnPressed, this, [this] { startFromFields(); });
    }
    fields->addWidget(start_, 1, 2, 1, 2);
    fields->setColumnStretch(1, 1);
    fields->setColumnStretch(3, 1);
    connect(start_, &QPushButton::clicked, this, [this] { startFromFields(); });

    message_ = wrapped_label();
    message_->setStyleSheet(QStringLiteral("color: #a03000"));
    next_ = wrapped_label();
    next_->setTextInteractionFlags(Qt::NoTextInteraction);
    next_->setFrameShape(QFrame::StyledPanel);
    QFont big = next_->font();
    big.setBold(true);
    next_->setFont(big);
    model_ = new LengthTableModel(this);
    table_ = results_table(model_, LengthTableModel::VerdictCol);
    summary_ = wrapped_label();
    QFont bold = summary_->font();
    bold.setBold(true);
    summary_->setFont(bold);
    source_ = wrapped_label();

    col->addWidget(head_);
    col->addLayout(fields);
    col->addWidget(message_);
    col->addWidget(next_);
    col->addWidget(table_, 1);
    col->addWidget(summary_);
    col->addWidget(source_);

    connect(&doc_, &Document::appended, this, [this] { refresh(false); });
    connect(&doc_, &Document::reset, this, [this] {
        arm();
        refresh(true);
    });
    // A new setup, or a calibration file written or gone stale beside it.
    connect(&doc_, &Document::gradesChanged, this, [this] {
        if (setupKey() == setup_key_) return;
        arm();
        refresh(true);
    });
    render();
}

LengthTestPanel::~LengthTestPanel() = default;

void LengthTestPanel::resizeEvent(QResizeEvent *e) {
    QWidget::resizeEvent(e);
    fitLabels();
}

void LengthTestPanel::fitLabels() {
    const int w = std::max(200, contentsRect().width() - 8);
    for (QLabel *l : {head_, message_, next_, summary_, source_})
        l->setMinimumHeight(l->text().isEmpty() ? 0 : l->heightForWidth(w));
}

bool LengthTestPanel::start(const QString &bar, const QString &bar_u95, const QString &mpe) {
    bar_field_->setText(bar);
    bar_u_field_->setText(bar_u95);
    mpe_field_->setText(mpe);
    return startFromFields();
}

bool LengthTestPanel::startFromFields() {
    const QString bar_text = bar_field_->text().trimmed(), u_text = bar_u_field_->text().trimmed(),
                  mpe_text = mpe_field_->text().trimmed();
    const QString kept = active() ? tr(" The test goes on with the values it had.") : QString();
    auto refuse = [&](const QString &why) {
        refused_ = why + kept;
        render();
        return false;
    };
    double bar = 0, u = 0;
    if (bar_text.isEmpty()) return refuse(tr("Give the bar's calibrated length in mm, such as 696.73."));
    if (!cal::parse_length(bar_text.toStdString(), bar))
        return refuse(tr("The bar's length must be a number of millimetres above 0, such as 696.73; got “%1”.")
                          .arg(bar_text) +
                      comma_hint(bar_text));
    if (!u_text.isEmpty() && !cal::parse_length(u_text.toStdString(), u))
        return refuse(tr("The bar's uncertainty must be a number of millimetres above 0 (its certificate's expanded "
                         "uncertainty, k = 2), or empty when the bar is taken as exact; got “%1”.")
                          .arg(u_text) +
                      comma_hint(u_text));
    cal::Mpe mpe;
    std::string why;
    if (!mpe_text.isEmpty() && !cal::parse_mpe(mpe_text.toStdString(), mpe, why))
        return refuse(tr("The MPE was not taken: %1.").arg(QString::fromStdString(why)) + comma_hint(mpe_text));
    refused_.clear();
    bar_ = bar;
    bar_u95_ = u;
    have_mpe_ = !mpe_text.isEmpty();
    mpe_ = have_mpe_ ? mpe : cal::Mpe{};
    start_->setText(tr("Upda&te the length test"));
    arm();
    refresh(true);
    return true;
}

std::string LengthTestPanel::setupKey() const {
    const Setup &s = doc_.set.setup();
    std::string key = s.path + '\n' + s.why + '\n';
    if (s.ok) key += stored_record(s.rec) + s.term.statement();
    return key;
}

void LengthTestPanel::arm() {
    setup_key_ = setupKey();
    armed_ = false;
    plan_.clear();
    problem_.clear();
    if (!active()) return;
    const Setup &s = doc_.set.setup();
    if (!s.ok) {
        problem_ = tr("Waiting for the setup (kordavex.cfg) the points are measured with: %1.")
                       .arg(QString::fromStdString(s.why.empty() ? "none yet" : s.why));
        return;
    }
    std::string error;
    if (!cal::read_record(s.path, in_force_, error)) {
        problem_ = QString::fromStdString(error);
        return;
    }
    // The command's own: the calibration file while it applies, else the
    // setup's tolerances.
    cov_ = cal::setup_covariance(s.path, in_force_);
    plan_ = cal::verify_plan(cal::params_of(in_force_), bar_);
    if (plan_.empty()) {
        problem_ = tr("No line through this setup's working volume holds a bar of %1 mm: a shorter bar is needed.")
                       .arg(shortest(bar_));
        return;
    }
    armed_ = true;
}

void LengthTestPanel::refresh(bool force) {
    const std::size_t whole = doc_.set.entries().size() - doc_.set.entries().size() % 2;
    if (!armed_) {
        test_ = {};
        planned_of_.clear();
        measured_.clear();
        lines_used_ = 0;
    } else if (force || whole != lines_used_) {
        // A first end alone, or a poll with nothing new, computes nothing.
        compute();
    }
    render();
}

void LengthTestPanel::compute() {
    const auto &entries = doc_.set.entries();
    const std::size_t whole = entries.size() - entries.size() % 2;
    lines_used_ = whole;
    test_ = {};
    planned_of_.clear();
    measured_.assign(plan_.size(), 0);
    if (whole == 0) return;
    cal::Measurements m;
    for (std::size_t i = 0; i < whole; ++i) {
        const Entry &e = entries[i];
        // Two lines a pose, as the command pairs them: the file must hold
        // nothing else.
        if (e.number != static_cast<long>(i) + 1) {
            test_.error = "line " + std::to_string(i + 1) +
                          " is no point and no 'illegal': the length test pairs every two lines, so the file must "
                          "hold nothing else";
            return;
        }
        cal::MeasuredLine l;
        l.line = static_cast<int>(e.number);
        l.illegal = e.illegal;
        l.p = {{e.p.x(), e.p.y(), e.p.z()}};
        m.lines.push_back(l);
    }
    ++computations_;
    test_ = cal::length_test(m, in_force_, cov_.covariance, bar_, bar_u95_, have_mpe_ ? &mpe_ : nullptr);
    // Only dropped poses so far: nothing wrong with the file, a pose to measure again.
    if (test_.lengths.empty() && !test_.dropped.empty()) test_.error.clear();
    for (const cal::LengthResult &l : test_.lengths) {
        const std::size_t first = static_cast<std::size_t>(2 * l.pose - 2);
        const int q = cal::matching_pose(plan_, entries[first].p, entries[first + 1].p);
        planned_of_.push_back(q);
        if (q >= 0) measured_[static_cast<std::size_t>(q)] = 1;
    }
}

std::optional<exports::ReportLengthTest> LengthTestPanel::reportSection() const {
    if (!armed_ || test_.lengths.empty() || !test_.error.empty()) return std::nullopt;
    exports::ReportLengthTest r;
    r.bar = bar_;
    r.bar_u95 = bar_u95_;
    r.setup_source = cov_.source;
    r.planned = static_cast<int>(plan_.size());
    r.test = test_;
    return r;
}

QString LengthTestPanel::headText() const { return head_->text(); }
QString LengthTestPanel::messageText() const { return message_->text(); }
QString LengthTestPanel::nextText() const { return next_->text(); }
QString LengthTestPanel::summaryText() const { return summary_->text(); }
QString LengthTestPanel::sourceText() const { return source_->text(); }

QString LengthTestPanel::describeNext(QList<ProjectionView::Target> &targets) const {
    const int planned = static_cast<int>(plan_.size());
    int next = -1;
    for (int q = 0; q < planned; ++q)
        if (static_cast<std::size_t>(q) >= measured_.size() || !measured_[static_cast<std::size_t>(q)]) {
            next = q;
            break;
        }
    if (next < 0) return tr("All %1 positions measured.").arg(planned);
    const cal::PlannedPose &p = plan_[static_cast<std::size_t>(next)];
    const bool half = doc_.set.entries().size() % 2 == 1;
    const QString which = tr("Next: position %1 of %2").arg(next + 1).arg(planned);
    const QString tag = tr("position %1").arg(next + 1);
    if (!half) targets.append({{p.a.x(), p.a.y(), p.a.z()}, tag + tr(" · end 1"), false});
    targets.append({{p.b.x(), p.b.y(), p.b.z()}, (half ? tag + " · " : QString()) + tr("end 2"), false});
    return half ? tr("%1 — end 2 at %2 mm").arg(which, at(p.b))
                : tr("%1 — end 1 at %2, then end 2 at %3 mm").arg(which, at(p.a), at(p.b));
}

void LengthTestPanel::render() {
    QList<ProjectionView::Target> targets;
    if (!active()) {
        head_->setText(tr("Length test: a calibrated bar measured at %1 positions along seven lines through the "
                          "working volume, judged as kordavex-calibrate --verify judges it. Give the bar and start, "
                          "then measure into a new file: lines 1–2, 3–4, … are the two ends of each pose.")
                           .arg(7 * cal::kVerifyPositions));
        next_->clear();
        next_->setVisible(false);
    } else {
        head_->setText(
            tr("Length test of the %1 mm bar: %2 positions, 7 lines through the working volume, %3 along each · "
               "setup %4 · lengths in mm")
                .arg(shortest(bar_))
                .arg(plan_.size())
                .arg(cal::kVerifyPositions)
                .arg(QString::fromStdString(doc_.set.setup().path)));
        next_->setVisible(armed_);
        next_->setText(armed_ ? describeNext(targets) : QString());
    }
    QString message = refused_;
    QString error = problem_;
    if (error.isEmpty() && !test_.error.empty())
        error = tr("The points cannot be used: %1.").arg(QString::fromStdString(test_.error));
    if (!error.isEmpty()) message += (message.isEmpty() ? QString() : "\n") + error;
    message_->setText(message);
    message_->setVisible(!message.isEmpty());

    std::vector<LengthTableModel::Row> rows;
    if (test_.error.empty())
        for (std::size_t i = 0; i < test_.lengths.size(); ++i)
            rows.push_back({test_.lengths[i], planned_of_[i], test_.have_mpe});
    model_->setRows(rows);

    QString summary, style;
    if (!rows.empty()) {
        const int taken = static_cast<int>(std::count(measured_.begin(), measured_.end(), 1));
        const bool all = taken == static_cast<int>(plan_.size());
        summary = tr("Largest |E|: %1 mm over %2 lengths (%3 of %4 positions).")
                      .arg(mm4(test_.max_abs_error))
                      .arg(test_.lengths.size())
                      .arg(taken)
                      .arg(plan_.size());
        if (test_.have_mpe) {
            summary += "\n" + tr("Against MPE %1 mm (%2 mm at %3 mm): %4%5 — pass only when |E| + U95 ≤ MPE for every "
                                 "length, fail when |E| − U95 > MPE for any, otherwise cannot decide.")
                                  .arg(QString::fromStdString(mpe_.text), mm4(mpe_.at(bar_)), shortest(bar_),
                                       QString::fromLatin1(features::verdict_name(test_.verdict)),
                                       all || test_.verdict == features::Verdict::Fail ? QString() : tr(" so far"));
            // Named, as the table may have scrolled them out of sight.
            QStringList failed;
            for (const cal::LengthResult &l : test_.lengths)
                if (l.verdict == features::Verdict::Fail)
                    failed << tr("%1 (lines %2–%3)").arg(l.pose).arg(2 * l.pose - 1).arg(2 * l.pose);
            if (!failed.isEmpty())
                summary += "\n" + (failed.size() == 1 ? tr("Failed: pose %1.") : tr("Failed: poses %1."))
                                      .arg(failed.join(QStringLiteral(", ")));
            style = test_.verdict == features::Verdict::Pass   ? QStringLiteral("color: #106020")
                    : test_.verdict == features::Verdict::Fail ? QStringLiteral("color: #c00000")
                                                               : QStringLiteral("color: #a05000");
        } else {
            summary += "\n" + tr("No MPE given: no verdict (give one as A+L/K).");
        }
    }
    for (const std::string &d : test_.dropped)
        summary += (summary.isEmpty() ? QString() : "\n") +
                   tr("Dropped %1: measure it again.").arg(QString::fromStdString(d));
    summary_->setText(summary);
    summary_->setStyleSheet(style);
    summary_->setVisible(!summary.isEmpty());

    QString source;
    if (armed_) {
        source = tr("U95 holds the probe's count rounding at both ends, %1").arg(QString::fromStdString(cov_.source));
        source += bar_u95_ > 0 ? tr(", and the bar's own uncertainty (%1 mm, k = 2).").arg(shortest(bar_u95_))
                               : tr("; the bar is taken as exact (no certified uncertainty given).");
    }
    source_->setText(source);
    source_->setVisible(!source.isEmpty());
    fitLabels();
    targets_ = targets;
    emit targetsChanged(targets_);
}

} // namespace kdx::view
