// 3-2-1 on the model's faces: the primary plane, the secondary (an axis,
// or the line from one centre to another) and the origin's centre, chosen
// among the features that have a nominal from the model.
#pragma once

#include <QDialog>
#include <vector>

#include "fit.h"

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;

namespace kdx::view {

class FaceFrameDialog : public QDialog {
    Q_OBJECT
public:
    struct Choice {
        QString name;
        kdx::features::Kind kind = kdx::features::Kind::Plane;
        QString face; // where its nominal comes from, "model face 7"
    };
    explicit FaceFrameDialog(const std::vector<Choice> &features, QWidget *parent = nullptr);

    QComboBox *primary() const { return primary_; }
    QComboBox *secondary() const { return secondary_; }
    QComboBox *secondaryTo() const { return to_; } // its first entry: none (the secondary is an axis)
    QComboBox *origin() const { return origin_; }
    QCheckBox *thenBestFit() const { return best_fit_; }
    // The chosen features' names; empty `secondaryToName` for an axis.
    QString primaryName() const;
    QString secondaryName() const;
    QString secondaryToName() const;
    QString originName() const;

private:
    void update();

    QComboBox *primary_ = nullptr, *secondary_ = nullptr, *to_ = nullptr, *origin_ = nullptr;
    QCheckBox *best_fit_ = nullptr;
    QLabel *missing_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
    std::vector<Choice> features_;
};

} // namespace kdx::view
