#include "FeaturesPanel.h"

#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>

#include "PointTable.h"
#include "ViewPrompts.h"
#include "report.h"

namespace kdx::view {

namespace fx = kdx::features;

namespace {

constexpr double kDeg = 180.0 / 3.14159265358979323846;

QString pm(bool known, double u95, int decimals, const QString &unit) {
    if (!known) return QStringLiteral(" ± ?") + unit;
    return QStringLiteral(" ± ") + formatMm(u95, decimals) + unit;
}

QString triple(const fx::Vec3 &v, int decimals) {
    return formatMm(v.x(), decimals) + ", " + formatMm(v.y(), decimals) + ", " + formatMm(v.z(), decimals);
}


// The nominal from the model as the Nominal column shows it.
QString modelNominalText(const Measured &m) {
    const fx::Feature &s = m.model->nominal.shape;
    const QString face = QString::fromStdString(m.model->source).replace(QStringLiteral("model "), QString());
    switch (s.kind) {
    case fx::Kind::Circle:
    case fx::Kind::Cylinder:
    case fx::Kind::Sphere: return formatMm(2 * s.radius, 4) + QStringLiteral(" (") + face + QStringLiteral(")");
    case fx::Kind::Cone: return formatMm(2 * s.half_angle * kDeg, 3) + QStringLiteral("° (") + face + QStringLiteral(")");
    case fx::Kind::Plane: return QObject::tr("plane (%1)").arg(face);
    default: return {};
    }
}

// Where the model's element lies and how far the fitted one is from it,
// in the frame shown.
QString modelNominalWhere(const Measured &m, const fx::Frame &frame, const QString &frame_word) {
    const fx::Feature s = frame.feature(m.model->nominal.shape), f = frame.feature(m.f);
    const double turned = std::acos(std::min(1.0, std::fabs(s.direction.dot(f.direction)))) * kDeg;
    const double up = fx::u95_position(f), ud = fx::u95_direction_deg(f);
    const QString off = formatMm((f.point - s.point).cross(s.direction).norm(), 4) + pm(up >= 0, up, 4, QString());
    const QString apart = formatMm((f.point - s.point).norm(), 4) + pm(up >= 0, up, 4, QString());
    const QString turn = formatMm(turned, 3) + QStringLiteral("°") + pm(ud >= 0, ud, 3, QStringLiteral("°"));
    QString w;
    switch (s.kind) {
    case fx::Kind::Plane:
        w = QObject::tr("it passes through %1 (%2), its normal %3 out of the material; the fitted plane is turned %4 "
                        "from it")
                .arg(triple(s.point, 4), frame_word, triple(s.direction, 5), turn);
        break;
    case fx::Kind::Cylinder:
    case fx::Kind::Cone:
        w = QObject::tr("its axis passes through %1 (%2) along %3; the fitted axis lies %4 mm from it and is turned %5")
                .arg(triple(s.point, 4), frame_word, triple(s.direction, 5), off, turn);
        break;
    case fx::Kind::Circle:
        w = QObject::tr("its centre is at %1 (%2) on the axis %3; the fitted centre lies %4 mm from it")
                .arg(triple(s.point, 4), frame_word, triple(s.direction, 5), apart);
        break;
    case fx::Kind::Sphere:
        w = QObject::tr("its centre is at %1 (%2); the fitted centre lies %3 mm from it")
                .arg(triple(s.point, 4), frame_word, apart);
        break;
    default: break;
    }
    return w.isEmpty() ? w : w + QObject::tr(" (± the feature's U95, without the alignment's)");
}

QString frameWord(const Measurement &m) { return m.features().part_frame_shown() ? QObject::tr("part frame") : QObject::tr("measuring frame"); }

} // namespace

FeatureTableModel::FeatureTableModel(Measurement &m, QObject *parent) : QAbstractTableModel(parent), m_(m) {
    rows_ = int(m_.features().items().size());
    connect(&m_, &Measurement::changed, this, [this] {
        const int n = int(m_.features().items().size());
        if (n != rows_) {
            beginResetModel();
            rows_ = n;
            endResetModel();
        } else if (rows_ > 0) {
            // Same rows: an editor that is open stays open.
            emit dataChanged(index(0, 0), index(rows_ - 1, ColumnCount - 1));
        }
    });
    connect(&m_, &Measurement::frameChanged, this, [this] { emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1); });
    connect(&m_, &Measurement::nominalsChanged, this, [this] {
        if (rows_ > 0) emit dataChanged(index(0, Nominal), index(rows_ - 1, Verdict));
    });
}

int FeatureTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : rows_; }
int FeatureTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

Qt::ItemFlags FeatureTableModel::flags(const QModelIndex &index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    const auto &items = m_.features().items();
    const bool fitted = index.isValid() && std::size_t(index.row()) < items.size() &&
                        items[index.row()].def.construct == Construct::None;
    if (index.column() == Name || index.column() == Nominal || index.column() == Tol || (index.column() == Points && fitted))
        f |= Qt::ItemIsEditable;
    return f;
}

QVariant FeatureTableModel::data(const QModelIndex &index, int role) const {
    const auto &items = m_.features().items();
    if (!index.isValid() || index.row() >= rows_ || std::size_t(index.row()) >= items.size()) return {};
    const Measured &m = items[index.row()];
    const int col = index.column();
    const fx::Judged judged = FeatureSet::judge(m);
    const fx::Judgement *judgement = judged.judged ? &judged.judgement : nullptr;
    if (role == Qt::BackgroundRole && col == Verdict && judgement)
        return QBrush(kdx::exports::verdict_background(judgement->verdict));
    if (role == Qt::ForegroundRole && !m.ok && col == Size) return QBrush(QColor(180, 30, 30));
    // What the model gave, not typed: in italics.
    const fx::VerdictBasis basis = FeatureSet::basis(m);
    const bool model_nominal = m.model && !m.def.tol.nominal && m.def.construct == Construct::None;
    const bool model_tol = basis.general;
    if (role == Qt::FontRole && ((col == Nominal && model_nominal) || (col == Tol && model_tol))) {
        QFont f;
        f.setItalic(true);
        return f;
    }
    if (role == Qt::ToolTipRole) {
        if (col == Verdict && !judged.judgement.why.empty()) return QString::fromStdString(judged.judgement.why);
        if (col == Form && m.ok && m.f.u.known && m.f.form.noise_known)
            return tr("The points' noise pushes every measured form up: a perfect feature of these points reads "
                      "%1 mm on average.  The part's true form lies between %2 and %3 mm (95%).%4")
                .arg(formatMm(m.f.form.noise_floor, 4), formatMm(m.f.form.interval95_low, 4),
                     formatMm(m.f.form.interval95_high, 4),
                     m.f.form.within_noise ? tr("  The measured form is within the noise: the points show no form of the part.")
                                           : QString());
        if (col == Name && m.def.construct != Construct::None)
            return tr("Made from %1 and %2").arg(QString::fromStdString(m.def.from_a), QString::fromStdString(m.def.from_b));
        if (col == Size && !m.ok) return QString::fromStdString(m.error);
        if (col == Name && !m.f.notes.empty()) {
            QStringList n;
            for (const std::string &s : m.f.notes) n << QString::fromStdString(s);
            return n.join("\n");
        }
        if (col == Nominal) {
            QString from;
            if (m.model) {
                from = tr("From the model, %1").arg(QString::fromStdString(m.model->detail));
                if (m.ok) from += tr(": ") + modelNominalWhere(m, m_.frame(), frameWord(m_));
                if (m.def.kind == fx::Kind::Plane)
                    from += m.def.tol.plus ? tr(".  The tolerance typed judges the plane's form; without it, its "
                                                "position is judged against the model's.")
                                           : tr(".");
                else
                    from += m.def.tol.nominal ? tr(".  The nominal typed is judged instead.")
                                              : tr(".  A nominal typed here is judged instead.");
            } else if (!m.no_model_nominal.empty()) {
                from = tr("No nominal from the model: %1.").arg(QString::fromStdString(m.no_model_nominal));
            }
            if (!from.isEmpty()) return from;
        }
        if (col == Tol && model_tol)
            return tr("The model's tolerance ±%1 mm on the surface (Deviations panel)%2.  A tolerance typed here "
                      "replaces it.")
                .arg(formatMm(*m.model->general, 4),
                     m.def.kind == fx::Kind::Plane ? tr(", on the plane's position")
                                                   : tr(": ±%1 mm on the diameter").arg(formatMm(2 * *m.model->general, 4)));
        if (col == Tol && model_nominal && m.def.kind == fx::Kind::Cone && !m.def.tol.plus)
            return tr("The cone's angle takes a tolerance typed in degrees; the model's is on its surface.");
        if (col == Tol) return tr("0.05 or ±0.05, or +0.1/-0.05; with a nominal (typed or from the model) it limits the "
                                  "size, without one, and on a plane, the form");
    }
    if (role == Qt::EditRole) {
        switch (col) {
        case Name: return QString::fromStdString(m.def.name);
        case Points: return QString::fromStdString(format_ranges(m.def.points));
        case Nominal: return m.def.tol.nominal ? QString::number(*m.def.tol.nominal, 'g', 12) : QString();
        case Tol: return QString::fromStdString(format_tolerance(m.def.tol));
        default: break;
        }
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    const fx::Feature f = m.ok ? m_.frame().feature(m.f) : m.f;
    const fx::Uncertainty &u = f.u;
    switch (col) {
    case Name: return QString::fromStdString(m.def.name) + (m.f.poorly_determined ? QStringLiteral(" ⚠") : QString());
    case Type:
        return QString::fromStdString(display_kind(m.def.kind)) +
               (m.def.construct != Construct::None ? tr(" (constructed)") : QString());
    case Points: {
        if (m.def.construct != Construct::None)
            return tr("from %1, %2").arg(QString::fromStdString(m.def.from_a), QString::fromStdString(m.def.from_b));
        QString s = QString::fromStdString(format_ranges(m.def.points));
        if (m.missing) s += tr(" (%1 not measured)").arg(m.missing);
        return s;
    }
    case Size:
        if (!m.ok) return tr("no result: %1").arg(QString::fromStdString(m.error));
        switch (f.kind) {
        case fx::Kind::Circle:
        case fx::Kind::Sphere:
        case fx::Kind::Cylinder:
            return QStringLiteral("⌀ ") + formatMm(2 * f.radius, 4) + pm(u.known, 2 * fx::kK95 * u.radius, 4, QString());
        case fx::Kind::Cone:
            return QStringLiteral("∠ ") + formatMm(2 * f.half_angle * kDeg, 3) + "°" +
                   pm(u.known, 2 * fx::kK95 * u.half_angle * kDeg, 3, QStringLiteral("°"));
        default: return QStringLiteral("—");
        }
    case Position:
        if (!m.ok) return QString();
        return triple(f.point, 3) + pm(u.known, fx::kK95 * u.position, 4, QString());
    case Direction:
        if (!m.ok || !has_direction(f.kind)) return m.ok ? QStringLiteral("—") : QString();
        return triple(f.direction, 5) + pm(u.known, fx::kK95 * u.direction * kDeg, 4, QStringLiteral("°"));
    case Form: {
        if (!m.ok) return QString();
        if (f.kind == fx::Kind::Point || m.def.construct != Construct::None) return QStringLiteral("—");
        const bool mz = bool(f.form.minimum_zone);
        const QString kind = mz ? tr(" (minimum zone)") : tr(" (Gaussian range)");
        if (u.known && f.form.noise_known) {
            // Noise pushes every measured form up: the interval for the
            // part's true form, and whether the reading is only noise.
            const QString truth = f.form.interval95_low >= 0.00005 // shown as more than 0.0000
                                      ? tr("true %1–%2").arg(formatMm(f.form.interval95_low, 4), formatMm(f.form.interval95_high, 4))
                                      : tr("true ≤ %1").arg(formatMm(f.form.interval95_high, 4));
            return formatMm(f.form.value(), 4) + kind + ", " + truth +
                   (f.form.within_noise ? tr(", within noise") : QString());
        }
        return formatMm(f.form.value(), 4) + pm(u.known, fx::kK95 * u.form, 4, QString()) + kind;
    }
    case Nominal:
        if (m.def.tol.nominal) return QString::number(*m.def.tol.nominal, 'g', 12);
        return model_nominal ? modelNominalText(m) : QString();
    case Tol:
        if (model_tol) return QStringLiteral("±") + formatMm(basis.tolerance->upper, 4) + tr(" (model)");
        return QString::fromStdString(format_tolerance(m.def.tol));
    case Deviation: {
        if (!judgement || judged.characteristic.empty()) return QString();
        QString dev = formatMm(judgement->deviation, judged.degrees ? 3 : 4);
        if (!dev.startsWith('-')) dev.prepend('+');
        else if (dev.count('0') + 2 == dev.size()) dev[0] = '+'; // "-0.0000": a sign it does not have
        return dev +
               (judged.degrees ? "°" : "") + " (" + QString::fromStdString(judged.characteristic) + ")";
    }
    case Verdict:
        return QString::fromLatin1(fx::verdict_text(judged));
    }
    return {};
}

bool FeatureTableModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.row() >= rows_) return false;
    switch (index.column()) {
    case Name: return m_.rename(index.row(), value.toString());
    case Points: return m_.setPoints(index.row(), value.toString());
    case Nominal: return m_.setNominal(index.row(), value.toString());
    case Tol: return m_.setTolerance(index.row(), value.toString());
    default: return false;
    }
}

QVariant FeatureTableModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Name: return tr("Name");
    case Type: return tr("Type");
    case Points: return tr("Points");
    case Size: return tr("Size (mm, °) ± 95%");
    case Position: return tr("Position (mm, %1) ± 95%").arg(frameWord(m_));
    case Direction: return tr("Direction (%1) ± 95%").arg(frameWord(m_));
    case Form: return tr("Form (mm) ± 95%");
    case Nominal: return tr("Nominal");
    case Tol: return tr("Tolerance");
    case Deviation: return tr("Deviation");
    case Verdict: return tr("Verdict");
    }
    return {};
}

FramedPointModel::FramedPointModel(Measurement &m, QObject *parent) : QIdentityProxyModel(parent), m_(m) {
    connect(&m_, &Measurement::frameChanged, this, [this] {
        if (rowCount() > 0) emit dataChanged(index(0, PointTableModel::X), index(rowCount() - 1, PointTableModel::Z));
        emit headerDataChanged(Qt::Horizontal, PointTableModel::X, PointTableModel::Z);
    });
}

QVariant FramedPointModel::data(const QModelIndex &index, int role) const {
    const int c = index.column();
    if ((role != Qt::DisplayRole && role != Qt::ToolTipRole) || c < PointTableModel::X || c > PointTableModel::Z ||
        !m_.features().part_frame_shown())
        return QIdentityProxyModel::data(index, role);
    const auto &es = m_.document().set.entries();
    if (index.row() < 0 || std::size_t(index.row()) >= es.size() || es[index.row()].illegal) return QString();
    const Vec3 &p = es[index.row()].p;
    const fx::Vec3 q = m_.frame().point(p);
    return formatMm(q[c - PointTableModel::X]);
}

QVariant FramedPointModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o == Qt::Horizontal && role == Qt::DisplayRole && section >= PointTableModel::X && section <= PointTableModel::Z) {
        const char *axis[] = {"x", "y", "z"};
        // Two lines, so that a column as wide as its numbers holds its heading.
        return tr("%1 (mm)\n%2").arg(QLatin1String(axis[section - PointTableModel::X]), frameWord(m_));
    }
    return QIdentityProxyModel::headerData(section, o, role);
}

FeaturesPanel::FeaturesPanel(Measurement &m, QWidget *parent) : QWidget(parent), m_(m) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(4, 4, 4, 4);
    frame_label_ = new QLabel;
    QFont bold = frame_label_->font();
    bold.setBold(true);
    frame_label_->setFont(bold);
    table_ = new QTableView;
    model_ = new FeatureTableModel(m_, table_);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    const QFontMetrics fm = table_->fontMetrics();
    const struct {
        int col;
        const char *widest;
    } widths[] = {{FeatureTableModel::Name, "Cylinder 10 ⚠"},
                  {FeatureTableModel::Type, "Point (constructed)"},
                  {FeatureTableModel::Points, "100-135,200"},
                  {FeatureTableModel::Size, "⌀ 100.0000 ± 0.0000"},
                  {FeatureTableModel::Position, "-1000.000, -1000.000, -1000.000 ± 0.0000"},
                  {FeatureTableModel::Direction, "-0.00000, -0.00000, 1.00000 ± 0.0000°"},
                  {FeatureTableModel::Form, "0.0000 (Gaussian range), true 0.0000–0.0000"},
                  {FeatureTableModel::Nominal, "100.0000 (face 12)"},
                  {FeatureTableModel::Tol, "+0.10/-0.05"},
                  {FeatureTableModel::Deviation, "+0.0000 (form, Gaussian range)"}};
    for (const auto &w : widths) table_->setColumnWidth(w.col, fm.horizontalAdvance(QString::fromUtf8(w.widest)) + 16);
    relations_ = new QLabel;
    relations_->setWordWrap(true);
    relations_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    relations_->setFrameShape(QFrame::StyledPanel);
    relations_->setMinimumHeight(fm.lineSpacing() * 3 + 8);
    relations_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    buttons_ = new QWidget;
    auto *row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    remove_ = new QPushButton(tr("Remove"));
    connect(remove_, &QPushButton::clicked, this, [this] {
        std::vector<int> rows = m_.selected();
        std::sort(rows.rbegin(), rows.rend());
        for (const int r : rows) m_.remove(r);
    });
    col->addWidget(frame_label_);
    col->addWidget(table_, 1);
    col->addWidget(relations_);
    col->addWidget(buttons_);

    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &FeaturesPanel::selectionChanged);
    connect(&m_, &Measurement::selectedChanged, this, [this] { selectRows(m_.selected()); });
    connect(&m_, &Measurement::changed, this, [this] {
        selectRows(m_.selected());
        showRelations();
    });
    auto frame = [this] {
        frame_label_->setText(tr("Shown in the %1").arg(m_.frameTitle()));
    };
    connect(&m_, &Measurement::frameChanged, this, frame);
    connect(&m_, &Measurement::changed, this, frame);
    frame();
    showRelations();
}

void FeaturesPanel::selectRows(const std::vector<int> &rows) {
    syncing_ = true;
    QItemSelection sel;
    for (const int r : rows)
        if (r >= 0 && r < model_->rowCount()) sel.select(model_->index(r, 0), model_->index(r, FeatureTableModel::ColumnCount - 1));
    table_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    syncing_ = false;
    m_.setSelected(rows);
    showRelations();
}

void FeaturesPanel::selectionChanged() {
    if (syncing_) return;
    std::vector<int> rows;
    for (const QModelIndex &i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    // In the order they were picked.
    std::vector<int> order;
    for (const int r : m_.selected())
        if (std::binary_search(rows.begin(), rows.end(), r)) order.push_back(r);
    for (const int r : rows)
        if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
    m_.setSelected(order);
    showRelations();
}

QString FeaturesPanel::relationsText() const { return relations_->text(); }

QStringList FeaturesPanel::offeredConstructions() const {
    QStringList l;
    for (const auto &o : offered_) l << o.first;
    return l;
}

bool FeaturesPanel::constructOffered(const QString &label) {
    const std::vector<int> sel = m_.selected();
    for (const auto &o : offered_)
        if (o.first == label && sel.size() == 2) return m_.construct(o.second, sel[0], sel[1]);
    return false;
}

void FeaturesPanel::showRelations() {
    // The buttons of the last selection go.
    QLayout *row = buttons_->layout();
    while (QLayoutItem *it = row->takeAt(0)) {
        if (it->widget() && it->widget() != remove_) it->widget()->deleteLater();
        delete it;
    }
    offered_.clear();
    const auto &items = m_.features().items();
    const std::vector<int> &sel = m_.selected();
    QString text;
    if (items.empty()) {
        text = tr("Select points in the views or the points table, then Fit ▸ Line, Plane, Circle, Sphere, Cylinder "
                  "or Cone.  Select two features here for their relations.");
    } else if (sel.size() != 2) {
        text = tr("Select two features (Ctrl+click) for their distances and angles.  Double-click a name, nominal or "
                  "tolerance to change it.");
    } else {
        const Measured &a = items[sel[0]], &b = items[sel[1]];
        const QString an = QString::fromStdString(a.def.name).toHtmlEscaped(),
                      bn = QString::fromStdString(b.def.name).toHtmlEscaped();
        if (!a.ok || !b.ok) {
            text = tr("%1 or %2 has no result.").arg(an, bn);
        } else {
            QStringList lines;
            for (const Relation &r : relations(a.f, b.f)) {
                QString v;
                if (!r.v.ok) v = tr("none: %1").arg(QString::fromStdString(r.v.error).toHtmlEscaped());
                else
                    v = QStringLiteral("<b>%1%2</b>%3")
                            .arg(formatMm(r.v.value, r.degrees ? 3 : 4), r.degrees ? QStringLiteral("°") : tr(" mm"),
                                 pm(r.v.known, r.v.expanded(), 4, r.degrees ? QStringLiteral("°") : tr(" mm")) + tr(" (95%)"));
                lines << QStringLiteral("%1: %2").arg(QString::fromStdString(r.label), v);
            }
            if (lines.isEmpty()) lines << tr("no distance or angle between a %1 and a %2")
                                              .arg(QString::fromLatin1(fx::kind_name(a.f.kind)),
                                                   QString::fromLatin1(fx::kind_name(b.f.kind)));
            text = tr("<b>%1</b> and <b>%2</b>:<br>").arg(an, bn) + lines.join("<br>");
            for (const Construct c : constructions(a.f, b.f)) {
                const QString label = c == Construct::LinePlane    ? tr("Intersection point")
                                      : c == Construct::PlanePlane ? tr("Intersection line")
                                                                   : tr("Mid-point");
                offered_.emplace_back(label, c);
                auto *btn = new QPushButton(label);
                connect(btn, &QPushButton::clicked, this, [this, label] { constructOffered(label); });
                row->addWidget(btn);
            }
        }
    }
    static_cast<QHBoxLayout *>(row)->addStretch(1);
    row->addWidget(remove_);
    remove_->setEnabled(!sel.empty());
    relations_->setText(text);
}

FramePanel::FramePanel(Measurement &m, ViewPrompts &prompts, QWidget *parent) : QWidget(parent), m_(m), prompts_(prompts) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(4, 4, 4, 4);
    state_ = new QLabel;
    state_->setWordWrap(true);
    QFont bold = state_->font();
    bold.setBold(true);
    state_->setFont(bold);
    show_part_ = new QCheckBox(tr("Show points and features in the part frame"));
    connect(show_part_, &QCheckBox::toggled, this, [this](bool on) { m_.showPartFrame(on); });

    auto *form = new QFormLayout;
    const char *labels[4] = {QT_TR_NOOP("Primary plane (z):"), QT_TR_NOOP("Secondary, line or first centre (x):"),
                             QT_TR_NOOP("… to second centre:"), QT_TR_NOOP("Origin, point or centre:")};
    for (int i = 0; i < 4; ++i) {
        boxes_[i] = new QComboBox;
        boxes_[i]->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        form->addRow(tr(labels[i]), boxes_[i]);
    }
    flip_z_ = new QCheckBox(tr("Flip z"));
    flip_x_ = new QCheckBox(tr("Flip x"));
    auto *flips = new QHBoxLayout;
    flips->addWidget(flip_z_);
    flips->addWidget(flip_x_);
    flips->addStretch(1);
    form->addRow(QString(), flips);
    auto *align = new QPushButton(tr("Align 3-2-1"));
    connect(align, &QPushButton::clicked, this, &FramePanel::align321);
    auto *best = new QPushButton(tr("Best fit to nominal points (CSV)…"));
    connect(best, &QPushButton::clicked, this, [this] {
        const QString f = prompts_.openFileName(this, tr("Open nominal points"), QFileInfo(m_.sidecarPath()).absolutePath(),
                                                      tr("CSV (*.csv *.txt);;All files (*)"));
        if (!f.isEmpty()) m_.alignBestFit(f);
    });
    auto *none = new QPushButton(tr("No part frame"));
    connect(none, &QPushButton::clicked, this, [this] { m_.clearAlignment(); });
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(align);
    buttons->addWidget(best);
    buttons->addWidget(none);
    buttons->addStretch(1);
    residuals_ = new QLabel;
    residuals_->setWordWrap(true);
    residuals_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    residuals_->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    col->addWidget(state_);
    col->addWidget(show_part_);
    col->addLayout(form);
    col->addLayout(buttons);
    col->addWidget(residuals_, 1);
    connect(&m_, &Measurement::changed, this, &FramePanel::refresh);
    connect(&m_, &Measurement::frameChanged, this, &FramePanel::refresh);
    refresh();
}

bool FramePanel::align321() {
    const QString to = boxes_[2]->currentIndex() <= 0 ? QString() : boxes_[2]->currentText();
    return m_.align321(boxes_[0]->currentText(), boxes_[1]->currentText(), to, boxes_[3]->currentText(),
                       flip_z_->isChecked(), flip_x_->isChecked());
}

QString FramePanel::residualsText() const { return residuals_->text(); }

void FramePanel::refresh() {
    const FeatureSet &fs = m_.features();
    const AlignmentDef &a = fs.alignment();
    // The choices: features that can serve in each place, by name.
    const auto &items = fs.items();
    auto fill = [&](QComboBox *b, auto wanted, bool optional, const std::string &chosen) {
        const QString keep = b->currentText();
        QStringList names;
        if (optional) names << tr("—");
        for (const Measured &m : items)
            if (wanted(m.def.kind)) names << QString::fromStdString(m.def.name);
        QStringList now;
        for (int i = 0; i < b->count(); ++i) now << b->itemText(i);
        b->blockSignals(true);
        // Refits come with every new point: an open list stays as it is.
        if (names != now) {
            b->clear();
            b->addItems(names);
        }
        const QString want = chosen.empty() ? keep : QString::fromStdString(chosen);
        const int at = b->findText(want);
        if (at >= 0) b->setCurrentIndex(at);
        b->blockSignals(false);
    };
    using K = fx::Kind;
    const bool is321 = a.method == AlignmentDef::Method::ThreeTwoOne;
    fill(boxes_[0], [](K k) { return k == K::Plane; }, false, is321 ? a.primary : std::string());
    fill(boxes_[1], [](K k) { return k != K::Plane; }, false, is321 ? a.secondary : std::string());
    fill(boxes_[2], [](K k) { return k == K::Point || k == K::Circle || k == K::Sphere; }, true,
         is321 ? a.secondary_to : std::string());
    fill(boxes_[3], [](K k) { return k == K::Point || k == K::Circle || k == K::Sphere; }, false,
         is321 ? a.origin : std::string());
    if (is321) {
        flip_z_->setChecked(a.flip_z);
        flip_x_->setChecked(a.flip_x);
    }
    const fx::Alignment &al = fs.aligned();
    QString st;
    if (a.method == AlignmentDef::Method::None) st = tr("No part frame: everything is in the measuring frame.");
    else if (!al.ok) st = tr("No part frame now: %1.").arg(QString::fromStdString(al.error));
    else st = tr("Shown in the %1.").arg(fs.part_frame_shown() ? m_.frameTitle() : tr("measuring frame (a part frame is set)"));
    state_->setText(st);
    show_part_->blockSignals(true);
    show_part_->setChecked(fs.part_frame_chosen());
    show_part_->setEnabled(al.ok || fs.part_frame_chosen());
    show_part_->blockSignals(false);
    QString res;
    if (a.method == AlignmentDef::Method::BestFit) {
        res = tr("Best fit to %1: residual of each nominal point").arg(QString::fromStdString(a.nominals_file).toHtmlEscaped());
        if (al.ok) res += tr(" (rms %1 mm)").arg(formatMm(al.rms, 4));
        res += ":<br>";
        for (const Residual &r : fs.residuals())
            res += QString::fromStdString(r.name).toHtmlEscaped() + ": " +
                   (r.found ? formatMm(r.distance, 4) + tr(" mm") : tr("not measured (no feature or point of that name)")) +
                   "<br>";
    }
    residuals_->setText(res);
}

} // namespace kdx::view
