#include "ViewWindow.h"

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QMimeData>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTableView>
#include <QVBoxLayout>

#include "PointTable.h"
#include "exporters.h"

namespace kdx::view {

ViewWindow::ViewWindow(ViewPrompts &prompts, QWidget *parent) : QMainWindow(parent), prompts_(prompts) {
    setWindowTitle(tr("Kordavex points"));
    setAcceptDrops(true);

    auto *grid_host = new QWidget;
    auto *grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(4);
    const ProjectionView::Kind kinds[4] = {ProjectionView::Kind::Top, ProjectionView::Kind::Orbit,
                                           ProjectionView::Kind::Front, ProjectionView::Kind::Side};
    for (int i = 0; i < 4; ++i) {
        views_[i] = new ProjectionView(doc_, kinds[i]);
        grid->addWidget(views_[i], i / 2, i % 2);
    }

    auto *side = new QWidget;
    auto *col = new QVBoxLayout(side);
    col->setContentsMargins(0, 0, 0, 0);
    file_label_ = new QLabel;
    file_label_->setWordWrap(true);
    file_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setup_label_ = new QLabel;
    setup_label_->setWordWrap(true);
    setup_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    selection_label_ = new QLabel;
    selection_label_->setWordWrap(true);
    selection_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    selection_label_->setFrameShape(QFrame::StyledPanel);
    selection_label_->setMinimumHeight(selection_label_->fontMetrics().lineSpacing() * 2 + 8);
    QFont big = selection_label_->font();
    big.setBold(true);
    selection_label_->setFont(big);

    auto *thresholds = new QWidget;
    auto *form = new QFormLayout(thresholds);
    form->addRow(new QLabel(tr("Colours of the points by their 95% radius:")));
    good_ = new QDoubleSpinBox;
    fair_ = new QDoubleSpinBox;
    for (QDoubleSpinBox *b : {good_, fair_}) {
        b->setDecimals(3);
        b->setRange(0.001, 1000);
        b->setSingleStep(0.01);
        b->setSuffix(tr(" mm"));
        // Never narrower than its longest value, whatever the column's width.
        b->setMinimumWidth(b->sizeHint().width());
    }
    good_->setValue(doc_.thresholds.good);
    fair_->setValue(doc_.thresholds.fair);
    form->addRow(tr("Green up to"), good_);
    form->addRow(tr("Amber up to (red above)"), fair_);
    auto thresholds_changed = [this] {
        Thresholds t;
        t.good = good_->value();
        t.fair = std::max(fair_->value(), t.good);
        doc_.setThresholds(t);
    };
    connect(good_, &QDoubleSpinBox::valueChanged, this, thresholds_changed);
    connect(fair_, &QDoubleSpinBox::valueChanged, this, thresholds_changed);

    table_ = new QTableView;
    model_ = new PointTableModel(doc_, table_);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setWordWrap(false);
    const int digit = table_->fontMetrics().horizontalAdvance(QStringLiteral("0"));
    fitNumberColumn();
    for (int c : {PointTableModel::X, PointTableModel::Y, PointTableModel::Z}) table_->setColumnWidth(c, digit * 11);
    table_->setColumnWidth(PointTableModel::U95, table_->fontMetrics().horizontalAdvance(tr("95% radius (mm)")) + 36);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ViewWindow::tableSelectionChanged);
    connect(&doc_, &Document::selectionChanged, this, &ViewWindow::documentSelectionChanged);
    connect(&doc_, &Document::appended, this, [this](int, int end) {
        // Keep the newest row in sight unless the operator has scrolled up.
        QScrollBar *sb = table_->verticalScrollBar();
        if (sb->value() >= sb->maximum() - 2 * table_->verticalHeader()->defaultSectionSize())
            QTimer::singleShot(0, table_, [this, end] { table_->scrollTo(model_->index(end - 1, 0)); });
        fitNumberColumn();
        showStatus();
    });

    bad_list_ = new QListWidget;

    // The table, the colours and the unreadable lines share one place, so
    // that the window fits a short corner of the screen (./run puts it
    // under the setup window).
    tabs_ = new QTabWidget;
    tabs_->addTab(table_, tr("Points"));
    tabs_->addTab(thresholds, tr("Colours"));
    tabs_->addTab(bad_list_, tr("Unreadable lines"));

    // The calibration mode's panel: a tab of its own once a plan is started.
    calibration_ = new CalibrationPanel(doc_, prompts_);
    connect(calibration_, &CalibrationPanel::targetsChanged, this, [this](const QList<ProjectionView::Target> &t) {
        for (ProjectionView *v : views_) v->setTargets(t);
    });

    col->addWidget(file_label_);
    col->addWidget(setup_label_);
    col->addWidget(selection_label_);
    col->addWidget(tabs_, 1);

    auto *split = new QSplitter(Qt::Horizontal);
    split->addWidget(grid_host);
    split->addWidget(side);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    split->setSizes({620, 560});
    auto *central = new QWidget;
    auto *outer = new QVBoxLayout(central);
    outer->setContentsMargins(6, 6, 6, 6);
    outer->addWidget(split);
    setCentralWidget(central);
    buildMenus();

    connect(&session_, &Session::fileChanged, this, [this](const QString &path) {
        setWindowTitle(tr("%1 — Kordavex points").arg(QFileInfo(path).fileName()));
    });
    connect(&session_, &Session::badLinesChanged, this, &ViewWindow::listBadLines);
    connect(&session_, &Session::setupChanged, this, &ViewWindow::documentSelectionChanged);
    connect(&session_, &Session::statusChanged, this, &ViewWindow::showStatus);
    documentSelectionChanged();
    showStatus();
    resize(1200, 760);
    table_->setFocus();
}

ViewWindow::~ViewWindow() = default;

void ViewWindow::buildMenus() {
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open…"), QKeySequence::Open, this, [this] {
        const QString &now = session_.file();
        const QString f = prompts_.openFileName(this, now.isEmpty() ? QString() : QFileInfo(now).absolutePath());
        if (!f.isEmpty()) {
            session_.followPid(0); // an explicit choice ends following a process
            session_.openFile(f);
        }
    });
    QMenu *all = file->addMenu(tr("Export &all points"));
    QMenu *sel = file->addMenu(tr("Export &selected points"));
    const struct {
        Format f;
        QString name;
    } formats[] = {{Format::Csv, tr("CSV…")}, {Format::Ply, tr("PLY (point cloud)…")}, {Format::Dxf, tr("DXF R12 (CAD)…")}};
    for (const auto &f : formats) {
        all->addAction(f.name, this, [this, fmt = f.f] { exportAction(fmt, false); });
        sel->addAction(f.name, this, [this, fmt = f.f] { exportAction(fmt, true); });
    }
    file->addSeparator();
    file->addAction(tr("&Quit"), QKeySequence::Quit, this, &QWidget::close);
    QMenu *cal = menuBar()->addMenu(tr("&Calibration"));
    cal->addAction(tr("&Start with plan…"), this, [this] {
        const QString &now = session_.file();
        const QString f = prompts_.openFileName(this, now.isEmpty() ? QString() : QFileInfo(now).absolutePath());
        QString error;
        if (!f.isEmpty() && !startCalibration(f, 0, error)) prompts_.error(this, tr("Calibration not started"), error);
    });
    QMenu *view = menuBar()->addMenu(tr("&View"));
    view->addAction(tr("&Reset views"), this, [this] {
        for (ProjectionView *v : views_) v->resetView();
    });
    view->addAction(tr("Select &none"), QKeySequence(Qt::Key_Escape), this, [this] { doc_.clearSelection(); });
}

bool ViewWindow::startCalibration(const QString &plan, double bar, QString &error) {
    if (!calibration_->start(plan, bar, error)) return false;
    if (tabs_->indexOf(calibration_) < 0) tabs_->addTab(calibration_, tr("Calibration"));
    tabs_->setCurrentWidget(calibration_);
    return true;
}

ProjectionView *ViewWindow::view(ProjectionView::Kind k) const {
    for (ProjectionView *v : views_)
        if (v->kind() == k) return v;
    return nullptr;
}

void ViewWindow::fitNumberColumn() {
    // Line numbers only grow: the last one is the widest so far.
    const auto &es = doc_.set.entries();
    const QString widest = QString::number(std::max<long>(es.empty() ? 0 : es.back().number, 999999));
    const QFontMetrics fm = table_->fontMetrics();
    const int w = std::max(fm.horizontalAdvance(widest), fm.horizontalAdvance(model_->headerData(
                                                           PointTableModel::Number, Qt::Horizontal, Qt::DisplayRole).toString())) +
                  fm.horizontalAdvance(QStringLiteral("00"));
    if (table_->columnWidth(PointTableModel::Number) < w) table_->setColumnWidth(PointTableModel::Number, w);
}

void ViewWindow::listBadLines(int first) {
    const auto &bad = doc_.set.bad_lines();
    if (first == 0) bad_list_->clear();
    // The last row, when there, tells how many more were counted: it goes
    // and comes back below the new rows.
    if (bad_list_->count() > first) delete bad_list_->takeItem(bad_list_->count() - 1);
    for (std::size_t i = static_cast<std::size_t>(first); i < bad.size(); ++i) {
        const BadLine &b = bad[i];
        bad_list_->addItem(
            tr("line %1: %2 — “%3”").arg(b.number).arg(QString::fromStdString(b.why), QString::fromUtf8(b.text.c_str())));
    }
    if (doc_.set.bad_count() > bad.size())
        bad_list_->addItem(tr("… and %1 more (only the first %2 are listed)")
                               .arg(doc_.set.bad_count() - bad.size())
                               .arg(PointSet::kListedBad));
}

QString ViewWindow::fileStatus() const { return file_label_->text(); }
QString ViewWindow::setupStatus() const { return setup_label_->text(); }
QString ViewWindow::selectionText() const { return selection_label_->text(); }

void ViewWindow::showStatus() {
    QString f;
    const QString &file = session_.file();
    if (file.isEmpty()) f = tr("No measurement file. File ▸ Open, or drop one here.");
    else {
        f = tr("File: %1").arg(file);
        if (const QString p = session_.fileProblem(); !p.isEmpty()) f += "\n" + tr("Not readable now: %1").arg(p);
    }
    if (const QString n = session_.contentNote(); !n.isEmpty()) f += "\n" + n;
    if (!session_.processNote().isEmpty()) f += "\n" + session_.processNote();
    file_label_->setText(f);
    file_label_->setStyleSheet(session_.contentNote().isEmpty() ? QString() : QStringLiteral("color: #a03000"));

    const Setup &s = doc_.set.setup();
    if (s.ok)
        setup_label_->setText(tr("Setup: %1 (bases drawn; 95% radius from ±½ count of %2, %3, %4 mm per count)")
                                  .arg(QString::fromStdString(s.path))
                                  .arg(formatMm(std::fabs(s.rec.scale[0]), 5), formatMm(std::fabs(s.rec.scale[1]), 5),
                                       formatMm(std::fabs(s.rec.scale[2]), 5)));
    else
        setup_label_->setText(tr("No bases and no uncertainties: %1.").arg(QString::fromStdString(s.why)));
    setup_label_->setStyleSheet(s.ok ? QString() : QStringLiteral("color: #a03000"));

    // A file that is no measurement file: show what it holds instead of an empty table.
    if (!session_.contentNote().isEmpty() && doc_.set.entries().empty() && doc_.set.bad_count() > 0)
        tabs_->setCurrentIndex(2);
    tabs_->setTabText(2, doc_.set.bad_count() ? tr("Unreadable lines (%1)").arg(doc_.set.bad_count())
                                              : tr("Unreadable lines"));

    std::size_t gaps = 0;
    for (const Entry &e : doc_.set.entries()) gaps += e.illegal;
    statusBar()->showMessage(tr("%1 points, %2 gaps (illegal), %3 unreadable lines")
                                 .arg(doc_.set.point_count())
                                 .arg(gaps)
                                 .arg(doc_.set.bad_count()));
}

void ViewWindow::tableSelectionChanged() {
    if (syncing_) return;
    std::vector<int> rows;
    for (const QModelIndex &i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    // Keep the order in which points were picked: the middle of three is the vertex.
    std::vector<int> order;
    for (const int e : doc_.selection())
        if (std::binary_search(rows.begin(), rows.end(), e)) order.push_back(e);
    for (const int r : rows)
        if (std::find(order.begin(), order.end(), r) == order.end()) order.push_back(r);
    doc_.setSelection(order);
}

void ViewWindow::documentSelectionChanged() {
    selection_label_->setText(doc_.selectionSummary());
    if (!table_) return;
    syncing_ = true;
    QItemSelection sel;
    for (const int e : doc_.selection()) sel.select(model_->index(e, 0), model_->index(e, PointTableModel::ColumnCount - 1));
    table_->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (!doc_.selection().empty()) table_->scrollTo(model_->index(doc_.selection().back(), 0));
    syncing_ = false;
}

bool ViewWindow::exportTo(Format f, bool selection_only, const QString &path) {
    std::vector<int> which;
    if (selection_only) which = doc_.selection();
    else
        for (std::size_t i = 0; i < doc_.set.entries().size(); ++i) which.push_back(static_cast<int>(i));
    std::string data;
    switch (f) {
    case Format::Csv: data = to_csv(doc_.set, which); break;
    case Format::Ply: data = to_ply(doc_.set, which); break;
    case Format::Dxf: data = to_dxf(doc_.set, which); break;
    }
    const std::string err = write_file(QFile::encodeName(path).toStdString(), data);
    if (!err.empty()) {
        prompts_.error(this, tr("Export failed"), tr("The points were not exported:\n%1").arg(QString::fromStdString(err)));
        return false;
    }
    statusBar()->showMessage(tr("Exported to %1").arg(path), 5000);
    return true;
}

void ViewWindow::exportAction(Format f, bool selection_only) {
    std::size_t n = 0;
    const std::vector<int> all_or_sel = selection_only ? doc_.selection() : std::vector<int>();
    if (selection_only) {
        for (const int i : all_or_sel) n += !doc_.set.entries()[i].illegal;
    } else {
        n = doc_.set.point_count();
    }
    if (n == 0) {
        prompts_.error(this, tr("Nothing to export"),
                       selection_only ? tr("No point is selected.") : tr("There are no points yet."));
        return;
    }
    const char *ext = f == Format::Csv ? "csv" : f == Format::Ply ? "ply" : "dxf";
    const QString filter = f == Format::Csv ? tr("CSV (*.csv)") : f == Format::Ply ? tr("PLY (*.ply)") : tr("DXF (*.dxf)");
    const QString &file = session_.file();
    QString proposed = file.isEmpty() ? QStringLiteral("points") : QFileInfo(file).absolutePath() + "/" + QFileInfo(file).completeBaseName();
    proposed += QStringLiteral(".") + ext;
    const QString path = prompts_.saveFileName(this, proposed, filter);
    if (!path.isEmpty()) exportTo(f, selection_only, QFile::decodeName(with_extension(QFile::encodeName(path).toStdString(), ext).c_str()));
}

void ViewWindow::dragEnterEvent(QDragEnterEvent *e) {
    if (e->mimeData()->hasUrls() && !e->mimeData()->urls().isEmpty() && e->mimeData()->urls().first().isLocalFile())
        e->acceptProposedAction();
}

void ViewWindow::dropEvent(QDropEvent *e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    session_.followPid(0);
    session_.openFile(urls.first().toLocalFile());
    e->acceptProposedAction();
}

} // namespace kdx::view
