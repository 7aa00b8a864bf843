// A table model over a vector of rows that follows a new vector with the
// fewest signals: rows removed or added at the end, one dataChanged over the
// span that changed, never a reset, which would lose the view's selection
// and scroll position on every poll.
#pragma once

#include <QAbstractTableModel>
#include <algorithm>
#include <vector>

namespace kdx::view {

template <class Row>
class RowTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }

protected:
    // `same(a, b)`: the two rows show the same, so need no repaint.
    template <class Same>
    void follow(const std::vector<Row> &next, int columns, Same same) {
        const int before = static_cast<int>(rows_.size());
        const int after = static_cast<int>(next.size());
        const int common = std::min(before, after);
        int first = -1, last = -1;
        for (int r = 0; r < common; ++r)
            if (!same(rows_[static_cast<std::size_t>(r)], next[static_cast<std::size_t>(r)])) {
                if (first < 0) first = r;
                last = r;
            }
        if (after < before) {
            beginRemoveRows({}, after, before - 1);
            rows_.resize(static_cast<std::size_t>(after));
            endRemoveRows();
        }
        for (int r = first; r >= 0 && r <= last; ++r) rows_[static_cast<std::size_t>(r)] = next[static_cast<std::size_t>(r)];
        if (first >= 0) emit dataChanged(index(first, 0), index(last, columns - 1));
        if (after > before) {
            beginInsertRows({}, before, after - 1);
            rows_.insert(rows_.end(), next.begin() + before, next.end());
            endInsertRows();
        }
    }

    std::vector<Row> rows_;
};

} // namespace kdx::view
