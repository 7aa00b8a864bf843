// The features table with the relations of two selected features, the part
// frame's controls, and the points table's coordinates in the frame shown.
#pragma once

#include <QAbstractTableModel>
#include <QIdentityProxyModel>
#include <QWidget>

#include "Measurement.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableView;

namespace kdx::view {

class FeatureTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The verdict and what it rests on first; where the feature lies after.
    enum Column { Name, Type, Points, Size, Form, Nominal, Tol, Deviation, Verdict, Position, Direction, ColumnCount };
    explicit FeatureTableModel(Measurement &m, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

private:
    Measurement &m_;
    int rows_ = 0;
};

// The points table's x, y, z in the frame the measurement shows.
class FramedPointModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    FramedPointModel(Measurement &m, QObject *parent = nullptr);
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

private:
    Measurement &m_;
};

class FeaturesPanel : public QWidget {
    Q_OBJECT
public:
    explicit FeaturesPanel(Measurement &m, QWidget *parent = nullptr);
    QTableView *table() const { return table_; }
    FeatureTableModel *model() const { return model_; }
    // The relations of the two selected features, as shown.
    QString relationsText() const;
    // Selects these rows of the table (for the tests and the window).
    void selectRows(const std::vector<int> &rows);
    // Adds the construction offered under this label ("Intersection point", …).
    bool constructOffered(const QString &label);
    QStringList offeredConstructions() const;

private:
    void selectionChanged();
    void showRelations();

    Measurement &m_;
    QTableView *table_ = nullptr;
    FeatureTableModel *model_ = nullptr;
    QLabel *frame_label_ = nullptr;
    QLabel *relations_ = nullptr;
    QWidget *buttons_ = nullptr;
    QPushButton *remove_ = nullptr;
    std::vector<std::pair<QString, Construct>> offered_;
    bool syncing_ = false;
};

// The part frame: 3-2-1 from features, or a best fit to nominal points, and
// the switch between the part and the measuring frame.
class FramePanel : public QWidget {
    Q_OBJECT
public:
    FramePanel(Measurement &m, ViewPrompts &prompts, QWidget *parent = nullptr);
    QComboBox *primary() const { return boxes_[0]; }
    QComboBox *secondary() const { return boxes_[1]; }
    QComboBox *secondaryTo() const { return boxes_[2]; }
    QComboBox *origin() const { return boxes_[3]; }
    QCheckBox *partFrame() const { return show_part_; }
    QString residualsText() const;
    bool align321();

private:
    void refresh();

    Measurement &m_;
    ViewPrompts &prompts_;
    QComboBox *boxes_[4] = {};
    QCheckBox *flip_z_ = nullptr, *flip_x_ = nullptr, *show_part_ = nullptr;
    QLabel *state_ = nullptr;
    QLabel *residuals_ = nullptr;
};

} // namespace kdx::view
