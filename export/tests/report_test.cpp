// The report: one self-contained HTML file with every user text escaped,
// a PDF with the pages laid out, both written whole or not at all.
#include <gtest/gtest.h>

#include <QPainter>
#include <QRegularExpression>
#include <filesystem>

#include "report.h"
#include "kdxtest/scratch.h"

using namespace kdx::exports;
using namespace kdx::features;
using namespace kdx::points;
using kdx::features::Feature;
using kdx::features::Kind;
using kdx::features::Tolerance;
using kdx::test::read_text;
using kdx::test::Scratch;

namespace {

// The uncertainties are filled in whether known or not, so HOLE2 shows that the flag decides and
// not the numbers behind it.
Feature circle(double r, bool known) {
    Feature f;
    f.kind = Kind::Circle;
    f.n = 12;
    f.point = {100, 50, 0};
    f.direction = {0, 0, 1};
    f.radius = r;
    f.form = {0.001, -0.002, 0.002, 0.004};
    f.u.known = known;
    f.u.position = f.u.radius = f.u.form = 0.001;
    f.u.direction = 1e-4;
    return f;
}

ReportInput small() {
    ReportInput in;
    in.measurement_file = "/data/plate 7.txt";
    in.points = 42;
    in.gaps = 1;
    in.setup.path = "/data/kordavex.cfg";
    in.setup.why = "no such file";
    in.frame.name = "part";
    in.features.push_back({"HOLE1", circle(5.001, true), Tolerance::limits(10, 0.02, 0.02), "1-12", {}});
    in.features.push_back({"HOLE2", circle(5.001, false), Tolerance::limits(10, 0.02, 0.02), "13-24", {}});
    NamedRelation rel;
    rel.name = "hole to hole";
    rel.between = "HOLE1, HOLE2";
    // 0.002 is the standard uncertainty of the distance itself, so U95 is 1.96 x 0.002 = 0.0039.
    // For HOLE1 the same 0.0039 comes from a radius uncertainty of 0.001, doubled for the
    // diameter.
    rel.value = {true, "", 25.003, true, 0.002};
    rel.tolerance = Tolerance::limits(25, 0.1, 0.1);
    in.relations.push_back(rel);
    QImage img(300, 200, QImage::Format_RGB32);
    img.fill(Qt::white);
    // The temporary painter ends with this statement, before the image goes into the pictures.
    QPainter(&img).drawEllipse(100, 50, 100, 100);
    in.pictures.push_back({"Top (x–y)", img});
    // The fixed time lets two calls of small() give the same report, which the comparison of the
    // written HTML needs.
    in.when = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    return in;
}

// The lookahead keeps the page tree's /Pages from being counted as a page. Latin-1 turns each byte
// into one character, so binary data in the file does not upset the search. The count needs the
// page objects to be stored uncompressed.
int pdf_pages(const QByteArray &pdf) {
    return static_cast<int>(QString::fromLatin1(pdf).count(QRegularExpression(QStringLiteral("/Type\\s*/Page(?!s)"))));
}

// Counts folders as well as files and does not go into subfolders.
std::size_t files_in(const std::filesystem::path &dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

} // namespace

TEST(Report, HtmlIsOneFileWithEveryUserTextEscaped) {
    ReportInput in = small();
    // Holds a tag, quotes, text that already looks like an entity and an apostrophe. The ampersand
    // of that entity has to be escaped again, so that the reader sees what was typed; the
    // apostrophe is expected unchanged.
    const std::string hostile = "<script>alert(\"x\")</script>&amp;'";
    in.measurement_file = "/data/" + hostile + ".txt";
    in.setup.path = hostile;
    in.setup.why = hostile;
    in.frame.name = hostile;
    in.features[0].name = hostile;
    in.features[0].points = hostile;
    in.features[0].feature.notes = {hostile};
    in.relations[0].name = hostile;
    in.relations[0].between = hostile;
    in.pictures[0].caption = QString::fromStdString(hostile);
    in.title = QString::fromStdString(hostile);
    const QString html = report_html(in);
    // Only the opening of the tag is searched for, so a script with attributes would be found too.
    EXPECT_FALSE(html.contains(QStringLiteral("<script"))) << html.toStdString();
    EXPECT_FALSE(html.contains(QStringLiteral("\"x\""))) << "a quote left as is could end an attribute";
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;'")));

    // Pictures are inside the file: no source points anywhere else.
    const auto sources = QRegularExpression(QStringLiteral("src=\"([^\"]*)\"")).globalMatch(html);
    // The count is checked as well, because the loop alone would pass on a report without
    // pictures.
    int pictures = 0;
    for (auto it = sources; it.hasNext(); ++pictures)
        EXPECT_TRUE(it.next().captured(1).startsWith(QStringLiteral("data:image/png;base64,")));
    EXPECT_EQ(pictures, 1);
}

TEST(Report, ShowsEveryVerdictWithItsUncertaintyAndNeverPassesAnUnknown) {
    const QString html = report_html(small());
    // HOLE1: 10.002 +- 0.0039 in 10 +- 0.02: pass.  HOLE2 has no known
    // uncertainty: cannot decide, never pass.
    EXPECT_TRUE(html.contains(QStringLiteral("10.0020 ± 0.0039 mm")));
    EXPECT_TRUE(html.contains(QStringLiteral("10.0020 (U unknown) mm")));
    EXPECT_TRUE(html.contains(QStringLiteral("the uncertainty is not known")));
    // The relation is not counted here: the two are HOLE1 and HOLE2.
    EXPECT_TRUE(html.contains(QStringLiteral("2 features: 1 pass, 0 fail, 1 cannot be decided, 0 not toleranced")));
    // The relation: 25.003 +- 0.0039 against 25 +- 0.1.
    EXPECT_TRUE(html.contains(QStringLiteral("25.0030 ± 0.0039 mm")));
    // The report adds "frame" to the name "part". A name that already ends so, such as "measuring
    // frame" below, has to stay as it is.
    EXPECT_TRUE(html.contains(QStringLiteral("<b>part frame</b>")));
    EXPECT_FALSE(html.contains(QStringLiteral("frame frame")));
    EXPECT_FALSE(html.contains(QStringLiteral("frame</b> frame")));
    ReportInput measuring = small();
    measuring.frame.name = "measuring frame";
    const QString plain = report_html(measuring);
    EXPECT_TRUE(plain.contains(QStringLiteral("<b>measuring frame</b>.")));
    EXPECT_FALSE(plain.contains(QStringLiteral("coincides with the measuring frame")));
    EXPECT_TRUE(html.contains(QStringLiteral("42 points, 1 line without a point")));
    EXPECT_TRUE(html.contains(QStringLiteral("not used: no such file")));
}

TEST(Report, WritesBothFilesAndThePdfHasItsPages) {
    Scratch s;
    const QString pdf = QString::fromStdString(s.file("r.pdf")), html = QString::fromStdString(s.file("r.html"));
    QString error;
    ASSERT_TRUE(write_report(small(), pdf, html, error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const std::string bytes = read_text(pdf.toStdString());
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
    int pages = 0;
    // Asks report_pdf for its own page count, to hold against the pages found in the written
    // bytes.
    report_pdf(small(), &pages);
    EXPECT_EQ(pdf_pages(QByteArray::fromStdString(bytes)), pages);
    EXPECT_EQ(QString::fromStdString(read_text(html.toStdString())), report_html(small()));

    ReportInput text_only = small();
    text_only.pictures.clear();
    EXPECT_EQ(pdf_pages(report_pdf(text_only, &pages)), 1);
    EXPECT_EQ(pages, 1);

    // Enough features to run over pages: each page is in the file once.
    ReportInput big = text_only;
    // The index i % 2 repeats the first two features, for 32 in all. push_back may take a
    // reference into its own vector, even when it has to grow.
    for (int i = 0; i < 30; ++i) big.features.push_back(big.features[i % 2]);
    const QByteArray many = report_pdf(big, &pages);
    EXPECT_GE(pages, 2);
    EXPECT_EQ(pdf_pages(many), pages);
    // Page indexes start at 0, so pages - 1 is the last page, and pages itself gives a null image.
    EXPECT_FALSE(report_page_image(big, pages - 1, 40).isNull());
    EXPECT_TRUE(report_page_image(big, pages, 40).isNull());
}

TEST(Report, AFolderThatIsNotThereLeavesNoFileAndSaysWhy) {
    Scratch s;
    const QString good = QString::fromStdString(s.file("r.html"));
    const QString missing = QString::fromStdString(s.file("gone/r.pdf"));
    QString error;
    EXPECT_FALSE(write_report(small(), missing, good, error));
    EXPECT_TRUE(error.contains(missing)) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("does not exist"))) << error.toStdString();
    EXPECT_EQ(files_in(s.path()), 0u); // not even the HTML, whose folder is there

    EXPECT_FALSE(write_report(small(), good, good, error)); // one would overwrite the other
    EXPECT_EQ(files_in(s.path()), 0u);

    // The two roles swapped: now the PDF could be written and the HTML not, which would catch a
    // writer that finishes the PDF first.
    EXPECT_FALSE(write_report(small(), QString::fromStdString(s.file("r.pdf")), QString::fromStdString(s.file("gone/r.html")), error));
    EXPECT_TRUE(error.contains(QStringLiteral("gone/r.html"))) << error.toStdString();
    EXPECT_EQ(files_in(s.path()), 0u);

    // An old report stays as it was when the other file cannot be written.
    kdx::test::write_text(s.file("r.pdf"), "old");
    std::filesystem::create_directory(s.file("r.html")); // not a file: refused
    // When the HTML is refused the PDF must not have been replaced yet, so a change to the writer
    // has to keep both outcomes tied together.
    EXPECT_FALSE(write_report(small(), QString::fromStdString(s.file("r.pdf")), QString::fromStdString(s.file("r.html")), error));
    EXPECT_TRUE(error.contains(QStringLiteral("is a folder"))) << error.toStdString();
    EXPECT_EQ(read_text(s.file("r.pdf")), "old");
    EXPECT_EQ(files_in(s.path()), 2u); // no temporary left beside them
}

TEST(Report, TheSectionAgainstTheModelHasItsPicturesWorstPointsAndVerdicts) {
    ReportInput in = small();
    // The section depends on in.inspection being set; without it not even its heading may appear.
    const std::string before = report_html(in).toStdString();
    EXPECT_EQ(before.find("Against the model"), std::string::npos);

    ReportInspection r;
    r.model = "/parts/bracket <A>.step";
    r.units = "mm";
    r.alignment = "Best fit from the part frame: residual RMS 0.0121 mm over 600 points";
    r.tolerance = 0.1;
    r.points = 600;
    r.pass = 560;
    r.fail = 12;
    r.undecided = 28;
    QImage map(300, 200, QImage::Format_RGB32), hist(300, 100, QImage::Format_RGB32);
    map.fill(Qt::green);
    hist.fill(Qt::red);
    r.colour_map = {"Coloured by deviation", map};
    r.histogram = {"Histogram", hist};
    r.worst.push_back({417, 0.2031, 0.012, "3 (plane)", kdx::features::Verdict::Fail});
    r.worst.push_back({88, -0.0934, 0.015, "7 (cylinder)", kdx::features::Verdict::CannotDecide});
    // A U95 of -1 stands for unknown and an empty verdict for no tolerance; the report has to
    // print words for both and not the -1.
    r.worst.push_back({12, 0.05, -1, "7 (cylinder)", std::nullopt});
    in.inspection = r;
    const QString html = report_html(in);
    EXPECT_TRUE(html.contains("Against the model"));
    EXPECT_TRUE(html.contains("bracket &lt;A&gt;.step"));
    EXPECT_TRUE(html.contains("600 points: 560 pass, 12 fail, 28 cannot be decided"));
    // The views' pictures and the two of this section, all inlined.
    EXPECT_EQ(html.count("data:image/png;base64,"), qsizetype(in.pictures.size() + 2));
    // Deviations carry their sign, plus included, and four decimals: 0.2031 becomes +0.2031, and a
    // U95 of 0.012 becomes 0.0120.
    EXPECT_TRUE(html.contains("<td>417</td><td>+0.2031</td><td>0.0120</td><td>3 (plane)</td>"));
    EXPECT_TRUE(html.contains("<b>fail</b>"));
    EXPECT_TRUE(html.contains("<b>cannot decide</b>"));
    // No tolerance on a point: no verdict, never a pass.
    EXPECT_TRUE(html.contains("<td>12</td><td>+0.0500</td><td>unknown</td><td>7 (cylinder)</td><td>not toleranced</td>"));
    int pages = 0;
    EXPECT_FALSE(report_pdf(in, &pages).isEmpty());
    EXPECT_GE(pages, 1);
}

TEST(Report, TheLengthTestHasASectionOfItsOwnAndNoVerdictWithoutAnMpe) {
    ReportInput in = small();
    EXPECT_FALSE(report_html(in).contains("Length test"));
    using kdx::features::Verdict;
    kdx::cal::LengthTest t;
    // The error is 696.7412 - 696.73 = 0.0112. With its U95 of 0.0301 it reaches 0.0413 at most,
    // well inside the permitted 0.2393, hence the pass.
    t.lengths.push_back({1, 696.73, 696.7412, 0.0112, 0.0301, 0.028, 0.2393, Verdict::Pass});
    // Where the model cannot state U95: unknown, and never a pass.
    t.lengths.push_back({2, 696.73, 697.0, 0.27, NAN, NAN, 0.2393, Verdict::CannotDecide});
    t.dropped = {"pose 3 (lines 5 and 6): 'illegal' at the first end"};
    // This is the error of the second length, 697.0 - 696.73, which counts although that length
    // has no U95.
    t.max_abs_error = 0.27;
    std::string why;
    // For 696.73 mm the formula gives 0.1 + 696.73 / 5000 = 0.2393 mm, the limit that both rows
    // above carry.
    t.have_mpe = kdx::cal::parse_mpe("0.1+L/5000", t.mpe, why);
    ASSERT_TRUE(t.have_mpe) << why;
    t.verdict = Verdict::CannotDecide;
    // A bar uncertainty of 0 means that none was certified, and the report then calls the bar
    // exact. The angle brackets in the setup text check the escaping in this section.
    in.length_test = ReportLengthTest{696.73, 0.0, "the setup's tolerances (<none>)", 35, t};
    QString html = report_html(in);
    EXPECT_TRUE(html.contains("<h2>Length test</h2><p><b>Bar</b> 696.730 mm, taken as exact (no certified "
                              "uncertainty given)<br/><b>Setup uncertainty</b> the setup's tolerances (&lt;none&gt;)"))
        << html.toStdString();
    EXPECT_TRUE(html.contains("<b>MPE</b> 0.1+L/5000 mm: 0.2393 mm for a length of 696.730 mm"));
    EXPECT_TRUE(html.contains("2 lengths measured of 35 planned"));
    EXPECT_TRUE(html.contains("Dropped pose 3 (lines 5 and 6): 'illegal' at the first end"));
    EXPECT_TRUE(html.contains("<tr><td>1</td><td>1–2</td><td>696.7300</td><td>696.7412</td><td>+0.0112</td>"
                              "<td>0.0301</td><td bgcolor=\"#d7f0d2\"><b>pass</b></td></tr>"));
    EXPECT_TRUE(html.contains("<tr><td>2</td><td>3–4</td><td>696.7300</td><td>697.0000</td><td>+0.2700</td>"
                              "<td>unknown</td><td bgcolor=\"#fbe7b5\"><b>cannot decide</b></td></tr>"));
    EXPECT_TRUE(html.contains("Largest |E| <b>0.2700 mm</b>. Verdict <b style=\"background-color:#fbe7b5\">&nbsp;"
                              "cannot decide&nbsp;</b>"));
    int pages = 0;
    EXPECT_FALSE(report_pdf(in, &pages).isEmpty());
    EXPECT_FALSE(report_page_image(in, pages - 1, 40).isNull());

    // Without an MPE: no verdict anywhere; the bar's certified uncertainty named.
    in.length_test->test.have_mpe = false;
    in.length_test->bar_u95 = 0.01;
    html = report_html(in);
    EXPECT_TRUE(html.contains("696.730 mm, its certified uncertainty 0.0100 mm (k = 2)"));
    EXPECT_TRUE(html.contains("<b>MPE</b> none given: no verdict"));
    EXPECT_TRUE(html.contains("No verdict: no maximum permissible error was given."));
    // Both rows still carry the verdicts set above, Pass and CannotDecide; with have_mpe false the
    // report must show neither.
    EXPECT_EQ(html.count("<td>no MPE</td>"), 2);
    const qsizetype from = html.indexOf("<h2>Length test</h2>"), to = html.indexOf("<h2>Views</h2>");
    // The section is cut out between its heading and the next, since HOLE1 passes elsewhere in the
    // same report. Both headings have to be found first, as an index of -1 would give a wrong
    // slice.
    ASSERT_TRUE(from >= 0 && to > from);
    EXPECT_FALSE(html.mid(from, to - from).contains("pass</b>"));
}
