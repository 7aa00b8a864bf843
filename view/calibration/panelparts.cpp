#include "panelparts.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableView>

namespace kdx::view {

QLabel *wrapped_label(bool selectable) {
    auto *l = new QLabel;
    l->setWordWrap(true);
    if (selectable) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QTableView *results_table(QAbstractItemModel *model, int stretch) {
    auto *t = new QTableView;
    t->setModel(model);
    t->verticalHeader()->hide();
    t->verticalHeader()->setDefaultSectionSize(t->fontMetrics().height() + 6);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setWordWrap(false);
    t->horizontalHeader()->setStretchLastSection(true);
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->horizontalHeader()->setSectionResizeMode(stretch, QHeaderView::Stretch);
    // The newest row in sight, once the view has laid out its new rows.
    QObject::connect(model, &QAbstractItemModel::rowsInserted, t, [t] { t->scrollToBottom(); }, Qt::QueuedConnection);
    return t;
}

} // namespace kdx::view
