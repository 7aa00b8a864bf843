/*
 * Builds the main window of a point measurement viewer and turns user actions into changes of the
 * document, the session, the measurement or the inspection. Data flows from the session into the
 * shared doc_, whose signals refresh the table, the labels and the tabs; the four projections draw
 * from the same doc_. The selection runs both ways between table and document, with syncing_
 * keeping one direction from setting off the other. A 3D model is read asynchronously: openModel
 * starts it, modelRead ends it, and recalled_ carries the remembered alignment between the two.
 * Exports and reports are gathered from the same state and written on request, with errors and
 * file choices going through prompts_. The build steps in the constructor depend on one another
 * and must keep their order.
 */
#include "ViewWindow.h"

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <QCheckBox>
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
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTableView>
#include <QVBoxLayout>

#include <QDockWidget>
#include <QProgressBar>
#include <QPushButton>

#include "DeviationsPanel.h"
#include "FaceFrameDialog.h"
#include "FeaturesPanel.h"
#include "Inspection.h"
#include "LengthTestPanel.h"
#include "ModelNominals.h"
#include "PointTable.h"
#include "exporters.h"
#include "report.h"

namespace kdx::view {

using kdx::exports::features_to_csv;
using kdx::exports::features_to_dxf;
using kdx::exports::ReportInput;
using kdx::exports::to_csv;
using kdx::exports::to_dxf;
using kdx::exports::to_ply;
using kdx::exports::with_extension;
using kdx::exports::write_file;
using kdx::exports::write_report;
using kdx::features::format_ranges;
using kdx::features::points_of;


namespace {

// The table's selection of these rows, one range per run of adjacent rows:
// the selection model compares and searches its ranges pairwise, so one
// range per row makes a large selection cost the square of its size.
QItemSelection rowRuns(const QAbstractItemModel &m, std::vector<int> rows) {
    // Rows come by value because they are sorted here: the caller's vector holds the order of
    // picking, which must survive.
    std::sort(rows.begin(), rows.end());
    QItemSelection sel;
    const int last_column = m.columnCount() - 1;
    for (std::size_t k = 0; k < rows.size();) {
        // A run goes from rows[k] to rows[j]. The test takes in equal rows as well as the next
        // one, so duplicates do not split a run: 7, 2, 3, 3, 5 sorts to 2, 3, 3, 5, 7 and gives
        // the ranges 2-3, 5-5 and 7-7.
        std::size_t j = k;
        while (j + 1 < rows.size() && rows[j + 1] <= rows[j] + 1) ++j;
        // From the first column to the last, so that the view and tableSelectionChanged see whole
        // rows.
        sel.append(QItemSelectionRange(m.index(rows[k], 0), m.index(rows[j], last_column)));
        k = j + 1;
    }
    return sel;
}

} // namespace

// The model reference read from a measurement's sidecar, kept from the moment recallModel asks for
// the model until modelRead has it. An empty recalled_ means that the model being read was chosen
// by the user.
struct ViewWindow::Recalled {
    kdx::features::sidecar::ModelRef ref;
};

// Order matters: the views and panels take measurement_, buildTabs puts table_ in a tab, layOut
// places the labels and tabs_, and buildInspection hands the inspection to views that must exist
// by then. buildMenus comes after buildTabs and buildInspection, whose widgets its actions use.
ViewWindow::ViewWindow(ViewPrompts &prompts, QWidget *parent) : QMainWindow(parent), prompts_(prompts) {
    setWindowTitle(tr("Kordavex points"));
    setAcceptDrops(true);
    measurement_ = new Measurement(doc_, session_, prompts_, this);
    // As a child of the window it is deleted along with the window's other children.
    measurement_->setParent(this);

    QWidget *views = buildViews();
    buildLabels();
    QWidget *thresholds = buildThresholds();
    buildTable();
    buildTabs(thresholds);
    layOut(views);
    buildInspection();
    buildMenus();
    wireSession();
    wireFrameStatus();
    // The labels have been empty so far, since no signal has come yet; these two calls fill them
    // for the state without a file.
    documentSelectionChanged();
    showStatus();
    resize(1200, 760);
    table_->setFocus();
}

// Makes one view of each kind and returns their host without a parent; the splitter in layOut
// takes it over. view() relies on all four kinds being there.
QWidget *ViewWindow::buildViews() {
    auto *grid_host = new QWidget;
    auto *grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(4);
    const ProjectionView::Kind kinds[4] = {ProjectionView::Kind::Top, ProjectionView::Kind::Orbit,
                                           ProjectionView::Kind::Front, ProjectionView::Kind::Side};
    // i / 2 is the row and i % 2 the column: Top (0) lands at 0,0, Orbit (1) at 0,1, Front (2) at
    // 1,0 and Side (3) at 1,1.
    for (int i = 0; i < 4; ++i) {
        views_[i] = new ProjectionView(doc_, kinds[i]);
        views_[i]->setMeasurement(measurement_);
        grid->addWidget(views_[i], i / 2, i % 2);
    }
    return grid_host;
}

// The text of all three labels can be selected with the mouse, so that paths and figures can be
// copied out. They are filled later by showStatus and documentSelectionChanged.
void ViewWindow::buildLabels() {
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
    // Room for about two lines from the start: documentSelectionChanged can add a deviation line
    // below the summary, and the tabs underneath should not jump each time.
    selection_label_->setMinimumHeight(selection_label_->fontMetrics().lineSpacing() * 2 + 8);
    QFont big = selection_label_->font();
    big.setBold(true);
    selection_label_->setFont(big);
}

// Returns the page for the Colours tab. Both boxes feed one handler that reads the pair together,
// so the document gets a consistent set of limits whichever box was changed.
QWidget *ViewWindow::buildThresholds() {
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
    // Filled before the signals are connected, so that showing the document's values does not
    // write them back, and does not send a half-filled pair with the second box still at its
    // minimum.
    good_->setValue(doc_.thresholds.good);
    fair_->setValue(doc_.thresholds.fair);
    form->addRow(tr("Green up to"), good_);
    form->addRow(tr("Amber up to (red above)"), fair_);
    auto thresholds_changed = [this] {
        Thresholds t;
        t.good = good_->value();
        // The amber limit may not lie below the green one. With green at 0.2 and amber at 0.1 the
        // document gets 0.2 for both, which leaves no amber band; the box itself keeps the 0.1
        // that was typed.
        t.fair = std::max(fair_->value(), t.good);
        doc_.setThresholds(t);
    };
    connect(good_, &QDoubleSpinBox::valueChanged, this, thresholds_changed);
    connect(fair_, &QDoubleSpinBox::valueChanged, this, thresholds_changed);
    return thresholds;
}

// The data passes from doc_ through model_ and framed_ to the view. A row number is also the index
// of the entry in doc_.set, and the selection code in both directions counts on that: sorting or
// filtering in between would need a mapping there.
void ViewWindow::buildTable() {
    table_ = new QTableView;
    model_ = new PointTableModel(doc_, table_);
    // x, y, z in the frame shown; rows are the model's own.
    framed_ = new FramedPointModel(*measurement_, table_);
    framed_->setSourceModel(model_);
    table_->setModel(framed_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->horizontalHeader()->setStretchLastSection(true);
    // The headings do not follow the selection: rows are selected whole, so
    // a heading would be marked only when every row is, and finding that
    // out walks every selected row from the first at each paint.
    table_->horizontalHeader()->setSelectionModel(new QItemSelectionModel(framed_, table_));
    table_->setWordWrap(false);
    fitNumberColumn();
    fitCoordinateColumns();
    table_->setColumnWidth(PointTableModel::U95, table_->fontMetrics().horizontalAdvance(tr("95% radius (mm)")) + 36);
    // Connected after setModel(), because that call makes a new selection model; a connection made
    // earlier would hang on the one replaced.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ViewWindow::tableSelectionChanged);
    connect(&doc_, &Document::selectionChanged, this, &ViewWindow::documentSelectionChanged);
    connect(&doc_, &Document::appended, this, [this](int, int end) {
        // Keep the newest row in sight unless the operator has scrolled up.
        QScrollBar *sb = table_->verticalScrollBar();
        // Whether the view is near its end is judged now, but the scrolling waits for the next
        // turn of the event loop, when the view has had the chance to take in the new rows. end is
        // one past the last new row, hence end - 1. With table_ as context the timer does nothing
        // once the table is gone.
        if (sb->value() >= sb->maximum() - 2 * table_->verticalHeader()->defaultSectionSize())
            QTimer::singleShot(0, table_, [this, end] { table_->scrollTo(framed_->index(end - 1, 0)); });
        fitNumberColumn();
        showStatus();
    });
}

// Needs table_ from buildTable and the page from buildThresholds. The calibration panel is made
// here but gets its tab later, from startCalibration or showLengthTest.
void ViewWindow::buildTabs(QWidget *thresholds) {
    bad_list_ = new QListWidget;
    // The table, the colours and the unreadable lines share one place, so
    // that the window fits a short corner of the screen (./run puts it
    // under the setup window).
    tabs_ = new QTabWidget;
    tabs_->addTab(table_, tr("Points"));
    tabs_->addTab(thresholds, tr("Colours"));
    // This tab must stay third: showStatus selects it and sets its title by the index 2.
    tabs_->addTab(bad_list_, tr("Unreadable lines"));
    features_panel_ = new FeaturesPanel(*measurement_);
    frame_panel_ = new FramePanel(*measurement_, prompts_);
    // Scrolled when the window is small: it still fits a corner of the screen.
    for (const auto &[panel, name] : {std::pair<QWidget *, QString>{features_panel_, tr("Features")},
                                      std::pair<QWidget *, QString>{frame_panel_, tr("Part frame")}}) {
        // The scroll area, not the panel, becomes the tab's page. The panel then sits in the
        // viewport of the scroll area, two parents below the page, which the Fit menu uses to find
        // the tab again.
        auto *scroll = new QScrollArea;
        scroll->setWidget(panel);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        tabs_->addTab(scroll, name);
    }

    // The calibration mode's panel: a tab of its own once a plan is started.
    calibration_ = new CalibrationPanel(doc_, prompts_, [this] { return session_.file(); });
    // The targets go to all four views, so the same aim shows in each projection.
    connect(calibration_, &CalibrationPanel::targetsChanged, this, [this](const QList<ProjectionView::Target> &t) {
        for (ProjectionView *v : views_) v->setTargets(t);
    });
}

// Puts the labels above the tabs on the right and the views on the left. Only the tabs stretch in
// their column, so extra height goes to the table and not to the labels.
void ViewWindow::layOut(QWidget *views) {
    auto *side = new QWidget;
    auto *col = new QVBoxLayout(side);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(file_label_);
    col->addWidget(setup_label_);
    col->addWidget(selection_label_);
    col->addWidget(tabs_, 1);

    auto *split = new QSplitter(Qt::Horizontal);
    split->addWidget(views);
    split->addWidget(side);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    // Starting widths only. The equal stretch factors share out later changes in width, and the
    // user can drag the divider.
    split->setSizes({620, 560});
    auto *central = new QWidget;
    auto *outer = new QVBoxLayout(central);
    outer->setContentsMargins(6, 6, 6, 6);
    outer->addWidget(split);
    setCentralWidget(central);
}

// Ties the session's signals to the window. recallModel listens to fileChanged too, but is
// connected in buildInspection, where the inspection it needs is made.
void ViewWindow::wireSession() {
    connect(&session_, &Session::fileChanged, this, [this](const QString &path) {
        setWindowTitle(tr("%1 — Kordavex points").arg(QFileInfo(path).fileName()));
    });
    connect(&session_, &Session::badLinesChanged, this, &ViewWindow::listBadLines);
    // The selection stays as it is here; the slot is run so that the text about the selected
    // points is made again under the new setup.
    connect(&session_, &Session::setupChanged, this, &ViewWindow::documentSelectionChanged);
    connect(&session_, &Session::statusChanged, this, &ViewWindow::showStatus);
}

// Shows the frame in use at the right of the status bar. It is a permanent widget, so the passing
// messages of showMessage() do not cover it.
void ViewWindow::wireFrameStatus() {
    frame_status_ = new QLabel;
    statusBar()->addPermanentWidget(frame_status_);
    // Builds the whole text anew each time, so it can hang on several signals: a problem with the
    // sidecar is added after the frame's name and turns the label red-brown, and both go once the
    // problem text is empty.
    auto frame_shown = [this] {
        QString t = tr("Frame: %1").arg(measurement_->frameTitle());
        if (!measurement_->sidecarProblem().isEmpty()) t += " — " + measurement_->sidecarProblem();
        frame_status_->setText(t);
        frame_status_->setStyleSheet(measurement_->sidecarProblem().isEmpty() ? QString() : QStringLiteral("color: #a03000"));
    };
    connect(measurement_, &Measurement::frameChanged, this, frame_shown);
    // The headings of x, y and z name the frame, so a longer or shorter name needs other widths.
    connect(measurement_, &Measurement::frameChanged, this, &ViewWindow::fitCoordinateColumns);
    connect(measurement_, &Measurement::changed, this, frame_shown);
    connect(measurement_, &Measurement::sidecarStatusChanged, this, frame_shown);
    // Shown once by hand, as no signal has come yet.
    frame_shown();
}

// Defined here, where Recalled is a complete type: the std::unique_ptr holding it needs that to
// delete it.
ViewWindow::~ViewWindow() = default;

// Makes the inspection, its dock and the progress widgets, and connects loading from start to end.
// It runs after buildViews, since each view is given the inspection, and after measurement_
// exists, since model nominals are linked to it.
void ViewWindow::buildInspection() {
    inspection_ = new Inspection(doc_, this);
    for (ProjectionView *v : views_) v->setInspection(inspection_);
    deviations_panel_ = new DeviationsPanel(*inspection_, doc_);
    linkModelNominals(*inspection_, *measurement_);
    auto *scroll = new QScrollArea;
    scroll->setWidget(deviations_panel_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    deviations_dock_ = new QDockWidget(tr("Deviations"), this);
    deviations_dock_->setObjectName(QStringLiteral("deviations"));
    deviations_dock_->setWidget(scroll);
    addDockWidget(Qt::RightDockWidgetArea, deviations_dock_);
    deviations_dock_->hide(); // until there is a model
    // The start comes as a plain int and is cast back to the enum. Faces and Pairs need an answer
    // from the user first and so go through their own actions; the other starts align at once,
    // handing over the transform of the frame in use.
    connect(deviations_panel_, &DeviationsPanel::alignRequested, this, [this](int start) {
        switch (static_cast<Inspection::Start>(start)) {
        case Inspection::Start::Faces: alignOnFacesAction(); break;
        case Inspection::Start::Pairs: alignByPairsAction(); break;
        default: inspection_->align(static_cast<Inspection::Start>(start), measurement_->frame().from_measuring);
        }
    });
    // The text of a single selected point holds its deviation, so it must be made again when the
    // deviations change.
    connect(inspection_, &Inspection::deviationsChanged, this, &ViewWindow::documentSelectionChanged);
    connect(inspection_, &Inspection::poseChanged, this, &ViewWindow::rememberModel);
    // editingFinished and not valueChanged: the sidecar is written once per finished edit instead
    // of at each step, and a value set by code, as in applyRecalled, does not cause a write by
    // itself.
    connect(deviations_panel_->tolerance(), &QDoubleSpinBox::editingFinished, this, &ViewWindow::rememberModel);
    connect(inspection_, &Inspection::alignFailed, this, [this](const QString &why) {
        prompts_.error(this, tr("Not aligned"), why + "\n" + tr("The pose stays as it was."));
    });

    // A progress bar only when reading takes over half a second.
    load_progress_ = new QProgressBar;
    load_progress_->setRange(0, 100);
    load_progress_->setMaximumWidth(220);
    load_cancel_ = new QPushButton(tr("Cancel"));
    statusBar()->addPermanentWidget(load_progress_);
    statusBar()->addPermanentWidget(load_cancel_);
    load_progress_->hide();
    load_cancel_->hide();
    load_delay_ = new QTimer(this);
    load_delay_->setSingleShot(true);
    // A read that ends in 300 ms never shows the bar, because modelRead stops the timer first; one
    // that takes 2 s shows it from about 0.5 s on.
    load_delay_->setInterval(500);
    connect(load_delay_, &QTimer::timeout, this, [this] {
        // The reading may have ended between the start of the timer and now; the bar would then
        // stay up with nothing left to hide it.
        if (!inspection_->loading()) return;
        load_progress_->show();
        load_cancel_->show();
    });
    connect(load_cancel_, &QPushButton::clicked, inspection_, &Inspection::cancelLoad);
    // The bar is set back to zero while still hidden, so that it does not come up with the figure
    // of the last model.
    connect(inspection_, &Inspection::loadStarted, this, [this] {
        load_progress_->setValue(0);
        load_delay_->start();
        statusBar()->showMessage(tr("Reading the model…"));
    });
    // The progress comes as a fraction and the bar runs from 0 to 100: 0.456 becomes 45.6 and is
    // rounded to 46.
    connect(inspection_, &Inspection::loadProgress, this,
            [this](double f) { load_progress_->setValue(static_cast<int>(std::lround(f * 100))); });
    connect(inspection_, &Inspection::loadFinished, this, &ViewWindow::modelRead);
    connect(inspection_, &Inspection::loadCancelled, this, [this] {
        load_delay_->stop();
        load_progress_->hide();
        load_cancel_->hide();
        // The remembered alignment belonged to the read just given up. Left in place, it could be
        // applied to a model read later.
        recalled_.reset();
        statusBar()->showMessage(tr("Reading the model was cancelled; nothing changed."), 5000);
    });
    connect(&session_, &Session::fileChanged, this, &ViewWindow::recallModel);
}

// Runs when the session's file changes, and opens the model that the new measurement was last
// inspected against. Without a sidecar path, a readable sidecar or a model in it, it returns
// quietly: having nothing to recall is the normal case for a new measurement.
void ViewWindow::recallModel() {
    // Dropped before any return, so that the alignment of the previous measurement cannot reach
    // this one.
    recalled_.reset();
    kdx::features::sidecar::Data d;
    std::string why;
    const std::string path = QFile::encodeName(measurement_->sidecarPath()).toStdString();
    if (path.empty() || kdx::features::sidecar::load(path, d, why) != kdx::features::sidecar::Load::Read || !d.model)
        return;
    // Stored before the reading starts, so that modelRead finds it however soon the reading ends.
    recalled_ = std::make_unique<Recalled>(Recalled{*d.model});
    inspection_->openModel(QFile::decodeName(d.model->path.c_str()));
}

// Called by modelRead once the remembered model is open. The alignment is used only if the
// checksum matches; the tolerance is taken over in both cases, as it does not depend on the shape
// of the model.
void ViewWindow::applyRecalled(const Recalled &r) {
    // A stored tolerance of zero or less counts as none, and the inspection's present one is kept.
    deviations_panel_->tolerance()->setValue(r.ref.tolerance > 0 ? r.ref.tolerance : inspection_->tolerance());
    if (inspection_->checksum() != QString::fromStdString(r.ref.sha256)) {
        // Another model under the same name: its pose would be a guess.
        prompts_.error(this, tr("Model changed"),
                       tr("The model %1 has changed since this measurement was aligned to it (its checksum "
                          "differs).\nIts alignment was not used: align the points again.")
                           .arg(inspection_->modelPath()));
        statusBar()->showMessage(tr("The model has changed since: not aligned"));
        return;
    }
    kdx::inspect::Pose pose;
    // The nine numbers lie row by row: i = 5 goes to row 1, column 2. rememberModel writes them in
    // the same order, and the two loops must change together.
    for (int i = 0; i < 9; ++i) pose.rotation(i / 3, i % 3) = r.ref.rotation[std::size_t(i)];
    pose.translation = Eigen::Vector3d(r.ref.translation[0], r.ref.translation[1], r.ref.translation[2]);
    // Set before the pose: rememberModel runs on poseChanged and stores the tip radius with the
    // pose, so the recalled radius should be in place by then.
    inspection_->setTipRadius(r.ref.tip_radius);
    inspection_->setPose(pose, QString::fromStdString(r.ref.method));
}

// Writes path, checksum, pose, tolerance and tip radius of the open model to the measurement's
// sidecar, for recallModel to find. It runs after each change of pose, after an edit of the
// tolerance and when a model chosen by the user has been read. Without a model or a measurement
// file there is nothing to tie together, and it does nothing.
void ViewWindow::rememberModel() {
    if (!inspection_->hasModel() || session_.file().isEmpty()) return;
    kdx::features::sidecar::ModelRef m;
    m.path = QFile::encodeName(inspection_->modelPath()).toStdString();
    // The checksum is what lets applyRecalled tell this model from another one saved later under
    // the same path.
    m.sha256 = inspection_->checksum().toStdString();
    m.method = inspection_->alignmentMethod().toStdString();
    const kdx::inspect::Pose &p = inspection_->pose();
    for (int i = 0; i < 9; ++i) m.rotation[std::size_t(i)] = p.rotation(i / 3, i % 3);
    for (int i = 0; i < 3; ++i) m.translation[std::size_t(i)] = p.translation(i);
    m.tolerance = inspection_->tolerance();
    m.tip_radius = inspection_->tipRadius();
    std::string why;
    // A failed save is only told in the status bar, for 8 seconds: the inspection itself goes on,
    // and a dialog at each change of pose would get in the way.
    if (!kdx::features::sidecar::save_model(QFile::encodeName(measurement_->sidecarPath()).toStdString(), m, why))
        statusBar()->showMessage(tr("The model is not remembered: %1").arg(QString::fromStdString(why)), 8000);
}

// Starts the reading and returns; the outcome arrives in modelRead or through loadCancelled.
void ViewWindow::openModel(const QString &path) {
    recalled_.reset(); // the user's choice, not the one remembered
    inspection_->openModel(path);
}

// The end of a reading, good or bad. The progress widgets go first in both cases, then either the
// error is shown or the model gets its remembered alignment, or is itself remembered.
void ViewWindow::modelRead(bool ok, const QString &error) {
    // Stopped as well as hidden: a timer still running would otherwise fire after a short reading.
    load_delay_->stop();
    load_progress_->hide();
    load_cancel_->hide();
    statusBar()->clearMessage();
    // Taken out of the member before anything else, so that recalled_ is empty on each way out and
    // the error dialogs below cannot leave it behind for the next model.
    std::unique_ptr<Recalled> recalled = std::move(recalled_);
    if (!ok) {
        QString text = error;
        if (recalled) text = tr("The model this measurement was inspected against could not be read:\n%1").arg(error);
        // A failed reading leaves the model opened before in place, and the message says so, since
        // the views still show it.
        if (inspection_->hasModel()) text += "\n" + tr("The model shown stays.");
        prompts_.error(this, tr("Model not opened"), text);
        return;
    }
    deviations_dock_->show();
    if (recalled) applyRecalled(*recalled);
    else rememberModel();
}

// Offers the features that have both a good fit and a nominal from the model, lets the user pick
// their roles, and passes the chosen ones with their measured points to the inspection. A
// cancelled dialog changes nothing.
void ViewWindow::alignOnFacesAction() {
    const QString title = tr("3-2-1 on the model's faces");
    std::vector<FaceFrameDialog::Choice> choices;
    // A feature without a nominal has no face to be laid on, and one without a good fit has no
    // geometry to lay, so both are left out of the choices.
    for (const Measured &x : measurement_->features().items())
        if (x.ok && x.model)
            choices.push_back({QString::fromStdString(x.def.name), x.f.kind, QString::fromStdString(x.model->source)});
    if (choices.empty()) {
        prompts_.error(this, title,
                       tr("No feature has a nominal from the model yet. Align the points roughly first (automatically or "
                          "from point pairs), then fit a plane, an axis or two centres, and a centre to points on faces "
                          "of the model: each takes its face's nominal, and these set up the 3-2-1."));
        return;
    }
    FaceFrameDialog dialog(choices, this);
    if (!prompts_.runDialog(dialog)) return;
    // The dialog gives back names, so each feature is looked up afresh and its present fit and
    // points are taken. A name no longer found gives an empty request instead of an index of -1
    // into the list.
    auto request = [this](const QString &name) {
        Inspection::NominalRequest r;
        const int i = measurement_->features().find(name.toStdString());
        if (i < 0) return r;
        const Measured &x = measurement_->features().items()[std::size_t(i)];
        r = {x.def.name, x.f, points_of(x.def, doc_.set)};
        return r;
    };
    // The fields are filled by position: primary, secondary, the optional second centre, origin,
    // and whether a best fit follows. The second centre starts out empty.
    Inspection::FaceFrameRequest r{request(dialog.primaryName()), request(dialog.secondaryName()), std::nullopt,
                                   request(dialog.originName()), dialog.thenBestFit()->isChecked()};
    // Set only when the secondary direction runs between two centres; with a single feature giving
    // the direction it stays empty.
    if (!dialog.secondaryToName().isEmpty()) r.secondary_to = request(dialog.secondaryToName());
    inspection_->alignOnFaces(r);
}

// The file dialog starts in the folder of the open measurement, or wherever the prompt chooses
// when none is open. An empty name means that the user cancelled.
void ViewWindow::alignByPairsAction() {
    const QString &now = session_.file();
    const QString f = prompts_.openFileName(this, tr("Open point pairs (lines \"N x y z\": point N lies near x y z on the model)"),
                                            now.isEmpty() ? QString() : QFileInfo(now).absolutePath(),
                                            tr("Point pairs (*.txt *.csv);;All files (*)"));
    if (!f.isEmpty()) inspection_->alignByPairs(f);
}

// Fills the File menu and leaves the rest to buildOtherMenus. File names are asked for here or in
// the action methods, while exportTo, exportFeaturesTo and writeReportTo take a finished path and
// so can be called without a dialog.
void ViewWindow::buildMenus() {
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Open…"), QKeySequence::Open, this, [this] {
        const QString &now = session_.file();
        const QString f = prompts_.openFileName(this, tr("Open measurement file"), now.isEmpty() ? QString() : QFileInfo(now).absolutePath(),
                                              tr("Measurement files (*.txt *.dat *.csv);;All files (*)"));
        if (!f.isEmpty()) {
            session_.followPid(0); // an explicit choice ends following a process
            session_.openFile(f);
        }
    });
    open_model_ = file->addAction(tr("Open &model…"), this, [this] {
        const QString f = prompts_.openFileName(this, tr("Open model"),
                                                session_.file().isEmpty() ? QString() : QFileInfo(session_.file()).absolutePath(),
                                                tr("Models (*.step *.stp *.iges *.igs *.stl *.ply);;All files (*)"));
        if (!f.isEmpty()) openModel(f);
    });
    QMenu *all = file->addMenu(tr("Export &all points"));
    QMenu *sel = file->addMenu(tr("Export &selected points"));
    const struct {
        Format f;
        QString name;
    } formats[] = {{Format::Csv, tr("CSV…")}, {Format::Ply, tr("PLY (point cloud)…")}, {Format::Dxf, tr("DXF R12 (CAD)…")}};
    // One pass adds each format to both submenus. The format is captured by value, because the
    // local table is gone by the time an action is triggered.
    for (const auto &f : formats) {
        all->addAction(f.name, this, [this, fmt = f.f] { exportAction(fmt, false); });
        sel->addAction(f.name, this, [this, fmt = f.f] { exportAction(fmt, true); });
    }
    file->addSeparator();
    QMenu *feats = file->addMenu(tr("Export &features"));
    feats->addAction(tr("CSV"), this, [this] { exportFeaturesAction(Format::Csv); });
    feats->addAction(tr("DXF"), this, [this] { exportFeaturesAction(Format::Dxf); });
    file->addAction(tr("&Report…"), this, [this] { reportAction(); });
    file->addSeparator();
    file->addAction(tr("&Quit"), QKeySequence::Quit, this, &QWidget::close);
    buildOtherMenus();
}

// Adds the Fit, Calibration and View menus. It uses features_panel_ and its place in the tabs, so
// buildTabs must have run.
void ViewWindow::buildOtherMenus() {
    QMenu *fit = menuBar()->addMenu(tr("F&it"));
    for (const kdx::features::Kind k : {kdx::features::Kind::Line, kdx::features::Kind::Plane, kdx::features::Kind::Circle,
                                        kdx::features::Kind::Sphere, kdx::features::Kind::Cylinder, kdx::features::Kind::Cone}) {
        fit->addAction(QString::fromStdString(display_kind(k)), this, [this, k] {
            // The tab's page is the scroll area: the panel's parent is the viewport, and the
            // parent of that is the scroll area itself. The Features tab comes forward only if
            // fitSelection reports success; otherwise the user stays on the present tab.
            if (measurement_->fitSelection(k)) tabs_->setCurrentIndex(tabs_->indexOf(features_panel_->parentWidget()->parentWidget()));
        });
    }
    fit->addSeparator();
    // Only when a features file was refused: otherwise there is nothing to save over.
    QAction *over = fit->addAction(tr("Save features over the unreadable file"), this,
                                   [this] { measurement_->saveOverRefusedSidecar(); });
    // The action follows the lock on the sidecar: it is set once now and again at each change of
    // the sidecar's status.
    const auto refused = [this, over] { over->setEnabled(measurement_->sidecarLocked()); };
    refused();
    connect(measurement_, &Measurement::sidecarStatusChanged, over, refused);
    QMenu *cal = menuBar()->addMenu(tr("&Calibration"));
    cal->addAction(tr("&Start with plan…"), this, [this] {
        const QString &now = session_.file();
        const QString f = prompts_.openFileName(this, tr("Open calibration plan"), now.isEmpty() ? QString() : QFileInfo(now).absolutePath(),
                                              tr("Calibration plans (*.txt);;All files (*)"));
        QString error;
        // An empty name is a cancelled dialog and passes without a message; an error is shown only
        // when a plan was chosen and could not be started.
        if (!f.isEmpty() && !startCalibration(f, 0, error)) prompts_.error(this, tr("Calibration not started"), error);
    });
    cal->addAction(tr("&Length test"), this, [this] { showLengthTest(); });
    QMenu *view = menuBar()->addMenu(tr("&View"));
    view->addAction(tr("&Reset views"), this, [this] {
        for (ProjectionView *v : views_) v->resetView();
    });
    // Only the document is told. Its signal then clears the rows in the table through
    // documentSelectionChanged.
    view->addAction(tr("Select &none"), QKeySequence(Qt::Key_Escape), this, [this] { doc_.clearSelection(); });
}

// Returns false with the panel's reason in error, and then leaves the tabs as they were. The tab
// is added at the first success only; later plans bring the same tab forward.
bool ViewWindow::startCalibration(const QString &plan, double bar, QString &error) {
    if (!calibration_->start(plan, bar, error)) return false;
    if (tabs_->indexOf(calibration_) < 0) tabs_->addTab(calibration_, tr("Calibration"));
    tabs_->setCurrentWidget(calibration_);
    return true;
}

// Works without a plan having been started, so it may be the first to add the calibration tab; the
// test on indexOf keeps it from being added a second time.
void ViewWindow::showLengthTest() {
    if (tabs_->indexOf(calibration_) < 0) tabs_->addTab(calibration_, tr("Calibration"));
    calibration_->showLengthTest(true);
    tabs_->setCurrentWidget(calibration_);
}

// Gives null for a kind that no view has. buildViews makes one for each of the four kinds it
// lists, and reportInspection uses the Orbit view without a test on that ground.
ProjectionView *ViewWindow::view(ProjectionView::Kind k) const {
    for (ProjectionView *v : views_)
        if (v->kind() == k) return v;
    return nullptr;
}

// Widens the column to the larger of the heading and the last line number, plus two digits of
// margin. It never narrows it, so a width the user has enlarged is kept.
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

// Adds the unreadable lines from index first on, so that a growing file does not rebuild the list;
// first == 0 starts it afresh.
void ViewWindow::listBadLines(int first) {
    const auto &bad = doc_.set.bad_lines();
    if (first == 0) bad_list_->clear();
    // The last row, when there, tells how many more were counted: it goes
    // and comes back below the new rows.
    if (bad_list_->count() > first) delete bad_list_->takeItem(bad_list_->count() - 1);
    for (std::size_t i = static_cast<std::size_t>(first); i < bad.size(); ++i) {
        const BadLine &b = bad[i];
        // The number is filled in first and the two strings together in one call, so a percent
        // sign with a digit in the file's own text is not taken for a placeholder.
        bad_list_->addItem(
            tr("line %1: %2 — “%3”").arg(b.number).arg(QString::fromStdString(b.why), QString::fromUtf8(b.text.c_str())));
    }
    // The set counts more lines than it keeps: with 250 counted and 200 kept, the closing row
    // speaks of 50 more. It is made again on each call, so the figure follows the count even when
    // no new line is listed.
    if (doc_.set.bad_count() > bad.size())
        bad_list_->addItem(tr("… and %1 more (only the first %2 are listed)")
                               .arg(doc_.set.bad_count() - bad.size())
                               .arg(PointSet::kListedBad));
}

// These four give back the text as the labels show it, so a caller reads just what the user sees.
QString ViewWindow::frameStatus() const { return frame_status_->text(); }
QString ViewWindow::fileStatus() const { return file_label_->text(); }
QString ViewWindow::setupStatus() const { return setup_label_->text(); }
QString ViewWindow::selectionText() const { return selection_label_->text(); }

// Rebuilds the file and setup labels, the title of the unreadable tab and the counts in the status
// bar from the present state, keeping nothing from the last call. That is why it can be called
// after any change; appended points and the session's statusChanged both lead here.
void ViewWindow::showStatus() {
    QString f;
    const QString &file = session_.file();
    if (file.isEmpty()) f = tr("No measurement file. File ▸ Open, or drop one here.");
    else {
        f = tr("File: %1").arg(file);
        // A file can be open and yet not be readable at the moment; the name stays, with the
        // reason below it.
        if (const QString p = session_.fileProblem(); !p.isEmpty()) f += "\n" + tr("Not readable now: %1").arg(p);
    }
    if (const QString n = session_.contentNote(); !n.isEmpty()) f += "\n" + n;
    if (!session_.processNote().isEmpty()) f += "\n" + session_.processNote();
    file_label_->setText(f);
    file_label_->setStyleSheet(session_.contentNote().isEmpty() ? QString() : QStringLiteral("color: #a03000"));

    // Three cases: a setup whose own uncertainty is known, a setup without one, and no usable
    // setup, where the reason stands in its place. The scales are shown without their sign, since
    // half a count is a size: a scale of -0.0125 gives the same radius as 0.0125.
    const Setup &s = doc_.set.setup();
    if (s.ok && s.term.known())
        // The radius holds the setup's own uncertainty too; say where it came from.
        setup_label_->setText(tr("Setup: %1 (bases drawn; 95% radius from ±½ count of %2, %3, %4 mm per count and "
                                 "the setup's own uncertainty)\n%5")
                                  .arg(QString::fromStdString(s.path))
                                  .arg(formatMm(std::fabs(s.rec.scale[0]), 5), formatMm(std::fabs(s.rec.scale[1]), 5),
                                       formatMm(std::fabs(s.rec.scale[2]), 5))
                                  .arg(QString::fromStdString(s.term.statement())));
    else if (s.ok)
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
    // illegal counts as 0 or 1, so the sum is the number of entries that stand for a gap.
    for (const Entry &e : doc_.set.entries()) gaps += e.illegal;
    statusBar()->showMessage(tr("%1 points, %2 gaps (illegal), %3 unreadable lines")
                                 .arg(doc_.set.point_count())
                                 .arg(gaps)
                                 .arg(doc_.set.bad_count()));
}

// Carries the table's selection into the document. It first marks the rows selected, then builds
// an ordered list from the marks, in two passes over at most all entries, however many ranges
// there are.
void ViewWindow::tableSelectionChanged() {
    // The change came from documentSelectionChanged, or from this method's own call further down;
    // carrying it back would go round in circles.
    if (syncing_) return;
    const std::size_t n = doc_.set.entries().size();
    std::vector<char> in_table(n, 0);
    // From the ranges: selectedRows() searches all of them for every row.
    QItemSelectionModel *sm = table_->selectionModel();
    const int columns = framed_->columnCount();
    for (const QItemSelectionRange &r : sm->selection()) {
        // A range over all columns holds whole rows, and the slower question to the selection
        // model is skipped. A narrower range is asked about row by row, since several ranges
        // together may still cover the row.
        const bool whole = r.left() == 0 && r.right() == columns - 1;
        // Held within 0 and n, so that a range reaching past the entries cannot write outside
        // in_table.
        for (int row = std::max(r.top(), 0); row <= r.bottom() && std::size_t(row) < n; ++row)
            if (whole || sm->isRowSelected(row)) in_table[std::size_t(row)] = 1;
    }
    // Keep the order in which points were picked: the middle of three is the
    // vertex.  Those already picked first, then the new ones by row.
    std::vector<int> order;
    // If 7 and then 2 were picked and the table now has 2, 4 and 7, this pass gives 7, 2 and the
    // next one adds 4.
    for (const int e : doc_.selection())
        if (std::size_t(e) < n && in_table[std::size_t(e)]) {
            order.push_back(e);
            // Unmarked once taken, so the second pass does not add the same row again.
            in_table[std::size_t(e)] = 0;
        }
    for (std::size_t r = 0; r < n; ++r)
        if (in_table[r]) order.push_back(int(r));
    // The table holds this selection already: it is not selected again.
    syncing_ = true;
    // The document's signal still runs documentSelectionChanged, which renews the text and then
    // stops at syncing_ before touching the table.
    doc_.setSelection(std::move(order));
    syncing_ = false;
}

// Shows the document's selection as text and as selected rows. It is also called when only the
// text can have changed, such as for new deviations or a new setup; the rows are then selected
// again with the same result.
void ViewWindow::documentSelectionChanged() {
    QString text = doc_.selectionSummary();
    // inspection_ is tested because this can be wanted before there is one. The deviation is added
    // for a single point only, and only if the inspection has one for that entry.
    if (inspection_ && doc_.selection().size() == 1)
        if (const kdx::inspect::Deviation *d = inspection_->deviationOf(doc_.selection().front())) {
            const kdx::inspect::Model *m = inspection_->model();
            const auto &face = m->faces()[d->face];
            // A plus sign is put before positive deviations, so that the side of the face is plain
            // at a glance; negative ones bring their own sign. A u95 below zero stands for an
            // unknown uncertainty, and an empty verdict for a missing tolerance.
            text += "\n" + tr("Deviation %1 mm ± %2 (U95), face %3 (%4): %5")
                               .arg((d->deviation > 0 ? QStringLiteral("+") : QString()) + formatMm(d->deviation, 4),
                                    d->u95 >= 0 ? formatMm(d->u95, 4) : tr("unknown"), QString::number(face.id),
                                    QString::fromLatin1(kdx::inspect::face_type_name(face.type)),
                                    d->verdict ? verdictWord(d->verdict) : tr("no tolerance"));
        }
    selection_label_->setText(text);
    // The text above is renewed even during a change that came from the table; only the way back
    // into the table is cut off here.
    if (!table_ || syncing_) return;
    // Without this flag the clearing below would reach tableSelectionChanged as an empty selection
    // and wipe the document's own.
    syncing_ = true;
    // Cleared first: the selection model compares the old ranges with the
    // new ones pairwise.  The ranges are whole rows already.
    table_->selectionModel()->clearSelection();
    table_->selectionModel()->select(rowRuns(*framed_, doc_.selection()), QItemSelectionModel::Select);
    // The point picked last is brought into sight, not the one with the highest row.
    if (!doc_.selection().empty()) table_->scrollTo(framed_->index(doc_.selection().back(), 0));
    syncing_ = false;
}

// Writes the points to a path already chosen and returns whether that worked. A selection is
// passed on in the order of picking; otherwise the indices of all entries are listed, gaps
// included, and the exporters receive them as they are.
bool ViewWindow::exportTo(Format f, bool selection_only, const QString &path) {
    std::vector<int> which;
    if (selection_only) which = doc_.selection();
    else
        for (std::size_t i = 0; i < doc_.set.entries().size(); ++i) which.push_back(static_cast<int>(i));
    std::string data;
    // In the measuring frame the files stay as they always were.
    const bool part = measurement_->features().part_frame_shown();
    const kdx::features::Frame frame = shownFrame();
    switch (f) {
    case Format::Csv: data = part ? to_csv(doc_.set, which, frame) : to_csv(doc_.set, which); break;
    case Format::Ply: data = part ? to_ply(doc_.set, which, frame) : to_ply(doc_.set, which); break;
    case Format::Dxf: data = part ? to_dxf(doc_.set, which, frame) : to_dxf(doc_.set, which); break;
    }
    // An empty string means success; anything else is the reason and goes to the user.
    const std::string err = write_file(QFile::encodeName(path).toStdString(), data);
    if (!err.empty()) {
        prompts_.error(this, tr("Export failed"), tr("The points were not exported:\n%1").arg(QString::fromStdString(err)));
        return false;
    }
    statusBar()->showMessage(tr("Exported to %1").arg(path), 5000);
    return true;
}

// Checks that there is something to write, proposes a name beside the measurement file, and leaves
// the writing to exportTo.
void ViewWindow::exportAction(Format f, bool selection_only) {
    std::size_t n = 0;
    const std::vector<int> all_or_sel = selection_only ? doc_.selection() : std::vector<int>();
    if (selection_only) {
        // Gaps can be selected like points but hold no coordinates to export, so a selection of
        // gaps alone counts as 0 and is refused.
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
    // The complete base name drops the last suffix only: scan.v2.txt is proposed as scan.v2.csv,
    // in the same folder.
    QString proposed = file.isEmpty() ? QStringLiteral("points") : QFileInfo(file).absolutePath() + "/" + QFileInfo(file).completeBaseName();
    proposed += QStringLiteral(".") + ext;
    const QString path = prompts_.saveFileName(this, tr("Export points"), proposed, filter);
    // The extension is settled after the dialog, since the user may have typed a name without one.
    if (!path.isEmpty()) exportTo(f, selection_only, QFile::decodeName(with_extension(QFile::encodeName(path).toStdString(), ext).c_str()));
}

// Sets the width outright, unlike fitNumberColumn, so the columns also shrink again when a frame
// with a shorter name is chosen.
void ViewWindow::fitCoordinateColumns() {
    // As wide as the numbers and every line of the heading (which names the frame).
    const QFontMetrics fm = table_->horizontalHeader()->fontMetrics();
    // Eleven digits' width is the least a coordinate gets, whatever the heading.
    const int digits = table_->fontMetrics().horizontalAdvance(QStringLiteral("0")) * 11;
    for (int c : {PointTableModel::X, PointTableModel::Y, PointTableModel::Z}) {
        int w = digits;
        // A heading can have several lines, and the widest of them counts, with 20 pixels of
        // margin. Measured as one string, the lines would add up and make the column far too wide.
        for (const QString &l : framed_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().split('\n'))
            w = std::max(w, fm.horizontalAdvance(l) + 20);
        table_->setColumnWidth(c, w);
    }
}

kdx::features::Frame ViewWindow::shownFrame() const {
    // Files name the frame as the window does, with how it was set up.
    kdx::features::Frame f = measurement_->frame();
    f.name = measurement_->frameTitle().toStdString();
    return f;
}

// Gives an empty list unless exactly two features are selected and both have a good fit, as a
// relation needs the geometry of both.
std::vector<NamedRelation> ViewWindow::namedRelations() const {
    // The pair the user relates in the Features panel, as it shows them.
    std::vector<NamedRelation> out;
    const std::vector<int> &sel = measurement_->selected();
    const auto &items = measurement_->features().items();
    if (sel.size() != 2) return out;
    const Measured &a = items[std::size_t(sel[0])], &b = items[std::size_t(sel[1])];
    if (!a.ok || !b.ok) return out;
    for (const Relation &r : relations(a.f, b.f)) {
        NamedRelation nr;
        nr.name = r.label;
        nr.between = a.def.name + ", " + b.def.name;
        nr.angle = r.degrees;
        nr.value = r.v;
        out.push_back(std::move(nr));
    }
    return out;
}

// Collects the fitted features for the exports and the report, each with its points and the
// tolerance and nominal it is judged by. Features without a good fit are left out silently, which
// is why the writers call refuseWhileFitting first.
std::vector<NamedFeature> ViewWindow::namedFeatures() const {
    std::vector<NamedFeature> out;
    for (const Measured &m : measurement_->features().items()) {
        if (!m.ok) continue;
        NamedFeature nf;
        nf.name = m.def.name;
        nf.feature = m.f;
        nf.points = format_ranges(m.def.points);
        nf.measured = points_of(m.def, doc_.set);
        const kdx::features::VerdictBasis basis = FeatureSet::basis(m);
        nf.tolerance = basis.tolerance;
        // A feature without a nominal keeps the field as NamedFeature starts it, so it is not
        // taken for one with a nominal of zero.
        if (basis.nominal) nf.nominal = *basis.nominal;
        nf.constructed = m.def.construct != Construct::None;
        out.push_back(std::move(nf));
    }
    return out;
}

// Returns true, after telling the user, when a fit is still running and the caller must not write.
// what is the start of the sentence: "The features were" with A and B in work gives "The features
// were not written: A, B are still being fitted."
bool ViewWindow::refuseWhileFitting(const QString &what) {
    QStringList names;
    for (const Measured &m : measurement_->features().items())
        if (m.fitting) names << QString::fromStdString(m.def.name);
    if (names.isEmpty()) return false;
    prompts_.error(this, tr("Not written yet"),
                   tr("%1 not written: %2 still being fitted. Try again once the result is shown; nothing would be "
                      "left out then.")
                       .arg(what, names.join(QStringLiteral(", ")) + (names.size() == 1 ? tr(" is") : tr(" are"))));
    return true;
}

// Writes the features to a chosen path. The test for running fits comes before the features are
// gathered, so the file holds settled results.
bool ViewWindow::exportFeaturesTo(Format f, const QString &path) {
    if (refuseWhileFitting(tr("The features were"))) return false;
    const std::vector<NamedFeature> feats = namedFeatures();
    // DXF is the one format singled out; any other value of Format gives CSV. The menu offers just
    // these two.
    const std::string data = f == Format::Dxf ? features_to_dxf(feats, shownFrame())
                                              : features_to_csv(feats, shownFrame());
    const std::string err = write_file(QFile::encodeName(path).toStdString(), data);
    if (!err.empty()) {
        prompts_.error(this, tr("Export failed"), tr("The features were not exported:\n%1").arg(QString::fromStdString(err)));
        return false;
    }
    statusBar()->showMessage(tr("Exported to %1").arg(path), 5000);
    return true;
}

void ViewWindow::exportFeaturesAction(Format f) {
    // Asked before the file dialog, so that the user does not choose a name for nothing.
    if (namedFeatures().empty()) {
        prompts_.error(this, tr("Nothing to export"), tr("There are no fitted features yet."));
        return;
    }
    const char *ext = f == Format::Dxf ? "dxf" : "csv";
    const QString filter = f == Format::Dxf ? tr("DXF (*.dxf)") : tr("CSV (*.csv)");
    const QString &file = session_.file();
    // For /data/part.txt this proposes /data/part-features.csv, so that a points export of the
    // same measurement, proposed as part.csv, is not overwritten by it.
    QString proposed = file.isEmpty() ? QStringLiteral("features")
                                      : QFileInfo(file).absolutePath() + "/" + QFileInfo(file).completeBaseName() + "-features";
    proposed += QStringLiteral(".") + ext;
    const QString path = prompts_.saveFileName(this, tr("Export features"), proposed, filter);
    if (!path.isEmpty())
        exportFeaturesTo(f, QFile::decodeName(with_extension(QFile::encodeName(path).toStdString(), ext).c_str()));
}

// Gathers what the report shows as it stands at this moment. The pictures are grabbed from the
// widgets, so the user's zoom, rotation and selection appear in them as on the screen.
kdx::exports::ReportInput ViewWindow::reportInput() const {
    ReportInput in;
    in.measurement_file = QFile::encodeName(session_.file()).toStdString();
    in.points = doc_.set.point_count();
    in.gaps = doc_.set.bad_count();
    in.setup = doc_.set.setup();
    in.frame = shownFrame();
    in.features = namedFeatures();
    in.relations = namedRelations();
    for (ProjectionView *v : views_) in.pictures.push_back({v->title(), v->grab().toImage()});
    // Stays empty without a model or without deviations.
    in.inspection = reportInspection();
    in.length_test = calibration_->lengthTest()->reportSection();
    return in;
}

// Writes two files from one path: /out/job.pdf also gives /out/job.html beside it. As with the
// features, nothing is written while a fit is running.
bool ViewWindow::writeReportTo(const QString &pdf_path) {
    if (refuseWhileFitting(tr("The report was"))) return false;
    const ReportInput in = reportInput();
    const QFileInfo pdf(pdf_path);
    const QString html = pdf.path() + "/" + pdf.completeBaseName() + ".html";
    QString error;
    if (!write_report(in, pdf_path, html, error)) {
        prompts_.error(this, tr("Report failed"), tr("The report was not written:\n%1").arg(error));
        return false;
    }
    statusBar()->showMessage(tr("Report written to %1 and %2").arg(pdf_path, html), 5000);
    return true;
}

// The inspection's part of the report, or nothing when there is no model or no point has a
// deviation. The counts and extremes come from the panel's summary, so the report agrees with what
// the panel shows.
std::optional<kdx::exports::ReportInspection> ViewWindow::reportInspection() const {
    if (!inspection_->hasModel() || inspection_->deviations().points.empty()) return std::nullopt;
    const DeviationSummary &s = deviations_panel_->summary();
    const kdx::inspect::Model &m = *inspection_->model();
    kdx::exports::ReportInspection r;
    r.model = QFile::encodeName(inspection_->modelPath()).toStdString();
    // A unit that the file did not state is marked as assumed, since every deviation in the report
    // depends on it.
    r.units = m.unit() + (m.unit_assumed() ? " (assumed)" : "");
    // An empty alignment text means that no alignment was made; the report says so in words
    // instead of leaving a blank.
    r.alignment = (inspection_->alignmentText().isEmpty() ? tr("none: the points taken in the model's frame as they are")
                                                          : inspection_->alignmentText())
                      .toStdString();
    r.tolerance = inspection_->tolerance();
    r.tip_radius = inspection_->tipRadius();
    r.points = s.count;
    r.pass = s.pass;
    r.fail = s.fail;
    r.undecided = s.undecided;
    r.mean = s.mean;
    r.min = s.min;
    r.max = s.max;
    r.colour_map = {tr("The points coloured by deviation (3D)"), view(ProjectionView::Kind::Orbit)->grab().toImage()};
    r.histogram = {tr("Histogram of the deviations"), deviations_panel_->histogram()->grab().toImage()};
    // worst holds indices into the list of deviations, not into the entries. entryOf leads from a
    // deviation to its entry, whose number is the line number the table shows.
    for (const std::size_t k : s.worst) {
        const kdx::inspect::Deviation &d = inspection_->deviations().points[k];
        const auto &face = m.faces()[d.face];
        r.worst.push_back({doc_.set.entries()[std::size_t(inspection_->entryOf(d))].number, d.deviation, d.u95,
                           std::to_string(face.id) + " (" + kdx::inspect::face_type_name(face.type) + ")", d.verdict});
    }
    return r;
}

void ViewWindow::reportAction() {
    const QString &file = session_.file();
    if (file.isEmpty()) {
        prompts_.error(this, tr("Nothing to report"), tr("No measurement file is open."));
        return;
    }
    const QString proposed = QFileInfo(file).absolutePath() + "/" + QFileInfo(file).completeBaseName() + "-report.pdf";
    const QString path = prompts_.saveFileName(this, tr("Write report"), proposed, tr("PDF (*.pdf)"));
    if (!path.isEmpty()) writeReportTo(QFile::decodeName(with_extension(QFile::encodeName(path).toStdString(), "pdf").c_str()));
}

// Accepts a drag only if its first item is a local file, the one that dropEvent would open. Other
// drags are left unaccepted, so the pointer shows that nothing would happen.
void ViewWindow::dragEnterEvent(QDragEnterEvent *e) {
    if (e->mimeData()->hasUrls() && !e->mimeData()->urls().isEmpty() && e->mimeData()->urls().first().isLocalFile())
        e->acceptProposedAction();
}

// Opens the first file dropped and leaves any others. It is taken as a measurement file, never as
// a model.
void ViewWindow::dropEvent(QDropEvent *e) {
    const QList<QUrl> urls = e->mimeData()->urls();
    if (urls.isEmpty() || !urls.first().isLocalFile()) return;
    // As with File, Open: the user's own choice ends following a process, which might otherwise
    // put another file in its place.
    session_.followPid(0);
    session_.openFile(urls.first().toLocalFile());
    e->acceptProposedAction();
}

} // namespace kdx::view
