/*
 * Offers a plane, a secondary direction and an origin for a 3-2-1 alignment, and enables Align
 * only when the picks can define a frame. The constructor sorts the given features into four boxes
 * by kind, storing the feature's name as the item's data. A change in a box runs update(), which
 * reads the picks back by name, switches the second centre on or off and shows why Align is
 * disabled. The caller reads the picks through the name getters.
 */
#include "FaceFrameDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kdx::view {

namespace {

using kdx::features::Kind;

// A line gives a direction just as a cylinder's or a cone's axis does. Plane is in neither group,
// which update() uses.
bool isAxis(Kind k) { return k == Kind::Cylinder || k == Kind::Cone || k == Kind::Line; }
bool isCentre(Kind k) { return k == Kind::Circle || k == Kind::Sphere || k == Kind::Point; }

} // namespace

FaceFrameDialog::FaceFrameDialog(const std::vector<Choice> &features, QWidget *parent)
    : QDialog(parent), features_(features) {
    setWindowTitle(tr("3-2-1 on the model's faces"));
    auto *col = new QVBoxLayout(this);
    auto *intro = new QLabel(tr("The points are aligned so that these features lie as their faces of the model do: "
                                "the plane sets the direction square to it, the axis (or the line from one centre to "
                                "another) the direction in it, and the centre the origin. Only features whose points "
                                "lie on one face of the model, of their own kind, are listed."));
    intro->setWordWrap(true);
    col->addWidget(intro);

    primary_ = new QComboBox;
    secondary_ = new QComboBox;
    to_ = new QComboBox;
    origin_ = new QComboBox;
    // The empty name has to stay at index 0: update() returns to it for an axis, and an empty
    // secondaryToName() means that no second centre is chosen.
    to_->addItem(tr("— (the secondary is an axis)"), QString());
    for (const Choice &c : features_) {
        // A circle lands in three boxes (secondary, towards, origin), a cylinder in the secondary
        // alone and a plane in the primary alone.
        const QString text = tr("%1 — %2 (%3)").arg(c.name, c.face, QString::fromLatin1(kdx::features::kind_name(c.kind)));
        if (c.kind == Kind::Plane) primary_->addItem(text, c.name);
        if (isAxis(c.kind) || isCentre(c.kind)) secondary_->addItem(text, c.name);
        if (isCentre(c.kind)) {
            to_->addItem(text, c.name);
            origin_->addItem(text, c.name);
        }
    }
    auto *form = new QFormLayout;
    form->addRow(tr("Primary plane"), primary_);
    form->addRow(tr("Secondary axis, or centre"), secondary_);
    form->addRow(tr("… towards the centre"), to_);
    form->addRow(tr("Origin (centre)"), origin_);
    col->addLayout(form);
    best_fit_ = new QCheckBox(tr("Then best fit all points from there"));
    col->addWidget(best_fit_);
    missing_ = new QLabel;
    missing_->setWordWrap(true);
    missing_->setStyleSheet(QStringLiteral("color: #a03000"));
    col->addWidget(missing_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons_->button(QDialogButtonBox::Ok)->setText(tr("Align"));
    col->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected only after the boxes are filled and the label and buttons exist, because update()
    // uses them all; the call below sets the first state.
    for (QComboBox *b : {primary_, secondary_, to_, origin_})
        connect(b, &QComboBox::currentIndexChanged, this, &FaceFrameDialog::update);
    update();
}

QString FaceFrameDialog::primaryName() const { return primary_->currentData().toString(); }
QString FaceFrameDialog::secondaryName() const { return secondary_->currentData().toString(); }
QString FaceFrameDialog::secondaryToName() const { return to_->isEnabled() ? to_->currentData().toString() : QString(); }
QString FaceFrameDialog::originName() const { return origin_->currentData().toString(); }

void FaceFrameDialog::update() {
    // Plane, neither axis nor centre, stands for "no secondary found", as when its box is empty.
    Kind secondary = Kind::Plane;
    for (const Choice &c : features_)
        if (c.name == secondaryName()) secondary = c.kind;
    // A centre as the secondary needs a second one to point to.
    const bool centre = isCentre(secondary);
    to_->setEnabled(centre);
    // When this changes the index it runs update() a second time, nested; that call finds index 0
    // already set and goes no deeper.
    if (!centre) to_->setCurrentIndex(0);
    QStringList missing;
    if (primary_->count() == 0) missing << tr("a plane");
    if (secondary_->count() == 0) missing << tr("an axis (cylinder or cone) or two centres");
    if (origin_->count() == 0) missing << tr("a centre (circle or sphere)");
    QString why;
    // Missing kinds come first, since no pick can cure them. With a plane and a single circle
    // nothing is missing, but the circle can only point to itself, so Align stays off.
    if (!missing.isEmpty())
        why = tr("No %1 has a nominal from the model. Fit it to points on one face of the model.").arg(missing.join(tr(", no ")));
    else if (centre && (secondaryToName().isEmpty() || secondaryToName() == secondaryName()))
        why = tr("Choose the centre the secondary points to: another one than its own.");
    missing_->setText(why);
    missing_->setVisible(!why.isEmpty());
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(why.isEmpty());
}

} // namespace kdx::view
