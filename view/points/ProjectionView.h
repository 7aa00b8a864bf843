// One view of the points: top (x-y), front (x-z), side (y-z) or an orbiting
// 3D view.  Plain QPainter, so it paints offscreen as on screen.
#pragma once

#include <QFontMetrics>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QWidget>
#include <Eigen/Geometry>
#include <cmath>

#include "Document.h"
#include "outline.h"

namespace kdx::view {

class Measurement;
class Inspection;

class ProjectionView : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Top, Front, Side, Orbit };

    ProjectionView(Document &doc, Kind kind, QWidget *parent = nullptr);

    Kind kind() const { return kind_; }
    // Draws its features and shows everything in the frame it names.
    void setMeasurement(const Measurement *m);
    // Draws the part's model and colours the points by their deviation.
    void setInspection(const Inspection *i);
    QString title() const;
    // Where a point lands in the widget, with the current fit and zoom.
    QPointF toScreen(const Vec3 &p) const;
    // The entry nearest to a widget position within `radius` px, or -1.
    int entryAt(QPointF pos, double radius = 8) const;
    void resetView();
    void orbit(double dyaw_deg, double dpitch_deg);
    double yaw() const { return yaw_; }
    double pitch() const { return pitch_; }
    double zoom() const { return zoom_; }
    // Bar ends to measure next (the calibration's targets), drawn as
    // crosshairs numbered 1 and 2 with `label`; empty: none.
    struct Target {
        Vec3 p = Vec3::Zero();
        QString label;
        bool redo = false;
    };
    void setTargets(const QList<Target> &t);
    const QList<Target> &targets() const { return targets_; }
    // The 3D view's axis marker: where a unit axis of the frame shown
    // points, in view units (up positive), at most 1 long.
    QPointF axisMarker(const Vec3 &axis) const;
    // Entries the last paint showed (for timing tests).
    std::size_t paintedEntries() const { return painted_entries_; }

    QSize sizeHint() const override { return {360, 260}; }
    QSize minimumSizeHint() const override { return {100, 80}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *) override;
    void mouseMoveEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *) override;

private:
    // What every layer of one paint shares.
    struct PaintContext {
        const std::vector<Entry> &es;
        QFontMetrics fm;
        bool label_all; // few enough points to number each
    };
    // One layer of the picture; kLayers (ProjectionView.cpp) lists them in
    // the order they are painted, and says where a new kind goes.
    using Layer = void (ProjectionView::*)(QPainter &, const PaintContext &);
    static const Layer kLayers[];
    void paintBases(QPainter &p, const PaintContext &c);
    void paintModel(QPainter &p, const PaintContext &c);
    Eigen::Vector3d modelToward() const;
    void paintModelShaded(QPainter &p);
    void paintModelLines(QPainter &p);
    // A point's colour: by deviation while there are deviations, else by
    // its uncertainty.  An index into kDotColours (ProjectionView.cpp).
    int dotColour(int entry) const;
    void paintPath(QPainter &p, const PaintContext &c);
    void paintFeatures(QPainter &p, const PaintContext &c);
    QPointF paintOutline(QPainter &p, const kdx::features::Outline &o, const Eigen::Vector3d &look, const QColor &fill,
                         const QColor &colour);
    void paintTargets(QPainter &p, const PaintContext &c);
    void paintDots(QPainter &p, const PaintContext &c);
    void paintLabels(QPainter &p, const PaintContext &c);
    void paintSelection(QPainter &p, const PaintContext &c);
    void paintSelectionBehind(QPainter &p, const PaintContext &c);
    void paintFrame(QPainter &p, const PaintContext &c);

    QPointF plane(const Vec3 &p) const; // 2D coordinates before fitting, mm
    // The same of a point already in the frame shown.
    QPointF planeShown(const Eigen::Vector3d &p) const;
    QPointF toScreenShown(const Eigen::Vector3d &p) const;
    void fit() const;

    Document &doc_;
    const Measurement *measurement_ = nullptr;
    const Inspection *inspection_ = nullptr;
    Kind kind_;
    double yaw_ = -35, pitch_ = 25; // degrees, 3D view only
    double zoom_ = 1;
    QPointF pan_;
    // Fit of the plane coordinates into the widget, refreshed every paint.
    mutable double scale_ = 1;
    mutable QPointF centre_;
    // The points' extent in plane coordinates, over the first `count`
    // entries: a paint adds only the lines that arrived since, not a pass
    // over every point.  Made anew when the points are replaced, the frame
    // moves, or the 3D view turns.
    struct Extent {
        bool valid = false;
        std::size_t count = 0;
        double yaw = 0, pitch = 0;
        double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    };
    mutable Extent extent_;
    QPoint press_;
    QPoint last_;
    bool dragged_ = false;
    // A large set's dots, kept between paints: a new line then draws one
    // dot instead of all of them.  Redrawn whole when the view moves or the
    // colours or the points change otherwise.
    QImage dots_;
    std::size_t dots_count_ = 0;
    QList<double> dots_key_;
    std::size_t painted_entries_ = 0;
    // A large selection's marks, kept the same way: redrawn when the view
    // moves or the selection or the points change.
    QImage marks_;
    QList<double> marks_key_;
    // The model's picture, kept the same way.
    QImage model_;
    QList<double> model_key_;
    QList<Target> targets_;
};

QColor gradeColour(Grade g);

} // namespace kdx::view
