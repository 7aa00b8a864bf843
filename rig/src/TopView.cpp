/*
 * Draws the rig from above and turns drags with the left button into probe positions. Painting and
 * dragging both take their scale and offsets from frame(), worked out anew from the model's bases
 * and the widget's size, so a point drawn and a point clicked agree. A drag writes the new
 * position to the shared RigModel, emits probeDragged() and asks for a repaint, which reads the
 * position back from the model. The widget itself remembers only whether a drag is under way.
 */
#include "TopView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace kdx::rig {

namespace {
// Cord colours, also used by the status area.
const QColor kCordColour[3] = {QColor(200, 40, 40), QColor(30, 130, 40), QColor(40, 80, 210)};
constexpr double kMarginMm = 450.0; // room around the bases for the working volume
} // namespace

TopView::TopView(RigModel &model, QWidget *parent) : QWidget(parent), model_(model) {
    // Without tracking, Qt sends move events only while a mouse button is held.
    setMouseTracking(false);
    setCursor(Qt::CrossCursor);
    setToolTip(tr("Drag to move the probe; its height is on the slider"));
    setAutoFillBackground(false);
}

TopView::Frame TopView::frame() const {
    // Fixed by the bases only, so that the view does not rescale under a drag.
    const auto &b = model_.params().base;
    double xmin = b[0].x, xmax = b[0].x, ymin = b[0].y, ymax = b[0].y;
    for (const Vec3 &v : b) {
        xmin = std::min(xmin, v.x);
        xmax = std::max(xmax, v.x);
        ymin = std::min(ymin, v.y);
        ymax = std::max(ymax, v.y);
    }
    xmin -= kMarginMm;
    xmax += kMarginMm;
    ymin -= kMarginMm;
    ymax += kMarginMm;
    const double w = std::max(1.0, xmax - xmin), h = std::max(1.0, ymax - ymin);
    // One scale serves both axes, so the smaller ratio wins and shapes stay true. Bases spanning
    // 1000 x 800 mm become 1900 x 1700 with the margins; in 520 x 460 pixels the ratios are 0.2726
    // and 0.2694, so the height decides and the spare width is split left and right.
    const double k = std::min((width() - 2.0) / w, (height() - 2.0) / h);
    Frame f{};
    f.k = k;
    f.x0 = xmin;
    f.y0 = ymin;
    f.ox = (width() - w * k) / 2.0;
    // Rig y grows upwards and pixel y downwards, so oy is the bottom edge of the drawing and to_px
    // subtracts from it.
    f.oy = height() - (height() - h * k) / 2.0;
    return f;
}

QPointF TopView::to_px(const Frame &f, double x, double y) const {
    return {f.ox + (x - f.x0) * f.k, f.oy - (y - f.y0) * f.k};
}

void TopView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(250, 250, 246));
    const Frame f = frame();
    const auto &prm = model_.params();
    const auto &b = prm.base;

    // 500 mm grid.
    p.setPen(QPen(QColor(225, 225, 218), 1));
    const double step = 500.0;
    for (double x = std::ceil(f.x0 / step) * step; to_px(f, x, 0).x() < width(); x += step)
        p.drawLine(QPointF(to_px(f, x, 0).x(), 0), QPointF(to_px(f, x, 0).x(), height()));
    for (double y = std::ceil(f.y0 / step) * step; to_px(f, 0, y).y() > 0; y += step)
        p.drawLine(QPointF(0, to_px(f, 0, y).y()), QPointF(width(), to_px(f, 0, y).y()));

    // The base triangle.
    QPainterPath tri;
    tri.moveTo(to_px(f, b[0].x, b[0].y));
    tri.lineTo(to_px(f, b[1].x, b[1].y));
    tri.lineTo(to_px(f, b[2].x, b[2].y));
    tri.closeSubpath();
    p.setPen(QPen(QColor(170, 170, 160), 1, Qt::DashLine));
    p.setBrush(QColor(236, 236, 226));
    p.drawPath(tri);

    // Cords: from each base towards where the mode takes it, as far as it is out.
    const Vec3 probe = model_.probe();
    const auto ext = model_.extensions();
    for (int c = 0; c < 3; ++c) {
        Vec3 end = b[c];
        // It stays 0 in the zero position, which makes the fraction below 0 and leaves the cord at
        // its base.
        double full = 0.0; // extension when the cord reaches `end`
        switch (model_.mode()) {
        case Mode::ZeroPosition: break;
        case Mode::CalibrationBar: {
            // The bar lies outwards from the base, away from the other two.
            const Vec3 centre = (b[0] + b[1] + b[2]) * (1.0 / 3.0);
            Vec3 out = b[c] - centre;
            out.z = 0.0;
            const double n = norm(out);
            end = n > 0 ? b[c] + out * (prm.bar_length / n) : b[c];
            full = prm.bar_length;
            // bar_cord() counts from 1, c from 0.
            if (c == model_.bar_cord() - 1) {
                p.setPen(QPen(QColor(150, 120, 60), 7, Qt::SolidLine, Qt::FlatCap));
                p.drawLine(to_px(f, b[c].x, b[c].y), to_px(f, end.x, end.y));
            }
            break;
        }
        case Mode::BaseDistances:
            // Each cord goes to the next base in turn: 1 to 2, 2 to 3, 3 to 1.
            end = b[(c + 1) % 3];
            full = norm(end - b[c]);
            break;
        case Mode::Probe:
            end = probe;
            // The top cord covers part of the way: 1200 mm to the probe with a top cord of 200
            // needs an extension of 1000, so 500 draws the line half way.
            full = norm(probe - b[c]) - prm.top_cord[c];
            break;
        }
        // The clamp keeps the tip between base and target; a full length of zero or less draws no
        // cord and avoids the division.
        const double frac = full > 0.0 ? std::clamp(ext[c] / full, 0.0, 1.0) : 0.0;
        const Vec3 tip = b[c] + (end - b[c]) * frac;
        p.setPen(QPen(kCordColour[c], 2));
        p.drawLine(to_px(f, b[c].x, b[c].y), to_px(f, tip.x, tip.y));
    }

    // Bases.
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    for (int c = 0; c < 3; ++c) {
        const QPointF at = to_px(f, b[c].x, b[c].y);
        p.setPen(QPen(Qt::black, 1));
        p.setBrush(kCordColour[c]);
        p.drawRect(QRectF(at.x() - 6, at.y() - 6, 12, 12));
        p.setPen(Qt::black);
        p.drawText(at + QPointF(9, -8), tr("Base %1").arg(c + 1));
    }

    // Probe, with its height.
    const QPointF pp = to_px(f, probe.x, probe.y);
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(model_.mode() == Mode::Probe ? QColor(255, 200, 40) : QColor(220, 220, 220));
    p.drawEllipse(pp, 8, 8);
    p.setFont(font());
    const QString label = tr("probe, z %1 mm").arg(probe.z, 0, 'f', 1);
    QPointF lp = pp + QPointF(12, 4);
    // Near the right edge the label moves to the left of the probe so that it is not cut off.
    if (lp.x() + QFontMetricsF(font()).horizontalAdvance(label) > width())
        lp.setX(pp.x() - 12 - QFontMetricsF(font()).horizontalAdvance(label));
    p.drawText(lp, label);

    // Compass of the rig's own axes.
    p.setPen(QPen(QColor(90, 90, 90), 1));
    const QPointF o(14, height() - 14);
    p.drawLine(o, o + QPointF(28, 0));
    p.drawLine(o, o + QPointF(0, -28));
    p.drawText(o + QPointF(31, 4), "x");
    p.drawText(o + QPointF(-3, -31), "y");
}

// The inverse of to_px(). A top view says nothing about height, so the probe keeps its present z.
void TopView::place_at(QPointF px) {
    const Frame f = frame();
    if (f.k <= 0.0) return;
    const double x = f.x0 + (px.x() - f.ox) / f.k;
    const double y = f.y0 + (f.oy - px.y()) / f.k;
    const Vec3 now = model_.probe();
    model_.place_probe({x, y, now.z});
    emit probeDragged();
    update();
}

void TopView::mousePressEvent(QMouseEvent *e) {
    if (e->button() != Qt::LeftButton) return;
    dragging_ = true;
    place_at(e->position());
}

void TopView::mouseMoveEvent(QMouseEvent *e) {
    // Qt goes on sending moves to the pressed widget when the cursor leaves it; the clamp stops
    // the probe at the edge of the view.
    if (dragging_) place_at(QPointF(std::clamp(e->position().x(), 0.0, double(width())),
                                    std::clamp(e->position().y(), 0.0, double(height()))));
}

void TopView::mouseReleaseEvent(QMouseEvent *e) {
    if (e->button() == Qt::LeftButton) dragging_ = false;
}

} // namespace kdx::rig
