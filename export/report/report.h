// The measurement report: one content, written as a single HTML file
// (pictures inlined) and as a PDF (Qt's own writer).  QtGui only.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "exporters.h"
#include "namedfeature.h"
#include "setup.h"
#include "verify.h"

namespace kdx::exports {

// The background of a verdict in every table: the report's and the
// windows', so that a verdict looks the same wherever it is read.
QColor verdict_background(kdx::features::Verdict v);

using kdx::points::Setup;

struct ReportPicture {
    QString caption; // "Top (x-y)"
    QImage image;
};

// The points against the part's model: how they were aligned, the colour
// map and the histogram as pictures, and the worst points.
struct ReportInspection {
    std::string model;       // the model file
    std::string units;       // as the file names them
    std::string alignment;   // how, and the residual
    double tolerance = 0;    // +- mm; also the colours' limits
    double tip_radius = 0;   // mm, taken off along the normal
    std::size_t points = 0, pass = 0, fail = 0, undecided = 0;
    double mean = 0, min = 0, max = 0;
    ReportPicture colour_map;
    ReportPicture histogram;
    struct Worst {
        long number = 0;   // the point's line
        double deviation = 0;
        double u95 = -1;   // negative: unknown
        std::string face;  // "12 (cylinder)"
        std::optional<kdx::features::Verdict> verdict;
    };
    std::vector<Worst> worst;
};

// A length test made in the session (calibrate/core/verify.h): the bar,
// what its U95 holds, and each length judged.
struct ReportLengthTest {
    double bar = 0;            // nominal, mm
    double bar_u95 = 0;        // its certified expanded uncertainty (k = 2); 0: taken as exact
    std::string setup_source;  // where the setup's covariance came from, in a sentence
    int planned = 0;           // positions in the plan
    kdx::cal::LengthTest test; // as length_test gave it, with its MPE when one was given
};

struct ReportInput {
    QString title = QStringLiteral("Measurement report");
    std::string measurement_file; // the path as opened
    std::size_t points = 0;       // points in the file
    std::size_t gaps = 0;         // "illegal" lines
    Setup setup;                  // as found; when !ok its `why` is shown
    kdx::features::Frame frame;   // results are given in this frame
    std::vector<NamedFeature> features;
    std::vector<NamedRelation> relations;
    std::vector<ReportPicture> pictures;
    std::optional<ReportInspection> inspection;
    std::optional<ReportLengthTest> length_test;
    QDateTime when; // invalid: now
};

// The report as one self-contained HTML page (pictures as data: URIs).
QString report_html(const ReportInput &in);

// The report as PDF bytes (A4); `pages`, when given, gets the page count.
QByteArray report_pdf(const ReportInput &in, int *pages = nullptr);

// One page of the PDF's layout as a picture at `dpi` (white paper), for a
// preview; a null image when there is no such page.
QImage report_page_image(const ReportInput &in, int page, double dpi);

// Writes the PDF to `pdf_path` and the HTML to `html_path` (an empty path:
// that one is not written), each whole or not at all, an existing file's
// mode kept.  Both folders are checked before either file is written.
// False with `error` saying which file and why.
bool write_report(const ReportInput &in, const QString &pdf_path, const QString &html_path, QString &error);

} // namespace kdx::exports
