#include "PoseTableModel.h"

#include <QBrush>
#include <QFont>
#include <algorithm>

namespace kdx::view {
namespace {

QString mm3(double v) { return QString::number(v, 'f', 3); }
QString signed3(double v) { return (v >= 0 ? QStringLiteral("+") : QString()) + QString::number(v, 'f', 3); }

// What a row shows: rows equal here need no repaint.
bool same_row(const cal::LivePose &a, const cal::LivePose &b) {
    return a.first_line == b.first_line && a.planned == b.planned && a.illegal == b.illegal && a.length == b.length &&
           a.deviation == b.deviation && a.judged == b.judged && a.by_fit == b.by_fit && a.residual == b.residual &&
           a.limit == b.limit && a.flagged == b.flagged && a.confirmed == b.confirmed &&
           a.replaced_by == b.replaced_by && a.in_fit == b.in_fit;
}

} // namespace

PoseTableModel::PoseTableModel(QObject *parent) : RowTableModel(parent) {}

const QColor &PoseTableModel::flaggedColor() {
    static const QColor c(255, 205, 205);
    return c;
}

const QColor &PoseTableModel::replacedColor() {
    static const QColor c(225, 225, 225);
    return c;
}

void PoseTableModel::setPoses(const std::vector<cal::LivePose> &poses) { follow(poses, Columns, same_row); }

int PoseTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : Columns; }

QString PoseTableModel::text(int row, int column) const {
    const cal::LivePose &lp = rows_[static_cast<std::size_t>(row)];
    switch (column) {
    case PoseCol: return tr("%1 (%2–%3)").arg(row + 1).arg(lp.first_line).arg(lp.first_line + 1);
    case PlanCol: return lp.illegal ? QString() : lp.planned >= 0 ? QString::number(lp.planned + 1) : tr("off plan");
    case LengthCol: return lp.illegal ? QString() : mm3(lp.length);
    case DeviationCol: return lp.illegal ? QString() : signed3(lp.deviation);
    case CheckCol:
        if (lp.illegal) return {};
        return lp.judged ? tr("%1 ±%2%3").arg(signed3(lp.residual), mm3(lp.limit), lp.by_fit ? QString() : tr(" (setup)"))
                         : tr("not judged yet");
    case StateCol:
        if (lp.illegal) return tr("'illegal' at an end: measure again");
        if (lp.replaced_by >= 0) return tr("redone: %1").arg(lp.replaced_by + 1);
        if (lp.flagged) return tr("FLAGGED: redo");
        if (lp.in_fit) return lp.confirmed ? tr("ok: redo measured the same") : tr("ok");
        return tr("counted once (same counts)");
    default: return {};
    }
}

QVariant PoseTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= Columns) return {};
    const cal::LivePose &lp = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(index.column() >= LengthCol && index.column() <= CheckCol
                                       ? (Qt::AlignRight | Qt::AlignVCenter)
                                       : (Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::BackgroundRole:
        if (lp.illegal) return {};
        if (lp.replaced_by >= 0) return QBrush(replacedColor());
        if (lp.flagged) return QBrush(flaggedColor());
        return {};
    case Qt::FontRole:
        if (lp.flagged && lp.replaced_by < 0) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    default: return {};
    }
}

QVariant PoseTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) return {};
    // Narrow headers: the panel shares the window's side with the table of points.
    if (role == Qt::DisplayRole) {
        switch (section) {
        case PoseCol: return tr("Pose (lines)");
        case PlanCol: return tr("Plan");
        case LengthCol: return tr("Length");
        case DeviationCol: return tr("− L");
        case CheckCol: return tr("Check ±3σ");
        case StateCol: return tr("State");
        default: return {};
        }
    }
    if (role == Qt::ToolTipRole) {
        switch (section) {
        case LengthCol: return tr("The bar's length as measured, mm");
        case DeviationCol: return tr("Measured length minus the bar's length L, mm");
        case CheckCol:
            return tr("The bar-length error under the setup refined from the poses before this one, and 3σ of its own "
                      "count rounding and of those parameters, mm");
        default: return {};
        }
    }
    return {};
}

} // namespace kdx::view
