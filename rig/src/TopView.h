// Top view of the rig: bases, cords and probe seen from above; the probe
// can be dragged.
#pragma once

#include <QPointF>
#include <QWidget>

#include "RigModel.h"

namespace kdx::rig {

class TopView : public QWidget {
    Q_OBJECT
public:
    explicit TopView(RigModel &model, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {520, 460}; }
    QSize minimumSizeHint() const override { return {300, 260}; }

signals:
    void probeDragged(); // the probe has been placed by the mouse

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    struct Frame {
        double x0, y0, k; // rig mm -> pixels: px = ox + (x - x0) k, py = oy - (y - y0) k
        double ox, oy;
    };
    Frame frame() const;
    QPointF to_px(const Frame &f, double x, double y) const;
    void place_at(QPointF px);

    RigModel &model_;
    bool dragging_ = false;
};

} // namespace kdx::rig
