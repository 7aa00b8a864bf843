/*
 * Turns a ReportInput into HTML text and renders it as a web page with embedded pictures, as an A4
 * PDF or as an image of one page. build_html joins the sections in a fixed order, and the src
 * callback it is given decides how pictures are referred to. One Grids object passes through the
 * sections and numbers table rows across the whole report. For paged output lay_out rebuilds the
 * HTML, adding one table cut a round, until row_over_page names no new row; paint_page then draws
 * one page's strip and footer. write_report checks both targets before it writes either.
 */
#include "report.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <cmath>
#include <numbers>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "kdxseam/files.h"

namespace kdx::exports {

QColor verdict_background(kdx::features::Verdict v) {
    switch (v) {
    case kdx::features::Verdict::Pass: return QColor(0xd7, 0xf0, 0xd2);
    case kdx::features::Verdict::Fail: return QColor(0xf6, 0xcc, 0xcc);
    // CannotDecide leaves the switch for the amber below, which a value outside the enumeration
    // would reach too. With no default label, a compiler can warn here when a verdict is added.
    case kdx::features::Verdict::CannotDecide: break;
    }
    return QColor(0xfb, 0xe7, 0xb5);
}

namespace {

using kdx::features::Feature;
using kdx::features::Kind;

// Half angles are held in radians and multiplied by this when shown, so pi/4 prints as 45 degrees.
constexpr double kDeg = 180.0 / std::numbers::pi;
// Pictures are at most this wide, in CSS pixels (96 per inch): the text
// width of A4 with the margins below.
constexpr int kPictureWidth = 640;
constexpr double kMarginMm = 15;

// Text that comes from names, paths or messages goes through one of these two overloads before it
// joins the markup; otherwise a '<' or '&' in a feature's name would be read as HTML.
QString esc(const QString &s) { return s.toHtmlEscaped(); }
QString esc(const std::string &s) { return QString::fromStdString(s).toHtmlEscaped(); }

// Numbers as the instrument reads them, '.' in every locale (QString::number
// does not follow the locale).
QString mm(double v, int decimals = 4) {
    // NaN and infinity become a dash, so callers can pass a quantity that could not be computed
    // without testing it first.
    if (!std::isfinite(v)) return QStringLiteral("—");
    // A minus sign is dropped when all but two characters, the sign and the point, are zeros.
    // "-0.0000" has 7 characters and 5 zeros, so it becomes "0.0000"; "-0.0001" has 4 zeros and
    // keeps its sign.
    QString s = QString::number(v, 'f', decimals);
    // No sign on a value that shows as zero.
    if (s.startsWith(QLatin1Char('-')) && s.count(QLatin1Char('0')) == s.size() - 2) s.remove(0, 1);
    return s;
}

// A negative u95 means that the uncertainty is not known, and NaN takes the same branch because it
// fails the comparison. Value and uncertainty are rounded to the same number of decimals, as in
// "12.3457 ± 0.0021 mm".
QString with_u95(double v, double u95, const QString &unit, int decimals = 4) {
    QString s = mm(v, decimals);
    s += u95 >= 0 ? QStringLiteral(" ± ") + mm(u95, decimals) : QStringLiteral(" (U unknown)");
    return s + (unit.isEmpty() ? QString() : QStringLiteral(" ") + unit);
}

QString vec(const kdx::features::Vec3 &v, int decimals) {
    return mm(v.x(), decimals) + QStringLiteral(", ") + mm(v.y(), decimals) + QStringLiteral(", ") + mm(v.z(), decimals);
}

// QColor::name gives the "#rrggbb" form that bgcolor and CSS accept: Pass becomes "#d7f0d2".
// Taking it from verdict_background keeps one set of colours for the report and for other users of
// that function.
QString verdict_colour(kdx::features::Verdict v) { return verdict_background(v).name(); }

// Builds the whole <td>, so callers must not wrap it in another. There are three cases: no
// tolerance gives plain words, a tolerance that could not be judged gives a grey cell, and a
// judged one gets its verdict's colour. The reason, where there is one, follows in small print.
QString verdict_cell(const Judged &j) {
    if (!j.toleranced) return QStringLiteral("<td>not toleranced</td>");
    const QString colour = j.judged ? verdict_colour(j.judgement.verdict) : QStringLiteral("#e6e6e6");
    QString text = QStringLiteral("<b>") + esc(std::string(kdx::features::verdict_text(j))) + QStringLiteral("</b>");
    if (!j.judgement.why.empty()) text += QStringLiteral("<br/><small>") + esc(j.judgement.why) + QStringLiteral("</small>");
    return QStringLiteral("<td bgcolor=\"%1\">%2</td>").arg(colour, text);
}

QString unit_of(const Judged &j) { return j.degrees ? QStringLiteral("°") : QStringLiteral("mm"); }

QString limits_cell(const Judged &j, const kdx::features::Tolerance &t) {
    const QString unit = unit_of(j);
    if (t.form) return QStringLiteral("zone ") + mm(t.zone) + QStringLiteral(" ") + unit;
    return mm(t.nominal) + QStringLiteral(" ") + unit + QStringLiteral(" <small>") + mm(t.lower) +
           QStringLiteral(" / +") + mm(t.upper) + QStringLiteral("</small>");
}

// Kinds without a radius fall to the default and show a dash, so a new kind that has a size needs
// its own case here. A cone shows its radius and its half angle, the angle converted to degrees to
// match the uncertainty beside it.
QString size_of(const Feature &f) {
    switch (f.kind) {
    case Kind::Circle:
    case Kind::Sphere:
    case Kind::Cylinder: return QStringLiteral("r ") + with_u95(f.radius, u95_radius(f), QStringLiteral("mm"));
    case Kind::Cone:
        return QStringLiteral("r ") + with_u95(f.radius, u95_radius(f), QStringLiteral("mm")) +
               QStringLiteral("<br/>half angle ") +
               with_u95(f.half_angle * kDeg, u95_half_angle_deg(f), QStringLiteral("°"));
    default: return QStringLiteral("—");
    }
}

QString setup_section(const Setup &s) {
    QString h = QStringLiteral("<h2>Setup</h2><table cellspacing=\"0\" cellpadding=\"3\">");
    const auto row = [&h](const QString &k, const QString &v) {
        h += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(k, v);
    };
    row(QStringLiteral("File"), s.path.empty() ? QStringLiteral("none") : esc(s.path));
    // With a setup that is not ok, s.rec and s.sigma are not read at all; the section gives the
    // reason and what it means for the verdicts instead.
    if (!s.ok) {
        row(QStringLiteral("State"), QStringLiteral("not used: ") + esc(s.why) +
                                         QStringLiteral(". Results have no known uncertainty, so no tolerance "
                                                        "can be decided."));
    } else {
        const auto &r = s.rec;
        // The three strings go into one arg call, which fills all markers in a single pass, so
        // text already put in is not searched for markers again.
        row(QStringLiteral("Base distances"), QStringLiteral("1–2 %1 mm, 2–3 %2 mm, 3–1 %3 mm")
                                                  .arg(mm(r.d12, 3), mm(r.d23, 3), mm(r.d31, 3)));
        row(QStringLiteral("Bar length"), mm(r.bar_length, 3) + QStringLiteral(" mm"));
        row(QStringLiteral("Scales"), QStringLiteral("%1, %2, %3 mm per count")
                                          .arg(mm(r.scale[0], 6), mm(r.scale[1], 6), mm(r.scale[2], 6)));
        row(QStringLiteral("Cord length σ"), QStringLiteral("%1, %2, %3 mm (±½ count)")
                                                 .arg(mm(s.sigma[0], 5), mm(s.sigma[1], 5), mm(s.sigma[2], 5)));
        // The address is shown in decimal and in hexadecimal. The cast makes a negative value
        // appear as its 32-bit pattern: -1 reads "-1 (0xffffffff)".
        row(QStringLiteral("Card address"),
            QStringLiteral("%1 (0x%2)").arg(r.card_address).arg(static_cast<uint32_t>(r.card_address), 0, 16));
    }
    return h + QStringLiteral("</table>");
}

// "part" reads "part frame"; a name that says it is a frame already
// ("measuring frame", "part frame (3-2-1: …)") is taken as it is.
QString frame_words(const std::string &name) {
    // The match is for the whole word in lower case: "part frame (3-2-1)" stays as it is, while
    // "part" and "subframe" get " frame" added. The pattern is static, so it is compiled once.
    const QString n = QString::fromStdString(name);
    static const QRegularExpression says_frame(QStringLiteral("\\bframe\\b"));
    return says_frame.match(n).hasMatch() ? n : n + QStringLiteral(" frame");
}

QString frame_section(const kdx::features::Frame &f) {
    QString h = QStringLiteral("<h2>Frame</h2><p>Results are given in the <b>") + frame_words(f.name).toHtmlEscaped() +
                QStringLiteral("</b>");
    // The comparison is exact, so a frame that differs from the identity by rounding alone still
    // gets its origin and axes written out.
    if (f.from_measuring.matrix() == Eigen::Isometry3d::Identity().matrix()) {
        // The measuring frame itself needs no words on where it lies.
        if (frame_words(f.name) == QStringLiteral("measuring frame")) return h + QStringLiteral(".</p>");
        return h + QStringLiteral(", which coincides with the measuring frame.</p>");
    }
    // Where the frame lies, in measuring coordinates: its origin and axes.
    const kdx::features::Frame back = f.inverse();
    // from_measuring takes measuring coordinates to frame coordinates, so the rows of its rotation
    // are the frame's axes as seen in the measuring frame. With a first row of (0, 1, 0), for
    // example, the frame's x lies along the measuring y. The origin needs the inverse: the
    // translation of from_measuring itself is the measuring origin seen from the frame.
    const Eigen::Matrix3d R = f.from_measuring.linear();
    h += QStringLiteral(". In the measuring frame its origin is (%1) mm, its axes x (%2), y (%3), z (%4).</p>")
             .arg(vec(back.from_measuring.translation(), 4), vec(R.row(0).transpose(), 6), vec(R.row(1).transpose(), 6),
                  vec(R.row(2).transpose(), 6));
    return h;
}

// The tables of the report.  For the PDF a row must not run over a page
// (its feature's name would stay behind on the one before): the layout
// names the rows that would, and the table is cut before them and goes on
// on the next page under its header again.
struct Grids {
    // These numbers mean the same rows in the next build only if the sections emit the same rows
    // in the same order, so that order must not depend on the cuts.
    std::set<int> break_before; // data rows, counted through all tables
    int next_row = 0;
    // row_over_page pairs these entries with the document's tables by position, so a table started
    // by a cut needs its own entry too.
    std::vector<int> first_row; // each emitted table's first data row
};

// The tag is left without its closing '>' so that grid can end it plainly or add the page-break
// style first.
const QString kTableOpen =
    QStringLiteral("<table class=\"grid\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\"");

// Emits one table, or several where break_before names rows inside it. With five rows numbered
// from 0 and a cut at 3, the first table holds rows 0 to 2, the second starts at row 3 under the
// same header, and first_row gains 0 and 3. The header must be one row in a <thead>, because
// row_over_page recognises these tables by it and takes data rows to start at 1.
QString grid(const QString &header, const std::vector<QString> &rows, Grids &g) {
    QString h = kTableOpen + QStringLiteral(">") + header;
    g.first_row.push_back(g.next_row);
    for (const QString &row : rows) {
        if (g.break_before.count(g.next_row)) {
            h += QStringLiteral("</table>") + kTableOpen + QStringLiteral(" style=\"page-break-before: always\">") + header;
            g.first_row.push_back(g.next_row);
        }
        h += row;
        ++g.next_row;
    }
    return h + QStringLiteral("</table>");
}

// Each feature is judged once and that result feeds both the tallies and its row, so the sentence
// above the table cannot disagree with the verdicts below it.
QString results_section(const ReportInput &in, Grids &g) {
    int pass = 0, fail = 0, undecided = 0, untoleranced = 0, nothing = 0;
    std::vector<QString> rows;
    for (const NamedFeature &nf : in.features) {
        rows.emplace_back();
        // The reference holds until the vector next grows, which is at the start of the next
        // round, so row must not be kept beyond this iteration.
        QString &row = rows.back();
        const Judged j = judge(nf);
        // The order of the tests matters: the verdict means something only once the feature is
        // known to be toleranced and judged. Every feature lands in exactly one of the five
        // counters, so they add up to the number of features.
        if (!j.toleranced) ++untoleranced;
        else if (!j.judged) ++nothing;
        else if (j.judgement.verdict == kdx::features::Verdict::Pass) ++pass;
        else if (j.judgement.verdict == kdx::features::Verdict::Fail) ++fail;
        else ++undecided;
        row = QStringLiteral("<tr><td>") + esc(nf.name) + QStringLiteral("</td><td>") +
              esc(std::string(kdx::features::kind_name(nf.feature.kind))) + QStringLiteral("</td>");
        if (!j.toleranced) {
            // Four empty cells stand for characteristic, value, limits and deviation, which keeps
            // the verdict in the seventh column. Leaving here also means that nf.tolerance is
            // dereferenced below only when the feature counts as toleranced.
            row += QStringLiteral("<td></td><td></td><td></td><td></td>") + verdict_cell(j) + QStringLiteral("</tr>");
            continue;
        }
        const QString unit = unit_of(j);
        // An empty characteristic marks a tolerance on something the feature does not have. Value
        // and deviation then stay blank instead of showing a number that was never worked out,
        // while the limits are still printed.
        const bool has_value = !j.characteristic.empty();
        row += QStringLiteral("<td>") + esc(j.characteristic) + QStringLiteral("</td><td>") +
               (has_value ? with_u95(j.value, j.u95, unit) : QString()) + QStringLiteral("</td><td>") +
               limits_cell(j, *nf.tolerance) + QStringLiteral("</td><td>") +
               (has_value ? mm(j.judgement.deviation) + QStringLiteral(" ") + unit : QString()) +
               QStringLiteral("</td>") + verdict_cell(j) + QStringLiteral("</tr>");
    }
    QString h = QStringLiteral("<h2>Results</h2>");
    if (in.features.empty()) return h + QStringLiteral("<p>No features.</p>");
    const QString nothing_text =
        nothing ? QStringLiteral(", %1 with a tolerance on what they do not have (nothing to judge)").arg(nothing)
                : QString();
    // Successive arg calls fill the lowest marker left, so their order must follow the numbering.
    // nothing_text has had its own number put in already and is empty when there is nothing to
    // report.
    h += QStringLiteral("<p>%1 features: %2 pass, %3 fail, %4 cannot be decided, %5 not toleranced%6. "
                        "Pass only when the value's whole 95% interval lies within the limits; fail when it lies "
                        "wholly outside; otherwise, or when the uncertainty is unknown, cannot decide.</p>")
             .arg(in.features.size())
             .arg(pass)
             .arg(fail)
             .arg(undecided)
             .arg(untoleranced)
             .arg(nothing_text);
    return h + grid(QStringLiteral("<thead><tr><th>Feature</th><th>Type</th><th>Checked</th><th>Value ± U95</th>"
                                   "<th>Nominal, limits</th><th>Deviation</th><th>Verdict</th></tr></thead>"),
                    rows, g);
}

QString geometry_section(const ReportInput &in, Grids &g) {
    if (in.features.empty()) return {};
    QString h = QStringLiteral("<h2>Features</h2><p>In the <b>") + frame_words(in.frame.name).toHtmlEscaped() +
                QStringLiteral("</b>; ± is the 95% expanded uncertainty (k = 1.96), position and direction in "
                               "their worst direction.</p>");
    std::vector<QString> rows;
    QString notes;
    for (const NamedFeature &nf : in.features) {
        // The feature is carried into the report's frame before anything is read from it, so
        // position, direction and their uncertainties all refer to the frame named above the
        // table.
        const Feature f = in.frame.feature(nf.feature);
        const double up = u95_position(f);
        // The arg call binds to the short literal "%1 used" and not to the whole concatenation, so
        // a percent sign in a name or a list of points is left alone. Position and direction each
        // fall back to "(U unknown)" on a negative uncertainty, and kinds without a direction show
        // a dash. A point has no form, so its last cell is a dash too.
        rows.push_back(QStringLiteral("<tr><td>") + esc(nf.name) + QStringLiteral("</td><td>") + esc(nf.points) +
             (nf.points.empty() ? QString() : QStringLiteral("<br/>")) + QStringLiteral("%1 used").arg(f.n) +
             QStringLiteral("</td><td>") + vec(f.point, 4) +
             (up >= 0 ? QStringLiteral("<br/>± ") + mm(up) : QStringLiteral("<br/>(U unknown)")) +
             QStringLiteral("</td><td>") +
             (has_direction(f.kind) ? vec(f.direction, 6) + QStringLiteral("<br/>") +
                                          (u95_direction_deg(f) >= 0 ? QStringLiteral("± ") + mm(u95_direction_deg(f)) +
                                                                           QStringLiteral("°")
                                                                     : QStringLiteral("(U unknown)"))
                                    : QStringLiteral("—")) +
             QStringLiteral("</td><td>") + size_of(f) + QStringLiteral("</td><td>") +
             (f.kind == Kind::Point ? QStringLiteral("—")
                                    : with_u95(form_value(f), u95_form(f), QStringLiteral("mm")) +
                                          (f.form.minimum_zone ? QStringLiteral("<br/><small>minimum zone</small>")
                                                               : QStringLiteral("<br/><small>range</small>"))) +
             QStringLiteral("</td></tr>"));
        // Notes are gathered while the rows are built but placed after the table, so long text
        // does not stretch the rows and upset the page cuts.
        for (const auto &n : nf.feature.notes)
            notes += QStringLiteral("<li><b>") + esc(nf.name) + QStringLiteral("</b>: ") + esc(n) + QStringLiteral("</li>");
    }
    h += grid(QStringLiteral("<thead><tr><th>Feature</th><th>Points</th><th>Position x, y, z (mm)</th>"
                             "<th>Direction</th><th>Size</th><th>Form</th></tr></thead>"),
              rows, g);
    if (!notes.isEmpty()) h += QStringLiteral("<p>Notes:</p><ul>") + notes + QStringLiteral("</ul>");
    return h;
}

QString relations_section(const ReportInput &in, Grids &g) {
    // Without relations the section is left out, heading included, and g is untouched, so the row
    // numbers of later tables simply move up.
    if (in.relations.empty()) return {};
    std::vector<QString> rows;
    for (const NamedRelation &r : in.relations) {
        // A relation that could not be computed still gets a row, with the error in place of its
        // value and no deviation; its limits are shown if it has a tolerance. The limits depend on
        // r.tolerance itself, which is what makes the dereference valid.
        const Judged j = judge(r);
        const QString unit = unit_of(j);
        rows.push_back(QStringLiteral("<tr><td>") + esc(r.name) + QStringLiteral("</td><td>") + esc(r.between) +
             QStringLiteral("</td><td>") +
             (r.value.ok ? with_u95(j.value, j.u95, unit) : QStringLiteral("none: ") + esc(r.value.error)) +
             QStringLiteral("</td><td>") + (r.tolerance ? limits_cell(j, *r.tolerance) : QString()) +
             QStringLiteral("</td><td>") +
             (j.toleranced && r.value.ok ? mm(j.judgement.deviation) + QStringLiteral(" ") + unit : QString()) +
             QStringLiteral("</td>") + verdict_cell(j) + QStringLiteral("</tr>"));
    }
    return QStringLiteral("<h2>Relations</h2>") +
           grid(QStringLiteral("<thead><tr><th>Relation</th><th>Between</th><th>Value ± U95</th>"
                               "<th>Nominal, limits</th><th>Deviation</th><th>Verdict</th></tr></thead>"),
                rows, g);
}

// Every picture of the report: the views, then the inspection's.
std::vector<const ReportPicture *> all_pictures(const ReportInput &in) {
    // The position in this list is a picture's number for src(i) and resource_name(i): the views
    // come first, then the colour map, then the histogram. The entries point into `in`, which must
    // outlive the list.
    std::vector<const ReportPicture *> out;
    for (const ReportPicture &p : in.pictures) out.push_back(&p);
    if (in.inspection) {
        // Both pictures are added even if one is null, so the histogram's number does not depend
        // on whether there is a colour map.
        out.push_back(&in.inspection->colour_map);
        out.push_back(&in.inspection->histogram);
    }
    return out;
}

QString picture(const QImage &img, const QString &src, const QString &caption) {
    // Pictures are shrunk to the text width but never enlarged: 1200 pixels become 640, and 300
    // stay 300. The lower bound keeps the attribute at 1 or more for an empty image.
    const int w = std::min(kPictureWidth, std::max(1, img.width()));
    return QStringLiteral("<p><img src=\"%1\" width=\"%2\" alt=\"%3\"/><br/>%3</p>\n").arg(src).arg(w).arg(esc(caption));
}

// Zero gets no sign, a negative number brings its own from mm, and NaN passes through to the dash.
QString signed_mm(double v) { return (v > 0 ? QStringLiteral("+") : QString()) + mm(v); }

template <typename Src>
QString inspection_section(const ReportInput &in, Src src, Grids &g) {
    if (!in.inspection) return {};
    const ReportInspection &r = *in.inspection;
    QString h = QStringLiteral("<h2>Against the model</h2><p><b>Model</b> ") + esc(r.model) +
                QStringLiteral(" (unit ") + esc(r.units) + QStringLiteral(")<br/><b>Alignment</b> ") + esc(r.alignment) +
                QStringLiteral("<br/><b>Probe tip radius</b> ") + mm(r.tip_radius, 3) +
                QStringLiteral(" mm, taken off along the normal<br/><b>Tolerance</b> ± ") + mm(r.tolerance, 3) +
                QStringLiteral(" mm: green within, red above, blue below</p>");
    h += QStringLiteral("<p>%1 points: %2 pass, %3 fail, %4 cannot be decided. Deviation mean %5, min %6, max %7 mm "
                        "(positive outside the material). Pass only when the deviation's whole 95% interval lies "
                        "within the tolerance; fail when it lies wholly outside.</p>")
             .arg(r.points)
             .arg(r.pass)
             .arg(r.fail)
             .arg(r.undecided)
             .arg(signed_mm(r.mean), signed_mm(r.min), signed_mm(r.max));
    // The inspection's pictures follow the views in all_pictures, so with two views the colour map
    // is number 2 and the histogram number 3. If the order changes there, these numbers must
    // change with it.
    const std::size_t first = in.pictures.size();
    if (!r.colour_map.image.isNull()) h += picture(r.colour_map.image, src(first), r.colour_map.caption);
    if (!r.histogram.image.isNull()) h += picture(r.histogram.image, src(first + 1), r.histogram.caption);
    if (r.worst.empty()) return h;
    std::vector<QString> rows;
    for (const ReportInspection::Worst &w : r.worst) {
        // A Judged is filled by hand so that verdict_cell can draw the same cell as in the other
        // tables. A point without a verdict leaves toleranced false and reads "not toleranced".
        Judged j;
        j.toleranced = bool(w.verdict);
        j.judged = bool(w.verdict);
        if (w.verdict) j.judgement.verdict = *w.verdict;
        // The number is filled in first, and the three remaining strings in one call, so a percent
        // sign in a face's name cannot be taken for a marker.
        rows.push_back(QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td>")
                           .arg(w.number)
                           .arg(signed_mm(w.deviation), w.u95 >= 0 ? mm(w.u95) : QStringLiteral("unknown"), esc(w.face)) +
                       verdict_cell(j) + QStringLiteral("</tr>"));
    }
    return h + QStringLiteral("<p>The worst points:</p>") +
           grid(QStringLiteral("<thead><tr><th>Point</th><th>Deviation (mm)</th><th>U95 (mm)</th><th>Face</th>"
                               "<th>Verdict</th></tr></thead>"),
                rows, g);
}

// The length test: what was measured against what, each length's E with
// its U95, and the verdict as length_test gave it (no rule of its own here).
QString length_test_section(const ReportInput &in, Grids &g) {
    if (!in.length_test) return {};
    const ReportLengthTest &lt = *in.length_test;
    const kdx::cal::LengthTest &t = lt.test;
    QString h = QStringLiteral("<h2>Length test</h2><p><b>Bar</b> ") + mm(lt.bar, 3) + QStringLiteral(" mm, ") +
                (lt.bar_u95 > 0 ? QStringLiteral("its certified uncertainty ") + mm(lt.bar_u95, 4) +
                                      QStringLiteral(" mm (k = 2)")
                                : QStringLiteral("taken as exact (no certified uncertainty given)")) +
                QStringLiteral("<br/><b>Setup uncertainty</b> ") + esc(lt.setup_source) +
                QStringLiteral("<br/><b>MPE</b> ");
    // The MPE may depend on length, so it is evaluated at the bar's length. Without an MPE no
    // verdict is shown anywhere: this line, the summary and the cells of the table all look at
    // have_mpe.
    if (t.have_mpe)
        h += esc(t.mpe.text) + QStringLiteral(" mm: ") + mm(t.mpe.at(lt.bar)) + QStringLiteral(" mm for a length of ") +
             mm(lt.bar, 3) + QStringLiteral(" mm");
    else
        h += QStringLiteral("none given: no verdict");
    h += QStringLiteral("<br/><b>Positions</b> %1 lengths measured of %2 planned (seven lines through the working "
                        "volume)")
             .arg(t.lengths.size())
             .arg(lt.planned);
    for (const std::string &d : t.dropped) h += QStringLiteral("<br/>Dropped ") + esc(d);
    h += QStringLiteral("</p><p>Largest |E| <b>") + mm(t.max_abs_error) + QStringLiteral(" mm</b>. ");
    if (t.have_mpe)
        h += QStringLiteral("Verdict <b style=\"background-color:%1\">&nbsp;%2&nbsp;</b>: pass only when |E| + U95 "
                            "≤ MPE for every length, fail when |E| − U95 &gt; MPE for any, otherwise cannot decide.")
                 .arg(verdict_colour(t.verdict), esc(std::string(kdx::features::verdict_name(t.verdict))));
    else
        h += QStringLiteral("No verdict: no maximum permissible error was given.");
    h += QStringLiteral(" E is the measured length minus the nominal; U95 holds the probe's count rounding at both "
                        "ends, the setup's parameters with their covariance%1.</p>")
             .arg(lt.bar_u95 > 0 ? QStringLiteral(" and the bar's own uncertainty") : QString());
    std::vector<QString> rows;
    for (const kdx::cal::LengthResult &l : t.lengths) {
        const QString verdict =
            t.have_mpe ? QStringLiteral("<td bgcolor=\"%1\"><b>%2</b></td>")
                             .arg(verdict_colour(l.verdict), esc(std::string(kdx::features::verdict_name(l.verdict))))
                       : QStringLiteral("<td>no MPE</td>");
        rows.push_back(QStringLiteral("<tr><td>%1</td><td>%2–%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td>")
                           .arg(l.pose)
                           .arg(2 * l.pose - 1)
                           .arg(2 * l.pose)
                           .arg(mm(l.nominal), mm(l.measured), signed_mm(l.error),
                                std::isfinite(l.u95) ? mm(l.u95) : QStringLiteral("unknown")) +
                       verdict + QStringLiteral("</tr>"));
    }
    return h + grid(QStringLiteral("<thead><tr><th>Pose</th><th>Lines</th><th>Nominal (mm)</th><th>Measured (mm)</th>"
                                   "<th>E (mm)</th><th>U95 (mm)</th><th>Verdict</th></tr></thead>"),
                    rows, g);
}

// `src(i)`: where picture i comes from (a data: URI, or a document resource).
template <typename Src>
QString build_html(const ReportInput &in, Src src, Grids &g) {
    // An unset time becomes the current one at each call, so a caller that needs the same output
    // twice must set in.when.
    const QDateTime when = in.when.isValid() ? in.when : QDateTime::currentDateTimeUtc();
    const QString file = QString::fromStdString(in.measurement_file);
    QString h = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"/><title>") + esc(in.title) +
                QStringLiteral(" — ") + esc(QFileInfo(file).fileName()) +
                QStringLiteral("</title><style>"
                               "body{font-family:sans-serif;font-size:10pt;}"
                               "h1{font-size:16pt;} h2{font-size:12pt;margin-top:14px;}"
                               "table.grid{border-collapse:collapse;} th{background-color:#e8e8e8;text-align:left;}"
                               "td,th{vertical-align:top;} img{max-width:100%;}"
                               "</style></head><body>\n");
    h += QStringLiteral("<h1>") + esc(in.title) + QStringLiteral("</h1>");
    h += QStringLiteral("<p><b>Measurement file</b> ") + esc(QFileInfo(file).fileName()) + QStringLiteral("<br/><small>") +
         esc(file) + QStringLiteral("</small><br/>%1 points").arg(in.points);
    // The wording is chosen by number: one gap reads "1 line", three read "3 lines", and none adds
    // nothing.
    if (in.gaps)
        h += (in.gaps == 1 ? QStringLiteral(", 1 line") : QStringLiteral(", %1 lines").arg(in.gaps)) +
             QStringLiteral(" without a point (\"illegal\")");
    h += QStringLiteral("<br/><b>Made</b> ") + esc(when.toUTC().toString(Qt::ISODate)) +
         QStringLiteral(" by kordavex-view</p>\n");
    // Sections that take g draw their row numbers from it in the order of these calls. Moving one
    // renumbers the rows but does no harm as long as the order is the same in every round of
    // lay_out.
    h += setup_section(in.setup) + QStringLiteral("\n");
    h += frame_section(in.frame) + QStringLiteral("\n");
    h += results_section(in, g) + QStringLiteral("\n");
    h += geometry_section(in, g) + QStringLiteral("\n");
    h += relations_section(in, g) + QStringLiteral("\n");
    h += inspection_section(in, src, g) + QStringLiteral("\n");
    h += length_test_section(in, g) + QStringLiteral("\n");
    if (!in.pictures.empty()) {
        h += QStringLiteral("<h2>Views</h2>");
        // The index in in.pictures is also the picture's number in all_pictures, because the views
        // come first there.
        for (std::size_t i = 0; i < in.pictures.size(); ++i) {
            const QImage &img = in.pictures[i].image;
            const int w = std::min(kPictureWidth, std::max(1, img.width()));
            h += QStringLiteral("<p><img src=\"%1\" width=\"%2\" alt=\"%3\"/><br/>%3</p>\n")
                     .arg(src(i))
                     .arg(w)
                     .arg(esc(in.pictures[i].caption));
        }
    }
    return h + QStringLiteral("</body></html>\n");
}

// lay_out uses this name twice, to register an image with the document and to refer to it in the
// HTML, so the two must come from the same function.
QString resource_name(std::size_t i) { return QStringLiteral("kdx-picture-%1").arg(i); }

// The report as a document laid out for A4 on `device`, with `body` the
// printable size (device pixels) less a line for the footer.
struct Layout {
    QTextDocument doc;
    // The part of the body that holds text, in device pixels; the footer's height is already taken
    // off.
    QSizeF page;
    double footer = 0;
};

// The first table row (as Grids counts them) that runs over a page; false
// when none does.
bool row_over_page(const QTextDocument &doc, const Grids &g, double page, double slack, int &row) {
    const QAbstractTextDocumentLayout *layout = doc.documentLayout();
    std::size_t k = 0;
    for (QTextFrame *frame : doc.rootFrame()->childFrames()) {
        const auto *table = qobject_cast<QTextTable *>(frame);
        // Only tables with a header row come from grid; the setup table has none and is passed
        // over without using up an entry of first_row.
        if (!table || table->format().headerRowCount() < 1) continue;
        if (k >= g.first_row.size()) break;
        const int first = g.first_row[k++];
        double above = -INFINITY; // the bottom of the row before
        for (int r = 1; r < table->rows(); ++r) {
            // Cells of one row differ in height, so the row spans from the highest top to the
            // lowest bottom of its cells. A two-line cell counts in full even when the first
            // column has one line.
            double top = INFINITY, bottom = -INFINITY;
            for (int c = 0; c < table->columns(); ++c) {
                const QTextTableCell cell = table->cellAt(r, c);
                top = std::min(top, layout->blockBoundingRect(cell.firstCursorPosition().block()).top());
                bottom = std::max(bottom, layout->blockBoundingRect(cell.lastCursorPosition().block()).bottom());
            }
            // A row taller than half a page is left to run over: cut
            // before it, it would leave the page nearly empty.
            // A row Qt moved to the next page itself leaves the table open
            // at the foot of the one before: closed and headed again too.
            const double start = std::floor(top / page) * page;
            const bool moved = r > 1 && std::floor(above / page) < std::floor(top / page);
            if (moved || (bottom + slack > start + page && bottom - top < page / 2)) {
                // Row 0 of the table is its header, hence the minus one: in a table whose first
                // data row is 12, table row 3 is data row 14.
                row = first + r - 1;
                return true;
            }
            above = bottom;
        }
    }
    return false;
}

void lay_out(const ReportInput &in, QPaintDevice *device, QSizeF body, Layout &l) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(9);
    l.doc.setDefaultFont(font);
    // Text must be measured on the device it will be drawn on; with other metrics the lines would
    // break differently and the page positions found below would not hold.
    l.doc.documentLayout()->setPaintDevice(device);
    // The body passed in already lies within the paper's margins, so the document must not add a
    // margin of its own.
    l.doc.setDocumentMargin(0);
    const auto pictures = all_pictures(in);
    for (std::size_t i = 0; i < pictures.size(); ++i)
        l.doc.addResource(QTextDocument::ImageResource, QUrl(resource_name(i)), pictures[i]->image);
    // Two lines of the body font are set aside: paint_page leaves the upper one blank and writes
    // in the lower one.
    l.footer = 2.0 * QFontMetricsF(font, device).height();
    l.page = QSizeF(body.width(), body.height() - l.footer);
    // Each cut moves only what follows it, so the rows are settled one at
    // a time, top down; at most one cut a page.
    // The cell's padding and border below its text, in device pixels.
    const double slack = 8.0 * device->logicalDpiY() / 96.0;
    std::set<int> cuts;
    for (;;) {
        Grids g;
        // The cuts found so far go into a fresh Grids, since next_row and first_row must start
        // from nothing in each build.
        g.break_before = cuts;
        l.doc.setHtml(build_html(in, [](std::size_t i) { return resource_name(i); }, g));
        l.doc.setPageSize(l.page);
        int row = -1;
        // The loop ends when no row runs over, or when the row found has been cut already and a
        // second cut would change nothing. Each further round therefore adds a new row to the set,
        // so the rounds are bounded by the number of rows.
        if (!row_over_page(l.doc, g, l.page.height(), slack, row) || !cuts.insert(row).second) break;
    }
}

void paint_page(const ReportInput &in, Layout &l, QPainter &p, int page, int pages) {
    p.save();
    // The document is one long column, so it is moved up by the pages before this one and a strip
    // one page high is drawn. For page 2, counted from 0, with a height of 3000, that is a shift
    // of -6000 and the strip from 6000 to 9000. Save and restore bring the origin back for the
    // footer, which is placed relative to the page.
    p.translate(0, -page * l.page.height());
    l.doc.drawContents(&p, QRectF(0, page * l.page.height(), l.page.width(), l.page.height()));
    p.restore();
    QFont font = l.doc.defaultFont();
    font.setPointSizeF(8);
    p.setFont(font);
    p.setPen(Qt::darkGray);
    const QString left = QFileInfo(QString::fromStdString(in.measurement_file)).fileName() +
                         QStringLiteral(" — ") + frame_words(in.frame.name);
    const QRectF foot(0, l.page.height() + l.footer / 2, l.page.width(), l.footer / 2);
    // Collapsing white space keeps the footer on its one line even if the name contains a line
    // break.
    p.drawText(foot, Qt::AlignLeft | Qt::AlignVCenter, left.simplified());
    p.drawText(foot, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("page %1 of %2").arg(page + 1).arg(pages));
}

QPageLayout a4() {
    return QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                       QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm), QPageLayout::Millimeter);
}

// The folder a report goes to must be there and writable before either
// file is written, so that one failure does not leave the other written.
QString folder_problem(const QString &path) {
    const std::string folder = kdx::folder_of(QFile::encodeName(path).toStdString());
    struct stat sb {};
    if (::stat(folder.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return path + QStringLiteral(": the folder ") + QString::fromStdString(folder) + QStringLiteral(" does not exist");
    if (::access(folder.c_str(), W_OK) != 0)
        return path + QStringLiteral(": the folder ") + QString::fromStdString(folder) +
               QStringLiteral(" cannot be written to");
    // A target that does not exist yet makes stat fail, which is fine here; what is refused is a
    // path that names an existing folder.
    if (::stat(QFile::encodeName(path).constData(), &sb) == 0 && S_ISDIR(sb.st_mode))
        return path + QStringLiteral(": is a folder");
    return {};
}

} // namespace

QString report_html(const ReportInput &in) {
    // With no entries in break_before, grid never cuts, so each table stays in one piece.
    Grids whole; // a browser lays out its own pages
    return build_html(
        in,
        [pictures = all_pictures(in)](std::size_t i) {
            QByteArray png;
            QBuffer buf(&png);
            buf.open(QIODevice::WriteOnly);
            pictures[i]->image.save(&buf, "PNG");
            return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
        },
        whole);
}

QByteArray report_pdf(const ReportInput &in, int *pages) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    {
        // The inner block destroys the writer before the bytes are returned, so the buffer is
        // complete by then.
        QPdfWriter w(&buf);
        w.setResolution(300);
        w.setPageLayout(a4());
        w.setTitle(in.title + QStringLiteral(" — ") + QFileInfo(QString::fromStdString(in.measurement_file)).fileName());
        w.setCreator(QStringLiteral("kordavex-view"));
        // Declared after the writer so that it is destroyed first: the document's layout holds a
        // pointer to that device.
        Layout l;
        // The size is taken at the writer's own resolution, because lay_out expects the body in
        // the pixels of the device it measures on.
        lay_out(in, &w, w.pageLayout().paintRectPixels(w.resolution()).size(), l);
        const int n = l.doc.pageCount();
        QPainter p(&w);
        for (int i = 0; i < n; ++i) {
            // The painter starts on the first page by itself, so a new page is asked for only from
            // the second one on; otherwise the PDF would open with an empty sheet.
            if (i > 0) w.newPage();
            paint_page(in, l, p, i, n);
        }
        p.end();
        if (pages) *pages = n;
    }
    return bytes;
}

// Pages count from 0, and one outside the document gives a null image. This can be known only
// after the whole report has been laid out, so a bad number costs as much time as a good one.
QImage report_page_image(const ReportInput &in, int page, double dpi) {
    const QPageLayout layout = a4();
    const int res = static_cast<int>(std::lround(dpi));
    const QRect paper = layout.fullRectPixels(res);
    QImage img(paper.size(), QImage::Format_RGB32);
    // This sets the image's own resolution, from which point sizes are turned into pixels, so it
    // must come before lay_out. At 150 dpi it is 5906 dots per metre.
    img.setDotsPerMeterX(static_cast<int>(std::lround(dpi / 0.0254)));
    img.setDotsPerMeterY(static_cast<int>(std::lround(dpi / 0.0254)));
    img.fill(Qt::white);
    Layout l;
    const QRect body = layout.paintRectPixels(res);
    lay_out(in, &img, body.size(), l);
    const int n = l.doc.pageCount();
    if (page < 0 || page >= n) return {};
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The image covers the whole sheet, so the margins are stepped over here. report_pdf needs no
    // such step, as the PDF writer puts its origin inside the margins.
    p.translate(body.topLeft());
    paint_page(in, l, p, page, n);
    return img;
}

// An empty path means that this form of the report is not wanted, but at least one must be given.
// On failure the function returns false with the reason in error; on success error is empty.
bool write_report(const ReportInput &in, const QString &pdf_path, const QString &html_path, QString &error) {
    error.clear();
    if (pdf_path.isEmpty() && html_path.isEmpty()) {
        error = QStringLiteral("no file named for the report");
        return false;
    }
    // Both paths are made absolute first, so "r.out" and "./sub/../r.out" are compared by where
    // they start from, not by how they relate to the current folder. The comparison is one of
    // names and does not follow links.
    if (!pdf_path.isEmpty() && QFileInfo(pdf_path).absoluteFilePath() == QFileInfo(html_path).absoluteFilePath()) {
        error = pdf_path + QStringLiteral(": named for both the PDF and the HTML");
        return false;
    }
    // Both folders are looked at before the first report is made, so a wrong HTML path is reported
    // before the PDF is written.
    for (const QString &path : {pdf_path, html_path}) {
        if (path.isEmpty()) continue;
        error = folder_problem(path);
        if (!error.isEmpty()) return false;
    }
    const auto put = [&error](const QString &path, const QByteArray &data) {
        std::string why;
        if (kdx::replace_file(QFile::encodeName(path).toStdString(), std::string_view(data.constData(), data.size()), false, why)) return true;
        error = QString::fromStdString(why);
        return false;
    };
    if (!pdf_path.isEmpty()) {
        const QByteArray pdf = report_pdf(in);
        if (pdf.isEmpty()) {
            error = pdf_path + QStringLiteral(": the PDF could not be made");
            return false;
        }
        if (!put(pdf_path, pdf)) return false;
    }
    // The HTML is built only after the PDF has been written. If it then fails, the message adds
    // that the PDF exists, since that file is not taken back.
    if (!html_path.isEmpty() && !put(html_path, report_html(in).toUtf8())) {
        if (!pdf_path.isEmpty()) error += QStringLiteral(" (the PDF ") + pdf_path + QStringLiteral(" was written)");
        return false;
    }
    return true;
}

} // namespace kdx::exports
