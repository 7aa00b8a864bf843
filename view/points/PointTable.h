// The table of points: number, x, y, z, 95% radius and flags.
#pragma once

#include <QAbstractTableModel>

#include "Document.h"

namespace kdx::view {

class PointTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Number, X, Y, Z, U95, Flags, ColumnCount };
    explicit PointTableModel(Document &doc, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

private:
    Document &doc_;
    int rows_ = 0;
};

} // namespace kdx::view
