#include "LengthTableModel.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <algorithm>
#include <cmath>

#include "report.h"

namespace kdx::view {
namespace {

// Four decimals, as the command and the report give them; '.' in every locale.
QString mm4(double v) { return QString::number(v, 'f', 4); }
QString signed4(double v) { return (v >= 0 ? QStringLiteral("+") : QString()) + mm4(v); }

// What a row shows: rows equal here need no repaint.  NaN (a U95 the
// model cannot state) equals NaN here.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool same_row(const LengthTableModel::Row &a, const LengthTableModel::Row &b) {
    const cal::LengthResult &x = a.result, &y = b.result;
    return x.pose == y.pose && a.planned == b.planned && a.have_mpe == b.have_mpe && same(x.nominal, y.nominal) &&
           same(x.measured, y.measured) && same(x.error, y.error) && same(x.u95, y.u95) && same(x.mpe, y.mpe) &&
           x.verdict == y.verdict;
}

} // namespace

LengthTableModel::LengthTableModel(QObject *parent) : RowTableModel(parent) {}

QColor LengthTableModel::verdictColor(features::Verdict v) { return exports::verdict_background(v); }

void LengthTableModel::setRows(const std::vector<Row> &rows) { follow(rows, Columns, same_row); }

int LengthTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : Columns; }

QString LengthTableModel::text(int row, int column) const {
    const Row &r = rows_[static_cast<std::size_t>(row)];
    const cal::LengthResult &l = r.result;
    switch (column) {
    case PoseCol: return tr("%1 (%2–%3)").arg(l.pose).arg(2 * l.pose - 1).arg(2 * l.pose);
    case PositionCol: return r.planned >= 0 ? QString::number(r.planned + 1) : tr("off plan");
    case NominalCol: return mm4(l.nominal);
    case MeasuredCol: return mm4(l.measured);
    case ErrorCol: return signed4(l.error);
    case U95Col: return std::isfinite(l.u95) ? mm4(l.u95) : tr("unknown");
    case VerdictCol: return r.have_mpe ? QString::fromLatin1(features::verdict_name(l.verdict)) : tr("no MPE");
    default: return {};
    }
}

QVariant LengthTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= Columns) return {};
    const Row &r = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(index.column() >= NominalCol && index.column() <= U95Col
                                       ? (Qt::AlignRight | Qt::AlignVCenter)
                                       : (Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::BackgroundRole:
        if (index.column() == VerdictCol && r.have_mpe) return QBrush(verdictColor(r.result.verdict));
        return {};
    case Qt::FontRole:
        if (r.have_mpe && r.result.verdict == features::Verdict::Fail) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    default: return {};
    }
}

QVariant LengthTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case PoseCol: return tr("Pose (lines)");
        case PositionCol: return tr("Plan");
        case NominalCol: return tr("Nominal");
        case MeasuredCol: return tr("Measured");
        case ErrorCol: return tr("E");
        case U95Col: return tr("U95");
        case VerdictCol: return tr("Verdict");
        default: return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (section) {
        case PositionCol: return tr("The planned position the pose was taken at (both ends within 100 mm)");
        case ErrorCol: return tr("The measured length minus the nominal, mm");
        case U95Col:
            return tr("95 % uncertainty of the length: count rounding at both ends, the setup's parameters with "
                      "their covariance, and the bar's own uncertainty, mm");
        case VerdictCol:
            return tr("Against the MPE: pass only when |E| + U95 ≤ MPE, fail when |E| − U95 > MPE, otherwise cannot "
                      "decide");
        default: return {};
        }
    }
    return {};
}

} // namespace kdx::view
