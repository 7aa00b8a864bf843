// kdx-report-shots DIR [BASE]: the first page of a plate-with-a-hole
// report as DIR/report-S.png, S the screen's scale (QT_SCALE_FACTOR), and
// with BASE the report itself as BASE.pdf and BASE.html; and the first page
// of a length test's report as DIR/report-lengthtest-S.png.  The README's
// pictures.
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "calibration.h"
#include "quality.h"
#include "report.h"
#include "verify.h"

using namespace kdx::exports;
using namespace kdx::points;
namespace kf = kdx::features;
using V = kf::Vec3;

namespace {

// A setup of 1.5 m base triangle, 0.02 mm per count.
Setup example_setup() {
    // The base triangle is equilateral: with p1 and p2 1500 apart, p3 lies at half that, 750, and
    // at the height 1500 * sqrt(3) / 2, about 1299.04. p3ySquared is stored beside p3y, so a
    // change to one needs the other changed too.
    kdx::ParameterRecord r;
    r.d12 = r.d23 = r.d31 = 1500;
    r.p3x = 750;
    r.p3y = 1500 * std::sqrt(3.0) / 2;
    r.p3ySquared = r.p3y * r.p3y;
    r.t[0] = r.t[1] = r.t[2] = 1000;
    r.card_address = 768;
    r.bar_length = 500;
    r.scale[0] = r.scale[1] = r.scale[2] = 0.02;
    Setup s = setup_of(r);
    s.path = "/home/op/plate-7/kordavex.cfg";
    return s;
}

// The two vectors run in parallel: covs[i] belongs to pts[i].
struct Measured {
    std::vector<V> pts;
    std::vector<kf::Mat3> covs;
};

// Each axis gets its own normal noise of 0.003 mm standard deviation, and the covariance is
// assessed at the noisy point, the only one a real measurement would know. The generator comes by
// reference, so each call carries on where the last one stopped.
Measured measure(const Setup &s, const std::vector<V> &truth, std::mt19937 &rng) {
    std::normal_distribution<double> noise(0, 0.003);
    Measured m;
    for (const V &t : truth) {
        const V p = t + V(noise(rng), noise(rng), noise(rng));
        m.pts.push_back(p);
        m.covs.push_back(assess(s, p).covariance());
    }
    return m;
}

// The fit gets the points with their covariances, but only the points travel on in the feature,
// where top_view draws them. A failed fit is printed and does not stop the run.
NamedFeature fitted(const std::string &name, kf::Kind k, const Measured &m, const std::string &lines,
                    std::optional<kf::Tolerance> t) {
    const kf::FitResult r = kf::fit(k, m.pts, m.covs);
    if (!r.ok) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error.c_str());
    return {name, r.feature, t, lines, m.pts};
}

// Features and points arrive in the measuring frame, and `frame` takes both into the part frame
// before drawing, so the alignment has to be done first.
QImage top_view(const std::vector<NamedFeature> &fs, const kf::Frame &frame) {
    QImage img(640, 400, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels, so the fill must come before any drawing.
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Part frame: x to the right, y up, 4 px per mm around the plate.
    const auto at = [](const V &v) { return QPointF(320 + 4 * v.x(), 260 - 4 * v.y()); };
    // The part's axes, crossing at pixel (320, 260). The x axis runs from pixel 40 to 600; the y
    // axis starts at 460, below the 400 pixel image, and is clipped there.
    p.setPen(QPen(QColor(180, 180, 180), 1));
    p.drawLine(at(V(-70, 0, 0)), at(V(70, 0, 0)));
    p.drawLine(at(V(0, -50, 0)), at(V(0, 50, 0)));
    for (const auto &nf : fs) {
        const kf::Feature f = frame.feature(nf.feature);
        p.setPen(QPen(QColor(40, 90, 200), 1.5));
        if (f.kind == kf::Kind::Circle)
            p.drawEllipse(at(f.point), 4 * f.radius, 4 * f.radius);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(20, 20, 20));
        for (const V &m : nf.measured) p.drawEllipse(at(frame.point(m)), 2.5, 2.5);
        // Without this reset the next feature's circle would be filled with the dots' dark brush
        // and hide what lies under it.
        p.setBrush(Qt::NoBrush);
        if (f.kind != kf::Kind::Circle) continue;
        p.setPen(Qt::black);
        // The name starts 4 px outside the upper right corner of the circle's bounding box: for a
        // radius of 10 mm that is 44 px right of and 44 px above the centre.
        p.drawText(at(f.point) + QPointF(4 * f.radius + 4, -4 * f.radius - 4), QString::fromStdString(nf.name));
    }
    return img;
}

// The length test of the setup's 500 mm bar after a calibration by the
// 30-pose plan, one end of position 12 set 0.3 mm off: every number from
// the calibration's own code, each end read to whole counts.  The top
// cords are short, as the rig's are, so that no end of the test's lines
// through the volume comes nearer a base than its top cord.
ReportInput length_test_report(const Setup &plate) {
    namespace kc = kdx::cal;
    // Only the three top cords differ from the plate's record. The setup is made anew from the
    // changed record, so that record and setup agree.
    kdx::ParameterRecord r = plate.rec;
    r.t[0] = r.t[1] = r.t[2] = 30;
    Setup setup = setup_of(r);
    setup.path = "/home/op/checks/kordavex.cfg";
    const kc::Params p = kc::params_of(r);
    const kc::Priors pr = kc::setup_priors(r);
    const auto counts = [&r](const V &x) {
        CountTriple c{};
        double off = 0;
        kc::counts_from_point(r, {{x.x(), x.y(), x.z()}}, c, off);
        return c;
    };
    std::vector<kc::Pose> poses;
    // Each pose takes two line numbers, one for each end, and is named by the first: sizes 0, 1, 2
    // give 1, 3, 5.
    for (const kc::PlannedPose &pp : kc::plan_poses(p, pr, r.bar_length, kc::kPlannedPoses).poses)
        poses.push_back({static_cast<int>(2 * poses.size() + 1), counts(pp.a), counts(pp.b)});
    // Only the fit's covariance is used further on. The points below are computed with the
    // parameters in r, not with the fitted ones.
    const kc::Fit fit = kc::calibrate(p, poses, r.bar_length, &pr);
    kc::Matrix9 cov;
    // The fit keeps its covariance as one flat row after row array, so row 1, column 0 is element
    // kParams.
    for (int k = 0; k < kc::kParams; ++k)
        for (int l = 0; l < kc::kParams; ++l) cov(k, l) = fit.covariance[std::size_t(k * kc::kParams + l)];

    std::vector<kc::PlannedPose> plan = kc::verify_plan(p, r.bar_length);
    // Index 11 is position 12. The end moves along the bar's own direction, so the length grows by
    // the full 0.3 mm, more than the 0.1 + 500/5000 = 0.2 mm the MPE below gives for 500 mm. This
    // must precede the loop that turns the ends into counts.
    plan[11].b += (plan[11].b - plan[11].a).normalized() * 0.3;
    kc::Measurements m;
    for (const kc::PlannedPose &pp : plan)
        for (const V &end : {pp.a, pp.b}) {
            kc::MeasuredLine l;
            l.line = static_cast<int>(m.lines.size()) + 1;
            kc::point_from_record(r, counts(end), l.p);
            m.lines.push_back(l);
        }
    kc::Mpe mpe;
    std::string why;
    kc::parse_mpe("0.1+L/5000", mpe, why);

    ReportInput in;
    in.title = QStringLiteral("Length test, morning of 16 December");
    in.measurement_file = "/home/op/checks/lengths-2026-12-16.txt";
    in.points = m.lines.size();
    in.setup = setup;
    in.frame.name = "measuring frame";
    ReportLengthTest lt;
    lt.bar = r.bar_length;
    lt.bar_u95 = 0.005;
    lt.setup_source = "the setup's parameters with their covariance from " + setup.path +
                      ".cal.json (calibrated 2026-12-15T16:40:12Z)";
    lt.planned = static_cast<int>(plan.size());
    lt.test = kc::length_test(m, r, cov, lt.bar, lt.bar_u95, &mpe);
    if (!lt.test.error.empty()) std::fprintf(stderr, "length test: %s\n", lt.test.error.c_str());
    in.length_test = lt;
    // A fixed time, because an invalid one means now and would make the picture differ on each
    // run.
    in.when = QDateTime(QDate(2026, 12, 16), QTime(7, 45), Qt::UTC);
    return in;
}

} // namespace

int main(int argc, char **argv) {
    // Qt picks its platform plugin while the application object is constructed, so this has to
    // come first. A platform already set in the environment wins; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kdx-report-shots DIR [BASE]\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // The fixed seed repeats the same noise on each run. The four measure calls draw from it in
    // turn, so adding a point to one feature changes the noise of those measured after it.
    std::mt19937 rng(7);
    const Setup setup = example_setup();

    // A plate 120 x 80 mm, its top 400 mm above the base plane, a bored
    // hole of 20 mm, a second one of 6 mm touched at only five points of
    // one side, and the front edge.
    const V corner(640, 440, 400);
    // A 3 by 3 grid without its middle, which would fall into the hole: 8 points.
    std::vector<V> top, hole, small, edge;
    for (double x : {10.0, 60.0, 110.0})
        for (double y : {10.0, 40.0, 70.0})
            if (!(x == 60 && y == 40)) top.push_back(corner + V(x, y, 0));
    // Twelve points, one every 30 degrees, on a diameter of 20.008 mm, well inside the 20 ± 0.05
    // asked for below.
    for (int i = 0; i < 12; ++i) {
        const double a = 2 * std::numbers::pi * i / 12;
        hole.push_back(corner + V(60 + 10.004 * std::cos(a), 40 + 10.004 * std::sin(a), -4));
    }
    // The angles run from 0 to 1.2 rad, about 69 degrees of arc. So short an arc ties down centre
    // and diameter poorly, even with little noise.
    for (int i = 0; i < 5; ++i) {
        const double a = 0.3 * i;
        small.push_back(corner + V(100 + 3 * std::cos(a), 15 + 3 * std::sin(a), -3));
    }
    for (int i = 0; i < 6; ++i) edge.push_back(corner + V(10 + 20 * i, 0, -2));

    ReportInput in;
    in.title = QStringLiteral("Plate 7, first article");
    in.measurement_file = "/home/op/plate-7/plate-7.txt";
    in.points = top.size() + hole.size() + small.size() + edge.size();
    in.gaps = 1;
    in.setup = setup;
    in.features.push_back(fitted("TOP", kf::Kind::Plane, measure(setup, top, rng), "1-8", kf::Tolerance::form_zone(0.05)));
    in.features.push_back(fitted("HOLE", kf::Kind::Circle, measure(setup, hole, rng), "9-20", kf::Tolerance::limits(20, 0.05, 0.05)));
    in.features.push_back(fitted("PIN HOLE", kf::Kind::Circle, measure(setup, small, rng), "22-26", kf::Tolerance::limits(6, 0.02, 0.02)));
    in.features.push_back(fitted("FRONT EDGE", kf::Kind::Line, measure(setup, edge, rng), "27-32", kf::Tolerance::form_zone(0.01)));
    // The features are picked by their position in the list: 0 is TOP, 3 is FRONT EDGE, 1 is HOLE.
    // Reordering the pushes above would change the alignment and the distance below.
    const kf::Alignment a = kf::align_321(in.features[0].feature, in.features[3].feature, in.features[1].feature, false,
                                          false, "part (TOP, FRONT EDGE, HOLE)");
    if (!a.ok) std::fprintf(stderr, "alignment: %s\n", a.error.c_str());
    in.frame = a.frame;
    NamedRelation rel;
    rel.name = "hole from front edge";
    rel.between = "HOLE, FRONT EDGE";
    rel.value = kf::point_line_distance(in.features[1].feature, in.features[3].feature);
    // The nominal 40 mm is the hole centre's y offset from the corner, the edge lying at y offset
    // 0.
    rel.tolerance = kf::Tolerance::limits(40, 0.1, 0.1);
    in.relations.push_back(rel);
    in.pictures.push_back({QStringLiteral("Top (x–y) in the part frame: the points and the fitted circles"), top_view(in.features, in.frame)});
    in.when = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);

    const double scale = QGuiApplication::primaryScreen()->devicePixelRatio();
    // The resolution follows the screen's scale: 1.25 gives 120 dpi.
    const QImage page = report_page_image(in, 0, 96 * scale);
    // A whole scale is written with one decimal and others with two: 2 becomes report-2.0.png,
    // 1.25 becomes report-1.25.png.
    const QString png = dir + QStringLiteral("/report-%1.png").arg(QString::number(scale, 'f', scale == std::floor(scale) ? 1 : 2));
    // Saving a null image fails too, so a page that does not exist also ends here.
    if (!page.save(png)) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(png));
        return 1;
    }
    const QString lengths = dir + QStringLiteral("/report-lengthtest-%1.png")
                                      .arg(QString::number(scale, 'f', scale == std::floor(scale) ? 1 : 2));
    if (!report_page_image(length_test_report(setup), 0, 96 * scale).save(lengths)) {
        std::fprintf(stderr, "%s: cannot be written\n", qPrintable(lengths));
        return 1;
    }
    QString error;
    const QString base = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    // With no BASE the path stays empty and no report is written. The pictures are on disk by now
    // and stay there if this step fails.
    if (!base.isEmpty() && !write_report(in, base + QStringLiteral(".pdf"), base + QStringLiteral(".html"), error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n%s\n", qPrintable(png), qPrintable(lengths));
    return 0;
}
