#include "designfont.h"

#include <QFontMetrics>
#include <QWidget>
#include <cmath>

namespace kdx::ui {

QFont designed_font(double pixels, const QWidget *exact_on) {
    QFont f;
    // Faces with the metrics of the designed one first, then any sans serif
    // at the same height: the layouts were made for those widths.
    f.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial"),
                   QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    f.setStyleHint(QFont::SansSerif);
    if (exact_on != nullptr)
        f.setPointSizeF(pixels * 72.0 / exact_on->logicalDpiY());
    else
        f.setPixelSize(static_cast<int>(std::lround(pixels)));
    return f;
}

void fit_caption(QWidget *w, const QString &text, int room) {
    QFont f = w->font();
    int width = QFontMetrics(f).horizontalAdvance(text);
    if (width <= room || width <= 0) return;
    // Stretch is a percentage of the face's normal width; glyph widths are
    // rounded per glyph, so step down until the whole text fits.
    for (int stretch = std::max(50, static_cast<int>(100.0 * room / width)); stretch >= 50; --stretch) {
        f.setStretch(stretch);
        width = QFontMetrics(f).horizontalAdvance(text);
        if (width <= room) break;
    }
    w->setFont(f);
}

} // namespace kdx::ui
