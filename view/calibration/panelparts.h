// Pieces the calibration and length-test panels are both built of.
#pragma once

class QAbstractItemModel;
class QLabel;
class QTableView;

namespace kdx::view {

QLabel *wrapped_label(bool selectable = true);
// A read-only table of `model`, one line a row, `stretch` taking the room
// left; it keeps the newest row in sight.
QTableView *results_table(QAbstractItemModel *model, int stretch);

} // namespace kdx::view
