// The designed faces and sizes, shared by the program's windows.
#pragma once

#include <QFont>
#include <QString>

class QWidget;

namespace kdx::ui {

// The designed face, else one with its metrics, else any sans serif, at
// `pixels` device-independent pixels.  By default the size is whole pixels;
// with `exact_on` it is a point size at that widget's logical DPI, which
// keeps the fraction a whole pixel size would lose.
QFont designed_font(double pixels, const QWidget *exact_on = nullptr);

// A stand-in face may be wider than the designed one.  Narrows `w`'s font
// (horizontal stretch, same height) just enough that `text` takes at most
// `room` pixels, so that a caption neither clips nor runs into the next
// control; a caption that fits keeps its font as it is.
void fit_caption(QWidget *w, const QString &text, int room);

} // namespace kdx::ui
