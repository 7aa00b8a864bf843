/*
 * Shows the document's entries as a read-only Qt table, one row per entry, reading them directly
 * from the document when a cell is asked for. Only the row count is kept here, and it changes
 * strictly between Qt's begin and end calls, because attached views rely on the count matching
 * what was announced. An illegal entry keeps its row, with just its number and an explanation.
 */
#include "PointTable.h"

#include <QBrush>

#include "ProjectionView.h"

namespace kdx::view {

// The document is held by reference and must outlive the model.
PointTableModel::PointTableModel(Document &doc, QObject *parent) : QAbstractTableModel(parent), doc_(doc) {
    rows_ = static_cast<int>(doc_.set.entries().size());
    connect(&doc_, &Document::appended, this, [this](int first, int end) {
        // end is one past the last new entry, while Qt wants the last row itself: entries 10 up to
        // 13 are announced as rows 10 to 12, and the count becomes 13.
        beginInsertRows({}, first, end - 1);
        rows_ = end;
        endInsertRows();
    });
    connect(&doc_, &Document::reset, this, [this] {
        beginResetModel();
        rows_ = static_cast<int>(doc_.set.entries().size());
        endResetModel();
    });
    // New thresholds recolour; a new setup also changes the radius and flags.
    connect(&doc_, &Document::gradesChanged, this, [this] {
        // An empty table has no last row to build an index from, so nothing is sent.
        if (rows_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, ColumnCount - 1));
    });
}

// Cells have no children, so a valid parent has no rows; the same goes for columns.
int PointTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : rows_; }
int PointTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant PointTableModel::data(const QModelIndex &index, int role) const {
    // Checked against the announced count, not the document's, which may already hold more
    // entries.
    if (!index.isValid() || index.row() >= rows_) return {};
    const Entry &e = doc_.set.entries()[index.row()];
    if (role == Qt::TextAlignmentRole)
        return index.column() == Flags ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                       : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // The grade's colour goes beside the radius. Illegal entries skip this and get no decoration.
    if (role == Qt::DecorationRole && index.column() == U95 && !e.illegal)
        return gradeColour(grade(e.q, doc_.thresholds));
    if (role == Qt::ForegroundRole && e.illegal) return QBrush(QColor(180, 30, 30));
    // The tooltip repeats the cell's text, which helps when a column is too narrow for its flags.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
    case Number: return QString::number(e.number);
    case X: return e.illegal ? QString() : formatMm(e.p.x());
    case Y: return e.illegal ? QString() : formatMm(e.p.y());
    case Z: return e.illegal ? QString() : formatMm(e.p.z());
    case U95:
        if (e.illegal) return QString();
        return e.q.known ? formatMm(e.q.radius95, 4) : tr("unknown");
    case Flags:
        if (e.illegal) return tr("illegal: no point could be computed");
        return QString::fromStdString(explain(e.q));
    }
    return {};
}

QVariant PointTableModel::headerData(int section, Qt::Orientation o, int role) const {
    // Row headers stay blank; the base class would number them from 1, which need not agree with
    // the entries' own numbers.
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Number: return tr("No.");
    case X: return tr("x (mm)");
    case Y: return tr("y (mm)");
    case Z: return tr("z (mm)");
    case U95: return tr("95% radius (mm)");
    case Flags: return tr("Flags");
    }
    return {};
}

} // namespace kdx::view
