// The lengths of a length test as a table: one row per pose measured,
// newest at the bottom, each with its nominal, measured length, error E,
// U95 and verdict as kdx::cal::length_test gave them.  Like PoseTableModel
// it keeps the rows it last showed, so that a new result tells the view
// only what changed: rows inserted for new poses, dataChanged for rows
// whose numbers moved (another MPE, the bar's uncertainty, a new setup
// covariance), and nothing when none did.
#pragma once

#include <vector>

#include "rowtable.h"
#include "verify.h"

namespace kdx::view {

// One length: the result and the planned position it was taken at.
struct LengthRow {
    cal::LengthResult result;
    int planned = -1; // 0-based plan position, -1 off the plan
    bool have_mpe = false;
};

class LengthTableModel : public RowTableModel<LengthRow> {
    Q_OBJECT
public:
    enum Column { PoseCol, PositionCol, NominalCol, MeasuredCol, ErrorCol, U95Col, VerdictCol, Columns };
    using Row = LengthRow;

    explicit LengthTableModel(QObject *parent = nullptr);

    void setRows(const std::vector<Row> &rows);
    const std::vector<Row> &rows() const { return rows_; }

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The background of a verdict, as the report colours it.
    static QColor verdictColor(features::Verdict v);

private:
    QString text(int row, int column) const;
};

} // namespace kdx::view
