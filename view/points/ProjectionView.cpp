#include "ProjectionView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <cmath>

#include "Inspection.h"
#include "Measurement.h"

namespace kdx::view {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Numbers beside every point only while they stay readable.
constexpr std::size_t kLabelAll = 300;
// The path in file order only while it helps more than it clutters.
constexpr std::size_t kPathMax = 2000;
// Above this many points they are drawn as plain square dots without
// antialiasing: a paint then stays within a few milliseconds.
constexpr std::size_t kDotsFrom = 2000;
// Selected points are ringed and numbered one by one up to this many.
constexpr std::size_t kRingEach = 300;

// The dots' radius: smaller as they crowd.
double dotRadius(std::size_t entries) { return entries >= kDotsFrom ? (entries > 20000 ? 1.0 : 1.5) : 3.5; }

const QColor kBaseColour[3] = {QColor(200, 40, 40), QColor(30, 150, 60), QColor(40, 80, 210)};
// The model: its shaded surface and its lines.
const QColor kModelColour(150, 170, 200);
const QColor kModelLine(70, 85, 110);
// The dots' colours: the four grades, then within, above and below the
// tolerance, then a point without a deviation while others have one.
enum { kWithin = 4, kAbove = 5, kBelow = 6, kNoDeviation = 7, kDotColours = 8 };

} // namespace

QColor gradeColour(Grade g) {
    switch (g) {
    case Grade::Good: return QColor(30, 160, 60);
    case Grade::Fair: return QColor(230, 150, 0);
    case Grade::Poor: return QColor(210, 30, 30);
    case Grade::Unknown: break;
    }
    return QColor(70, 100, 160);
}

ProjectionView::ProjectionView(Document &doc, Kind kind, QWidget *parent)
    : QWidget(parent), doc_(doc), kind_(kind) {
    setMouseTracking(false);
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&doc_, &Document::appended, this, qOverload<>(&QWidget::update));
    connect(&doc_, &Document::reset, this, [this] {
        extent_.valid = false;
        dots_key_.clear();
        marks_key_.clear();
        model_key_.clear();
        update();
    });
    connect(&doc_, &Document::selectionChanged, this, [this] {
        marks_key_.clear();
        update();
    });
    connect(&doc_, &Document::gradesChanged, this, [this] {
        dots_key_.clear();
        update();
    });
    setToolTip(kind_ == Kind::Orbit ? tr("Drag to orbit, wheel to zoom, double-click to reset; click a point to select it, "
                                         "Ctrl+click to add it")
                                    : tr("Drag to pan, wheel to zoom, double-click to reset; click a point to select it, "
                                         "Ctrl+click to add it"));
}

QString ProjectionView::title() const {
    switch (kind_) {
    case Kind::Top: return tr("Top (x–y)");
    case Kind::Front: return tr("Front (x–z)");
    case Kind::Side: return tr("Side (y–z)");
    case Kind::Orbit: return tr("3D");
    }
    return {};
}

void ProjectionView::setInspection(const Inspection *i) {
    inspection_ = i;
    const auto again = [this] {
        dots_key_.clear();
        model_key_.clear();
        update();
    };
    connect(i, &Inspection::modelChanged, this, again);
    connect(i, &Inspection::poseChanged, this, again);
    connect(i, &Inspection::deviationsChanged, this, again);
    connect(i, &Inspection::coloursChanged, this, again);
}

void ProjectionView::setMeasurement(const Measurement *m) {
    measurement_ = m;
    connect(m, &Measurement::changed, this, qOverload<>(&QWidget::update));
    connect(m, &Measurement::selectedChanged, this, qOverload<>(&QWidget::update));
    connect(m, &Measurement::frameChanged, this, [this] {
        extent_.valid = false;
        dots_key_.clear();
        marks_key_.clear();
        model_key_.clear();
        update();
    });
}

QPointF ProjectionView::plane(const Vec3 &p) const {
    if (measurement_ && measurement_->features().part_frame_shown())
        return planeShown(measurement_->frame().point(p));
    return planeShown(p);
}

QPointF ProjectionView::axisMarker(const Vec3 &axis) const {
    // The axes of the frame shown, whose coordinates the table lists: a
    // direction, which the frame's origin does not move.
    return planeShown(axis);
}

QPointF ProjectionView::planeShown(const Eigen::Vector3d &v) const {
    const Vec3 p{v.x(), v.y(), v.z()};
    switch (kind_) {
    case Kind::Top: return {p.x(), p.y()};
    case Kind::Front: return {p.x(), p.z()};
    case Kind::Side: return {p.y(), p.z()};
    case Kind::Orbit: break;
    }
    const double cy = std::cos(yaw_ * kPi / 180), sy = std::sin(yaw_ * kPi / 180);
    const double cp = std::cos(pitch_ * kPi / 180), sp = std::sin(pitch_ * kPi / 180);
    const double rx = cy * p.x() - sy * p.y(), ry = sy * p.x() + cy * p.y();
    return {rx, p.z() * cp + ry * sp};
}

void ProjectionView::fit() const {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    auto take = [&](const Vec3 &p) {
        const QPointF q = plane(p);
        x0 = std::min(x0, q.x());
        x1 = std::max(x1, q.x());
        y0 = std::min(y0, q.y());
        y1 = std::max(y1, q.y());
    };
    // With a model the views show the part: the bases, metres away, would
    // leave it a few pixels wide.
    const bool part = inspection_ && inspection_->hasModel() && !inspection_->displayVertices().empty();
    const Setup &s = doc_.set.setup();
    if (s.ok && !part)
        for (const Vec3 &b : s.base) take(b);
    const auto &es = doc_.set.entries();
    if (!extent_.valid || es.size() < extent_.count ||
        (kind_ == Kind::Orbit && (extent_.yaw != yaw_ || extent_.pitch != pitch_)))
        extent_ = Extent{true, 0, yaw_, pitch_};
    for (std::size_t i = extent_.count; i < es.size(); ++i) {
        if (es[i].illegal) continue;
        const QPointF q = plane(es[i].p);
        extent_.x0 = std::min(extent_.x0, q.x());
        extent_.x1 = std::max(extent_.x1, q.x());
        extent_.y0 = std::min(extent_.y0, q.y());
        extent_.y1 = std::max(extent_.y1, q.y());
    }
    extent_.count = es.size();
    x0 = std::min(x0, extent_.x0);
    x1 = std::max(x1, extent_.x1);
    y0 = std::min(y0, extent_.y0);
    y1 = std::max(y1, extent_.y1);
    for (const Target &t : targets_) take(t.p);
    if (part) {
        // The corners of the model's box, where the pose puts them.
        const kdx::inspect::Pose &pose = inspection_->pose();
        const Eigen::Vector3d lo = inspection_->model()->box_min(), hi = inspection_->model()->box_max();
        for (int k = 0; k < 8; ++k) {
            const Eigen::Vector3d c(k & 1 ? hi.x() : lo.x(), k & 2 ? hi.y() : lo.y(), k & 4 ? hi.z() : lo.z());
            take(pose.rotation.transpose() * (c - pose.translation));
        }
    }
    if (!(x0 <= x1)) {
        x0 = y0 = 0;
        x1 = y1 = 1000;
    }
    const double w = std::max(x1 - x0, 1.0), h = std::max(y1 - y0, 1.0);
    const double margin = 28;
    scale_ = std::min((width() - 2 * margin) / w, (height() - 2 * margin - 14) / h) * zoom_;
    if (!(scale_ > 0)) scale_ = 1e-3;
    centre_ = {(x0 + x1) / 2, (y0 + y1) / 2};
}

QPointF ProjectionView::toScreen(const Vec3 &p) const {
    const QPointF q = plane(p);
    return {width() / 2.0 + (q.x() - centre_.x()) * scale_ + pan_.x(),
            height() / 2.0 + 7 - (q.y() - centre_.y()) * scale_ + pan_.y()};
}

QPointF ProjectionView::toScreenShown(const Eigen::Vector3d &p) const {
    const QPointF q = planeShown(p);
    return {width() / 2.0 + (q.x() - centre_.x()) * scale_ + pan_.x(),
            height() / 2.0 + 7 - (q.y() - centre_.y()) * scale_ + pan_.y()};
}

int ProjectionView::entryAt(QPointF pos, double radius) const {
    fit();
    int best = -1;
    double best_d = radius * radius;
    const auto &es = doc_.set.entries();
    for (std::size_t i = 0; i < es.size(); ++i) {
        if (es[i].illegal) continue;
        const QPointF d = toScreen(es[i].p) - pos;
        const double dd = d.x() * d.x() + d.y() * d.y();
        if (dd <= best_d) {
            best_d = dd;
            best = static_cast<int>(i);
        }
    }
    return best;
}

void ProjectionView::resetView() {
    zoom_ = 1;
    pan_ = {};
    yaw_ = -35;
    pitch_ = 25;
    update();
}

void ProjectionView::orbit(double dyaw, double dpitch) {
    yaw_ = std::fmod(yaw_ + dyaw, 360.0);
    pitch_ = std::clamp(pitch_ + dpitch, -90.0, 90.0);
    update();
}

// The picture, bottom to top.  Each layer paints one kind of thing from the
// document; a new kind (such as fitted lines, planes and circles) is a new
// member function of the same form, given its place here: fitted features
// belong after the path and before the dots, so that the measured points
// stay on top and can still be picked.  The calibration's targets go there
// too: the point measured on a target covers its centre.  The part's model
// lies under everything measured.
const ProjectionView::Layer ProjectionView::kLayers[] = {
    &ProjectionView::paintBases,     &ProjectionView::paintModel, &ProjectionView::paintPath,  &ProjectionView::paintFeatures, &ProjectionView::paintTargets, &ProjectionView::paintSelectionBehind, &ProjectionView::paintDots,
    &ProjectionView::paintLabels,    &ProjectionView::paintSelection, &ProjectionView::paintFrame,
};

void ProjectionView::paintEvent(QPaintEvent *) {
    fit();
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setRenderHint(QPainter::Antialiasing, doc_.set.entries().size() < kDotsFrom);
    const PaintContext c{doc_.set.entries(), QFontMetrics(font()), doc_.set.point_count() <= kLabelAll};
    for (const Layer layer : kLayers) {
        p.save();
        (this->*layer)(p, c);
        p.restore();
    }
    painted_entries_ = c.es.size();
}

namespace {

// Where the viewer is, seen from the frame shown: out of the screen.
Eigen::Vector3d towardViewer(ProjectionView::Kind k, double yaw, double pitch) {
    switch (k) {
    case ProjectionView::Kind::Top: return Eigen::Vector3d::UnitZ();
    case ProjectionView::Kind::Front: return -Eigen::Vector3d::UnitY();
    case ProjectionView::Kind::Side: return Eigen::Vector3d::UnitX();
    case ProjectionView::Kind::Orbit: break;
    }
    const double cy = std::cos(yaw * kPi / 180), sy = std::sin(yaw * kPi / 180);
    const double cp = std::cos(pitch * kPi / 180), sp = std::sin(pitch * kPi / 180);
    return {-sy * cp, -cy * cp, sp};
}

} // namespace

// The model: shaded with its edges in the 3D view, its sharp edges and its
// silhouette in the others.  Drawn from the display mesh, placed in the
// measuring frame by the pose.
void ProjectionView::paintModel(QPainter &p, const PaintContext &) {
    if (!inspection_ || inspection_->displayVertices().empty()) return;
    // Kept between paints: new points then cost no redraw of the model.
    const qreal dpr = devicePixelRatioF();
    const QList<double> key{double(width()), double(height()), dpr, scale_, centre_.x(), centre_.y(),
                            pan_.x(), pan_.y(), yaw_, pitch_};
    if (key != model_key_) {
        model_ = QImage((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        model_.setDevicePixelRatio(dpr);
        model_.fill(Qt::transparent);
        QPainter mp(&model_);
        mp.setRenderHint(QPainter::Antialiasing, kind_ != Kind::Orbit);
        if (kind_ == Kind::Orbit) paintModelShaded(mp);
        else paintModelLines(mp);
        model_key_ = key;
    }
    p.drawImage(QPointF(0, 0), model_);
}

namespace {

// Screen positions and depths of the display mesh: the whole chain from
// the measuring frame to the screen is affine, so it is found once from
// the origin and the axes.
struct Placed {
    std::vector<QPointF> at;
    std::vector<float> depth;
    Eigen::Vector3d toward; // the viewer, measuring frame
};

template <typename ToScreen>
Placed place(const std::vector<Eigen::Vector3d> &vs, ToScreen to_screen, const Eigen::Vector3d &toward) {
    Placed out;
    const QPointF o = to_screen(Eigen::Vector3d::Zero());
    const QPointF ex = to_screen(Eigen::Vector3d::UnitX()) - o, ey = to_screen(Eigen::Vector3d::UnitY()) - o,
                  ez = to_screen(Eigen::Vector3d::UnitZ()) - o;
    out.at.resize(vs.size());
    out.depth.resize(vs.size());
    for (std::size_t i = 0; i < vs.size(); ++i) {
        const Eigen::Vector3d &v = vs[i];
        out.at[i] = o + ex * v.x() + ey * v.y() + ez * v.z();
        out.depth[i] = static_cast<float>(toward.dot(v));
    }
    out.toward = toward;
    return out;
}

} // namespace

// The model is held in the measuring frame: the viewer's direction is
// turned into it when the part frame is shown.
Eigen::Vector3d ProjectionView::modelToward() const {
    const Eigen::Vector3d toward = towardViewer(kind_, yaw_, pitch_);
    if (measurement_ && measurement_->features().part_frame_shown())
        return measurement_->frame().from_measuring.linear().transpose() * toward;
    return toward;
}

void ProjectionView::paintModelShaded(QPainter &p) {
    const DisplayMesh &m = inspection_->displayMesh();
    const std::vector<Eigen::Vector3d> &ns = inspection_->displayNormals();
    const Eigen::Vector3d toward = modelToward();
    const Placed pl = place(inspection_->displayVertices(), [this](const Eigen::Vector3d &v) { return toScreen(v); }, toward);
    // Far to near, so that the near triangles cover the far ones.  A
    // closed surface shows only the fronts of its triangles.
    std::vector<std::pair<float, std::uint32_t>> order;
    order.reserve(m.triangles.size());
    for (std::uint32_t k = 0; k < m.triangles.size(); ++k) {
        if (m.closed && ns[k].dot(toward) <= 0) continue;
        const auto &t = m.triangles[k];
        order.push_back({pl.depth[t[0]] + pl.depth[t[1]] + pl.depth[t[2]], k});
    }
    std::sort(order.begin(), order.end());
    p.setRenderHint(QPainter::Antialiasing, false);
    const QPen edge(kModelLine, 1);
    p.setPen(Qt::NoPen);
    for (const auto &[depth, k] : order) {
        const auto &t = m.triangles[k];
        const QPointF tri[3] = {pl.at[t[0]], pl.at[t[1]], pl.at[t[2]]};
        // Lit from the viewer; both sides, so that open sheets show too.
        const double light = 0.35 + 0.65 * std::fabs(ns[k].dot(toward));
        p.setBrush(QColor::fromRgbF(float(kModelColour.redF() * light), float(kModelColour.greenF() * light),
                                    float(kModelColour.blueF() * light)));
        p.drawConvexPolygon(tri, 3);
        if (const std::uint8_t bits = m.edges[k]) {
            p.setPen(edge);
            for (int s = 0; s < 3; ++s)
                if (bits & (1u << s)) p.drawLine(tri[s], tri[(s + 1) % 3]);
            p.setPen(Qt::NoPen);
        }
    }
}

void ProjectionView::paintModelLines(QPainter &p) {
    const DisplayMesh &m = inspection_->displayMesh();
    const std::vector<Eigen::Vector3d> &ns = inspection_->displayNormals();
    const Eigen::Vector3d toward = modelToward();
    const Placed pl = place(inspection_->displayVertices(), [this](const Eigen::Vector3d &v) { return toScreen(v); }, toward);
    QVector<QLineF> lines;
    for (const DisplayMesh::Edge &e : m.edge_list) {
        bool draw = e.sharp;
        if (!draw && e.t1 >= 0) draw = (ns[std::size_t(e.t0)].dot(toward) > 0) != (ns[std::size_t(e.t1)].dot(toward) > 0);
        if (draw) lines.append(QLineF(pl.at[e.a], pl.at[e.b]));
    }
    p.setPen(QPen(kModelLine, 1));
    p.drawLines(lines);
}

int ProjectionView::dotColour(int entry) const {
    if (inspection_ && !inspection_->deviations().points.empty()) {
        const kdx::inspect::Deviation *d = inspection_->deviationOf(entry);
        if (!d) return kNoDeviation;
        const double t = inspection_->tolerance();
        return d->deviation > t ? kAbove : d->deviation < -t ? kBelow : kWithin;
    }
    return static_cast<int>(grade(doc_.set.entries()[std::size_t(entry)].q, doc_.thresholds));
}

namespace {

QColor dotColourOf(int k) {
    switch (k) {
    case kWithin: return Inspection::insideColour();
    case kAbove: return Inspection::aboveColour();
    case kBelow: return Inspection::belowColour();
    case kNoDeviation: return QColor(150, 150, 150);
    default: return gradeColour(static_cast<Grade>(k));
    }
}

} // namespace

// Bases and the base triangle.
void ProjectionView::paintBases(QPainter &p, const PaintContext &c) {
    const Setup &s = doc_.set.setup();
    if (!s.ok) return;
    p.setPen(QPen(QColor(150, 150, 150), 1.2, Qt::DashLine));
    QPolygonF tri;
    for (const Vec3 &b : s.base) tri << toScreen(b);
    p.drawPolygon(tri);
    for (int k = 0; k < 3; ++k) {
        const QPointF q = toScreen(s.base[k]);
        // Bases seen edge-on fall on one spot: their labels go one under the other.
        int under = 0;
        for (int j = 0; j < k; ++j) {
            const QPointF d = toScreen(s.base[j]) - q;
            if (d.x() * d.x() + d.y() * d.y() < 16) ++under;
        }
        p.setPen(Qt::NoPen);
        p.setBrush(kBaseColour[k]);
        p.drawRect(QRectF(q.x() - 5, q.y() - 5, 10, 10));
        p.setPen(kBaseColour[k]);
        p.drawText(q + QPointF(7, -6 + under * c.fm.height()), tr("B%1").arg(k + 1));
    }
}

// The path in file order, broken at each gap; a gap is marked with its line
// number between its neighbours.
void ProjectionView::paintPath(QPainter &p, const PaintContext &c) {
    if (c.es.size() > kPathMax) return;
    const QPen line(QColor(190, 190, 200), 1);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    const Entry *prev = nullptr;
    std::vector<long> gaps;
    auto gap_label = [&gaps] {
        QString label;
        for (const long g : gaps) label += (label.isEmpty() ? "" : ",") + QString::number(g);
        return QStringLiteral("✕") + label;
    };
    for (const Entry &e : c.es) {
        if (e.illegal) {
            gaps.push_back(e.number);
            continue;
        }
        if (prev && gaps.empty()) p.drawLine(toScreen(prev->p), toScreen(e.p));
        if (prev && !gaps.empty()) {
            const QPointF a = toScreen(prev->p), b = toScreen(e.p), m = (a + b) / 2;
            p.setPen(QPen(QColor(210, 30, 30), 1, Qt::DotLine));
            p.drawLine(a, b);
            const QString label = gap_label();
            p.setPen(QColor(210, 30, 30));
            p.drawText(m + QPointF(-c.fm.horizontalAdvance(label.mid(1)) / 2.0 - 6, -4), label);
            p.setPen(line);
        }
        gaps.clear();
        prev = &e;
    }
    if (!gaps.empty() && prev) {
        p.setPen(QColor(210, 30, 30));
        p.drawText(toScreen(prev->p) + QPointF(8, 14), gap_label());
    }
}

// Fitted and constructed features, in the frame shown: a plane as the
// outline of its points projected onto it, a circle, cylinder or cone as
// its outline, a sphere as its silhouette, a line over its points, a point
// as a cross.  The features the table has selected are drawn bold.
// One feature's outline, already in the frame shown; where its name goes.
QPointF ProjectionView::paintOutline(QPainter &p, const kdx::features::Outline &o, const Eigen::Vector3d &look,
                                     const QColor &fill, const QColor &colour) {
    using V = Eigen::Vector3d;
    auto ring = [&](const V &centre, const V &normal, double r) {
        const V u = normal.unitOrthogonal(), v = normal.cross(u);
        QPolygonF poly;
        for (int k = 0; k <= 96; ++k) {
            const double a = 2 * kPi * k / 96;
            poly << toScreenShown(centre + r * (std::cos(a) * u + std::sin(a) * v));
        }
        p.drawPolyline(poly);
    };
    switch (o.kind) {
    case kdx::features::Kind::Point: {
        const QPointF q = toScreenShown(o.a);
        p.drawLine(q + QPointF(-6, -6), q + QPointF(6, 6));
        p.drawLine(q + QPointF(-6, 6), q + QPointF(6, -6));
        return q;
    }
    case kdx::features::Kind::Line: p.drawLine(toScreenShown(o.a), toScreenShown(o.b)); break;
    case kdx::features::Kind::Plane: {
        QPolygonF poly;
        for (const V &corner : o.corners) poly << toScreenShown(corner);
        p.setBrush(fill);
        p.drawPolygon(poly);
        p.setBrush(Qt::NoBrush);
        break;
    }
    case kdx::features::Kind::Circle: ring(o.a, o.normal, o.ra); break;
    case kdx::features::Kind::Sphere: {
        // Seen from any side a sphere is a circle of its radius.
        const QPointF q = toScreenShown(o.a);
        const double r = o.ra * scale_;
        p.drawEllipse(q, r, r);
        p.drawLine(q + QPointF(-4, 0), q + QPointF(4, 0));
        p.drawLine(q + QPointF(0, -4), q + QPointF(0, 4));
        return q + QPointF(r * 0.7, -r * 0.7);
    }
    case kdx::features::Kind::Cylinder:
    case kdx::features::Kind::Cone: {
        if (o.ra > 0) ring(o.a, o.normal, o.ra);
        if (o.rb > 0) ring(o.b, o.normal, o.rb);
        // The outline's sides: the generators across the line of sight.
        V side = o.normal.cross(look);
        if (side.norm() > 1e-6) {
            side.normalize();
            for (const double sgn : {-1.0, 1.0})
                p.drawLine(toScreenShown(o.a + sgn * o.ra * side), toScreenShown(o.b + sgn * o.rb * side));
        }
        p.setPen(QPen(colour, 1, Qt::DashDotLine));
        p.drawLine(toScreenShown(o.a), toScreenShown(o.b));
        return toScreenShown(o.b + o.rb * (side.norm() > 0.5 ? side : o.normal.unitOrthogonal()));
    }
    }
    return toScreenShown(o.label);
}

void ProjectionView::paintFeatures(QPainter &p, const PaintContext &c) {
    if (!measurement_) return;
    using V = Eigen::Vector3d;
    const auto &items = measurement_->features().items();
    const kdx::features::Frame &frame = measurement_->frame();
    const std::vector<int> &sel = measurement_->selected();
    // The direction the view looks along, in the frame shown.
    V ax, ay;
    for (int k = 0; k < 3; ++k) {
        const QPointF q = planeShown(V::Unit(k));
        ax[k] = q.x();
        ay[k] = q.y();
    }
    const V look = ax.cross(ay).normalized();
    p.setRenderHint(QPainter::Antialiasing, true);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Measured &m = items[i];
        if (!m.ok) continue;
        const bool hot = std::find(sel.begin(), sel.end(), int(i)) != sel.end();
        const QColor colour = hot ? QColor(230, 90, 0) : QColor(130, 60, 170);
        p.setPen(QPen(colour, hot ? 2.6 : 1.4));
        QColor fill = colour;
        fill.setAlpha(hot ? 40 : 22);
        p.setBrush(Qt::NoBrush);
        const kdx::features::Outline o = kdx::features::in_frame(m.outline, frame);
        QPointF label_at = toScreenShown(o.label);
        if (!o.drawable) {
            // A line without points (an intersection): a stretch around its point.
            if (m.f.kind == kdx::features::Kind::Line) {
                const double half = 40 / std::max(scale_, 1e-9); // 40 px either side
                p.drawLine(toScreenShown(o.a - half * o.normal), toScreenShown(o.a + half * o.normal));
                label_at = toScreenShown(o.a + half * o.normal);
            }
        } else {
            label_at = paintOutline(p, o, look, fill, colour);
        }
        // The name on a white ground, below the point numbers it may share a corner with.
        const QString name = QString::fromStdString(m.def.name);
        const QRectF box(label_at + QPointF(6, 4), QSizeF(c.fm.horizontalAdvance(name) + 6, c.fm.height() + 2));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 210));
        p.drawRect(box);
        p.setPen(colour);
        p.drawText(box, Qt::AlignCenter, name);
    }
}

void ProjectionView::setTargets(const QList<Target> &t) {
    targets_ = t;
    dots_key_.clear(); // the fit may change
    update();
}

// The bar to measure next: its two ends as crosshairs, the bar between
// them dashed, each end numbered in the order to measure it.
void ProjectionView::paintTargets(QPainter &p, const PaintContext &c) {
    if (targets_.isEmpty()) return;
    const QColor colour = targets_.front().redo ? QColor(200, 30, 30) : QColor(150, 40, 190);
    p.setBrush(Qt::NoBrush);
    if (targets_.size() == 2) {
        p.setPen(QPen(colour, 1.5, Qt::DashLine));
        p.drawLine(toScreen(targets_[0].p), toScreen(targets_[1].p));
    }
    for (int i = 0; i < targets_.size(); ++i) {
        const Target &t = targets_[i];
        const QPointF q = toScreen(t.p);
        p.setPen(QPen(colour, 2));
        p.drawEllipse(q, 9, 9);
        p.drawLine(q + QPointF(-14, 0), q + QPointF(-4, 0));
        p.drawLine(q + QPointF(4, 0), q + QPointF(14, 0));
        p.drawLine(q + QPointF(0, -14), q + QPointF(0, -4));
        p.drawLine(q + QPointF(0, 4), q + QPointF(0, 14));
        QFont f = p.font();
        f.setBold(true);
        p.setFont(f);
        // Below the first end, above the second: apart where they line up;
        // to the left near the right edge.
        const double w = QFontMetrics(f).horizontalAdvance(t.label);
        const double x = q.x() + 12 + w > width() - 4 ? -12 - w : 12;
        p.drawText(q + QPointF(x, i == 0 ? 14 + c.fm.ascent() : -14), t.label);
    }
}

// Points, one colour at a time.  A large set's dots are kept between paints
// in an image, so that a new line draws one dot instead of all of them.
void ProjectionView::paintDots(QPainter &p, const PaintContext &c) {
    const auto &es = c.es;
    const bool large = es.size() >= kDotsFrom;
    const double r = dotRadius(es.size());
    if (!large) {
        dots_key_.clear();
        p.setPen(Qt::NoPen);
        for (std::size_t i = 0; i < es.size(); ++i) {
            if (es[i].illegal) continue;
            p.setBrush(dotColourOf(dotColour(static_cast<int>(i))));
            p.drawEllipse(toScreen(es[i].p), r, r);
        }
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QList<double> key{double(width()), double(height()), dpr, scale_, centre_.x(), centre_.y(),
                            pan_.x(), pan_.y(), yaw_, pitch_, r};
    if (key != dots_key_ || es.size() < dots_count_) {
        dots_ = QImage((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        dots_.setDevicePixelRatio(dpr);
        dots_.fill(Qt::transparent);
        dots_count_ = 0;
        dots_key_ = key;
    }
    QPainter dp(&dots_);
    QVector<QPointF> by_colour[kDotColours];
    for (std::size_t i = dots_count_; i < es.size(); ++i)
        if (!es[i].illegal) by_colour[dotColour(static_cast<int>(i))].append(toScreen(es[i].p));
    // The worst drawn last, on top.
    for (const int k : {int(kNoDeviation), static_cast<int>(Grade::Unknown), static_cast<int>(Grade::Good), int(kWithin),
                        static_cast<int>(Grade::Fair), static_cast<int>(Grade::Poor), int(kBelow), int(kAbove)}) {
        const QVector<QPointF> &pts = by_colour[k];
        dp.setPen(QPen(dotColourOf(k), 2 * r, Qt::SolidLine, Qt::SquareCap));
        dp.drawPoints(pts.constData(), static_cast<int>(pts.size()));
    }
    dp.end();
    dots_count_ = es.size();
    p.drawImage(QPointF(0, 0), dots_);
}

// Numbers beside every point while they stay readable.
void ProjectionView::paintLabels(QPainter &p, const PaintContext &c) {
    if (!c.label_all) return;
    p.setPen(QColor(40, 40, 40));
    for (const Entry &e : c.es)
        if (!e.illegal) p.drawText(toScreen(e.p) + QPointF(5, -4), QString::number(e.number));
}

// A large selection: a black square behind each selected point, which its
// dot then covers but for a border.  Rectangles on whole pixels, which the
// raster engine fills without stroking a pen around each (a ring and a
// number each would make every paint grow with the selection), kept
// between paints like the dots.
void ProjectionView::paintSelectionBehind(QPainter &p, const PaintContext &c) {
    const std::vector<int> &sel = doc_.selection();
    if (sel.size() <= kRingEach) {
        marks_ = QImage();
        marks_key_.clear();
        return;
    }
    const int r = int(std::ceil(dotRadius(c.es.size()))) + 2;
    const qreal dpr = devicePixelRatioF();
    const QList<double> key{double(width()), double(height()), dpr, scale_, centre_.x(), centre_.y(),
                            pan_.x(), pan_.y(), yaw_, pitch_, double(r)};
    if (key != marks_key_) {
        QVector<QRect> marks;
        marks.reserve(qsizetype(sel.size()));
        for (const int i : sel) {
            const Entry &e = c.es[std::size_t(i)];
            if (e.illegal) continue;
            const QPoint q = toScreen(e.p).toPoint();
            marks.append(QRect(q.x() - r, q.y() - r, 2 * r, 2 * r));
        }
        marks_ = QImage((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        marks_.setDevicePixelRatio(dpr);
        marks_.fill(Qt::transparent);
        QPainter mp(&marks_);
        mp.setPen(Qt::NoPen);
        mp.setBrush(Qt::black);
        mp.drawRects(marks.constData(), int(marks.size()));
        marks_key_ = key;
    }
    p.drawImage(QPointF(0, 0), marks_);
}

// Rings around a few selected points and the newest one, with their
// numbers when not every point has one (paintSelectionBehind marks many).
void ProjectionView::paintSelection(QPainter &p, const PaintContext &c) {
    p.setBrush(Qt::NoBrush);
    const std::vector<int> &sel = doc_.selection();
    if (sel.size() <= kRingEach)
        for (const int i : sel) {
            const Entry &e = c.es[i];
            if (e.illegal) continue;
            const QPointF q = toScreen(e.p);
            p.setPen(QPen(Qt::black, 2));
            p.drawEllipse(q, 7, 7);
            if (!c.label_all) p.drawText(q + QPointF(8, -6), QString::number(e.number));
        }
    const int newest = doc_.set.newest_point();
    if (newest < 0) return;
    const Entry &e = c.es[newest];
    const QPointF q = toScreen(e.p);
    p.setPen(QPen(QColor(0, 140, 230), 2.5));
    p.drawEllipse(q, 10, 10);
    if (!c.label_all) {
        p.setPen(QColor(0, 110, 190));
        p.drawText(q + QPointF(12, -8), QString::number(e.number));
    }
}

// Title, in 3D the axes, and the border.
void ProjectionView::paintFrame(QPainter &p, const PaintContext &c) {
    p.setPen(QColor(60, 60, 60));
    p.drawText(QPointF(6, c.fm.ascent() + 4), title());
    if (kind_ == Kind::Orbit) {
        const QPointF o(30, height() - 30);
        const struct {
            Vec3 v;
            const char *name;
        } axes[3] = {{{1, 0, 0}, "x"}, {{0, 1, 0}, "y"}, {{0, 0, 1}, "z"}};
        for (const auto &a : axes) {
            const QPointF d = axisMarker(a.v);
            const QPointF tip = o + QPointF(d.x(), -d.y()) * 20;
            p.drawLine(o, tip);
            p.drawText(tip + QPointF(2, -2), a.name);
        }
    }
    p.setPen(QColor(200, 200, 200));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void ProjectionView::mousePressEvent(QMouseEvent *e) {
    press_ = last_ = e->position().toPoint();
    dragged_ = false;
}

void ProjectionView::mouseMoveEvent(QMouseEvent *e) {
    const QPoint pos = e->position().toPoint();
    if (!dragged_ && (pos - press_).manhattanLength() < 4) return;
    dragged_ = true;
    const QPoint d = pos - last_;
    last_ = pos;
    if (kind_ == Kind::Orbit) orbit(d.x() * 0.5, d.y() * 0.5);
    else {
        pan_ += d;
        update();
    }
}

void ProjectionView::mouseReleaseEvent(QMouseEvent *e) {
    if (dragged_ || e->button() != Qt::LeftButton) return;
    const int hit = entryAt(e->position());
    if (e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)) {
        if (hit >= 0) doc_.toggle(hit);
    } else {
        doc_.setSelection(hit >= 0 ? std::vector<int>{hit} : std::vector<int>{});
    }
}

void ProjectionView::mouseDoubleClickEvent(QMouseEvent *) { resetView(); }

void ProjectionView::wheelEvent(QWheelEvent *e) {
    const double steps = e->angleDelta().y() / 120.0;
    const double f = std::pow(1.2, steps);
    const double nz = std::clamp(zoom_ * f, 0.05, 2000.0);
    // Zoom about the cursor: the point under it stays put.
    const QPointF c(width() / 2.0, height() / 2.0 + 7);
    const QPointF at = e->position() - c - pan_;
    pan_ -= at * (nz / zoom_ - 1);
    zoom_ = nz;
    update();
}

} // namespace kdx::view
