// The poses of a live calibration as a table: one row per pair of lines,
// newest at the bottom.  It holds the rows it last showed, so that a new
// state tells the view only what changed: rows inserted for new pairs,
// dataChanged for pairs judged again (the fit that judges them moved), and
// nothing when the pairs did not change.
#pragma once

#include <vector>

#include "live.h"
#include "rowtable.h"

namespace kdx::view {

class PoseTableModel : public RowTableModel<cal::LivePose> {
    Q_OBJECT
public:
    enum Column { PoseCol, PlanCol, LengthCol, DeviationCol, CheckCol, StateCol, Columns };

    explicit PoseTableModel(QObject *parent = nullptr);

    // The poses of the newest state (LiveState::poses).
    void setPoses(const std::vector<cal::LivePose> &poses);

    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static const QColor &flaggedColor();
    static const QColor &replacedColor();

private:
    QString text(int row, int column) const;
};

} // namespace kdx::view
