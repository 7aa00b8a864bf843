#include "Unit1.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <thread>
#include <xcb/xproto.h>

#include "Unit2.h"
#include "designfont.h"
#include "floatfmt.h"
#include "kordavex_version.h"
#include "uithread.h"

namespace kdx::ui {

QByteArray library_text(const QString &text) {
    QByteArray bytes = text.left(255).toLatin1();
    return bytes;
}

QString format_number(double value) { return QString::fromLatin1(kdx::format_general(value)); }

} // namespace kdx::ui

namespace {

const char *kFailureTitle = "Measurement failure";

template <typename W> W *make(QWidget *parent, const char *name, int l, int t, int w, int h) {
    auto *widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(l, t, w, h);
    return widget;
}

QLineEdit *make_edit(QWidget *parent, const char *name, int l, int t, int w, int h, const char *text,
                     bool readOnly) {
    auto *e = make<QLineEdit>(parent, name, l, t, w, h);
    e->setText(QString::fromLatin1(text));
    e->setReadOnly(readOnly);
    return e;
}

QPushButton *make_button(QWidget *parent, const char *name, int l, int t, int w, int h, const char *caption,
                         bool enabled) {
    auto *b = make<QPushButton>(parent, name, l, t, w, h);
    b->setText(QString::fromLatin1(caption));
    b->setEnabled(enabled);
    b->setAutoDefault(false);
    return b;
}

QLabel *make_label(QWidget *parent, const char *name, int l, int t, int w, int h, const char *caption) {
    auto *lbl = make<QLabel>(parent, name, l, t, w, h);
    lbl->setText(QString::fromLatin1(caption));
    lbl->setFont(kdx::ui::designed_font(10));
    // Sized to their text as designed; a wider stand-in font must not clip.
    if (lbl->sizeHint().width() > w) lbl->resize(lbl->sizeHint().width(), h);
    return lbl;
}

// A number wider than its field would show its end, the cursor's place
// after setText: ".9185993417754" for 29.9185993417754.  The start of a
// number is what tells it apart.
void show_number(QLineEdit *field, double value) {
    field->setText(kdx::ui::format_number(value));
    field->setCursorPosition(0);
}

QGroupBox *make_group(QWidget *parent, const char *name, int l, int t, int w, int h, const char *caption) {
    auto *g = make<QGroupBox>(parent, name, l, t, w, h);
    g->setTitle(QString::fromLatin1(caption));
    return g;
}

} // namespace

// ---------------------------------------------------------------- monitor

my_th_thread::my_th_thread(TForm1 *form)
    : worker_(kdx::MonitorWorker::Hooks{
          [form] { return form->measureDialogVisible(); },
          [form] {
              kdx::ui::run_on_ui_and_wait(form, [form] {
                  // The monitor has no failure handling of its own; it keeps running.
                  try {
                      if (Tmeasuredlg *d = form->measureDialog()) d->ShowLivePoint();
                  } catch (const std::exception &) {
                  }
              });
          },
          [form] { kdx::ui::run_on_ui_and_wait(form, [form] { form->UpdateEncoderReadings(); }); },
      }) {}

my_th_thread::~my_th_thread() {
    worker_.request_stop();
    // The worker may be blocked on a request to this (UI) thread.
    kdx::ui::wait_serving_ui([this] { return worker_.finished(); });
    worker_.join();
}

// ---------------------------------------------------------------- window

TForm1::TForm1(const EncoderCard &card, kdx::ui::PromptProvider *prompts, QWidget *parent)
    : QWidget(parent), card_(card), prompts_(prompts) {
    if (prompts_ == nullptr) {
        ownPrompts_ = std::make_unique<kdx::ui::QtPrompts>();
        prompts_ = ownPrompts_.get();
    }
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Kordavex Measurements (Win95/98)"));
    setFont(kdx::ui::designed_font(10));
    // Frame placed at the designed position; 627 x 492 is the client area.
    move(358, 229);
    resize(627, 492);
    buildControls();
    FormCreate();
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::buildControls() {
    // Group boxes first: the controls laid over their area are created
    // later and so stack above them.
    GroupBox1 = make_group(this, "GroupBox1", 7, 7, 130, 137, "Parameters 1");
    GroupBox2 = make_group(this, "GroupBox2", 150, 7, 156, 137, "Counts for Calibration Bar");
    GroupBox3 = make_group(this, "GroupBox3", 312, 7, 183, 137, "Base Distances");
    GroupBox4 = make_group(this, "GroupBox4", 7, 182, 98, 144, "Top cords (mm)");
    GroupBox5 = make_group(this, "GroupBox5", 130, 163, 176, 202, "Encoder readings");
    GroupBox5->setFont(kdx::ui::designed_font(16));
    // The caption sits in the top border line, as designed; the default
    // style would put it above a frame pushed down into the controls.
    for (QGroupBox *g : {GroupBox1, GroupBox2, GroupBox3, GroupBox4, GroupBox5}) {
        const int half = g->font().pixelSize() / 2 + 1;
        g->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; "
                                        "margin-top: %1px; }"
                                        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
                                        " left: 6px; padding: 0 2px; }")
                             .arg(half));
    }

    Label1 = make_label(GroupBox1, "Label1", 13, 20, 89, 13, "Card address (dec)");
    Label2 = make_label(GroupBox1, "Label2", 13, 59, 73, 13, "Bar length (mm)");
    setup_counts = make_button(GroupBox2, "setup_counts", 39, 111, 61, 20, "Setup", false);
    Label4 = make_label(GroupBox3, "Label4", 143, 20, 27, 13, "1 to 2");
    Label5 = make_label(GroupBox3, "Label5", 143, 52, 27, 13, "2 to 3");
    Label6 = make_label(GroupBox3, "Label6", 143, 85, 27, 13, "3 to 1");
    accept_dist = make_button(GroupBox3, "accept_dist", 20, 111, 98, 20, "Accept distances", false);
    acceptcords = make_button(GroupBox4, "acceptcords", 13, 117, 61, 20, "Accept", false);
    // A style sheet on a box would hand its children the application font.
    for (QWidget *w : std::initializer_list<QWidget *>{Label1, Label2, setup_counts, Label4, Label5, Label6,
                                                       accept_dist, acceptcords})
        w->setFont(kdx::ui::designed_font(10));

    Cardaddress = make_edit(this, "Cardaddress", 20, 39, 98, 24, "768", false);
    Barlength = make_edit(this, "Barlength", 20, 78, 98, 24, "696.73", false);
    accept_address = make_button(this, "accept_address", 39, 111, 61, 20, "Accept", true);
    Countsbar1 = make_edit(this, "Countsbar1", 156, 20, 131, 24, "", true);
    Countsbar2 = make_edit(this, "Countsbar2", 156, 52, 131, 24, "", true);
    countsbar3 = make_edit(this, "countsbar3", 156, 85, 131, 24, "", false);
    Base12 = make_edit(this, "Base12", 319, 20, 124, 24, "", false);
    Base23 = make_edit(this, "Base23", 319, 52, 124, 24, "", false);
    base31 = make_edit(this, "base31", 319, 85, 124, 24, "", false);
    top1 = make_edit(this, "top1", 13, 202, 79, 24, "", false);
    top2 = make_edit(this, "top2", 13, 234, 79, 24, "", false);
    top3 = make_edit(this, "top3", 13, 267, 79, 24, "", false);
    enc_read_1 = make_edit(this, "enc_read_1", 143, 195, 144, 24, "", true);
    enc_read_2 = make_edit(this, "enc_read_2", 143, 234, 144, 24, "", true);
    enc_read_3 = make_edit(this, "enc_read_3", 143, 273, 144, 24, "", true);
    reset_encoder = make_button(this, "reset_encoder", 156, 312, 111, 33, "Reset Encoders", true);
    start_measure_button =
        make_button(this, "start_measure_button", 325, 195, 163, 40, "Start automatic measurements", false);
    p_reinit = make_button(this, "p_reinit", 325, 273, 163, 40, "Reinitialise Parameter", true);

    for (QWidget *w : std::initializer_list<QWidget *>{
             Cardaddress, Barlength, accept_address, Countsbar1, Countsbar2, countsbar3, Base12, Base23, base31, top1,
             top2, top3, enc_read_1, enc_read_2, enc_read_3, reset_encoder, start_measure_button, p_reinit})
        w->raise();

    // Designed tab order.  Group boxes take no focus themselves, so each
    // stands for the buttons inside it.
    const std::initializer_list<QWidget *> order{
        Cardaddress, Barlength,  enc_read_1, enc_read_2,  enc_read_3, reset_encoder, Base12,
        Base23,      base31,     accept_address, Countsbar1, Countsbar2, countsbar3, setup_counts,
        accept_dist, top1,       top2,       top3,        acceptcords, start_measure_button, p_reinit};
    QWidget *prev = nullptr;
    for (QWidget *w : order) {
        if (prev != nullptr) QWidget::setTabOrder(prev, w);
        prev = w;
    }

    connect(accept_address, &QPushButton::clicked, this, &TForm1::accept_addressClick);
    connect(setup_counts, &QPushButton::clicked, this, &TForm1::setup_countsClick);
    connect(accept_dist, &QPushButton::clicked, this, &TForm1::accept_distClick);
    connect(acceptcords, &QPushButton::clicked, this, &TForm1::acceptcordsClick);
    connect(reset_encoder, &QPushButton::clicked, this, &TForm1::reset_encoderClick);
    connect(p_reinit, &QPushButton::clicked, this, &TForm1::p_reinitClick);
    connect(start_measure_button, &QPushButton::clicked, this, &TForm1::start_measure_buttonClick);

    // The version and the folder in use, on a right click into the window:
    // the designed window has no menu bar to hold them.
    auto *about = new QAction(QStringLiteral("About Kordavex Measurements..."), this);
    about->setObjectName(QStringLiteral("about"));
    connect(about, &QAction::triggered, this, &TForm1::aboutClick);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

QString TForm1::aboutText() {
    return QStringLiteral("kordavexinterface %1\n\nThe setup is kept in %2\n\n"
                          "This program is licensed under the Apache License 2.0, as is the source of "
                          "kordavex. kordavex-fit, kordavex-view, kordavex-calibrate and kordavex-inspect, as built, "
                          "compile in code of CGAL that is under the GNU General Public License version 3 or "
                          "later, and are distributed under that licence (/usr/share/doc/kordavex/copyright).")
        .arg(QStringLiteral(KORDAVEX_VERSION_STRING),
             QDir::toNativeSeparators(QDir::current().absoluteFilePath(QStringLiteral("kordavex.cfg"))));
}

void TForm1::aboutClick() { prompts_->message(this, QStringLiteral("About Kordavex Measurements"), aboutText()); }

void TForm1::setMeasureDialog(Tmeasuredlg *dlg) {
    measuredlg_ = dlg;
    if (dlg == nullptr) {
        dialogVisible_.store(nullptr, std::memory_order_release);
        return;
    }
    auto flag = dlg->visibleFlag();
    keptFlags_.push_back(flag);
    dialogVisible_.store(flag.get(), std::memory_order_release);
}

Tmeasuredlg *TForm1::measureDialog() const { return static_cast<Tmeasuredlg *>(measuredlg_.data()); }

bool TForm1::measureDialogVisible() const {
    const std::atomic<bool> *flag = dialogVisible_.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_acquire);
}

void TForm1::FormCreate() {
    ApplyCardSettings();
    MonitorThread = std::make_unique<my_th_thread>(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &TForm1::onApplicationStateChanged);
}

void TForm1::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    disconnect(qApp, &QGuiApplication::applicationStateChanged, this, nullptr);
    MonitorThread.reset();
}

void TForm1::FormActivate() {
    if (MonitorThread) MonitorThread->Resume();
}

void TForm1::FormDeactivate() {
    if (MonitorThread) MonitorThread->Suspend();
}

void TForm1::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        FormActivate();
    else
        FormDeactivate();
}

bool TForm1::event(QEvent *e) {
    switch (e->type()) {
    case QEvent::WindowActivate:
        FormActivate();
        break;
    case QEvent::WindowDeactivate:
        // Only a switch to another program pauses: the program's own
        // dialogs and message boxes taking the focus do not.
        if (QApplication::activeWindow() == nullptr) FormDeactivate();
        break;
    default:
        break;
    }
    return QWidget::event(e);
}

bool TForm1::nativeEvent(const QByteArray &eventType, void *message, qintptr *result) {
    if (eventType == "xcb_generic_event_t") {
        const auto *ev = static_cast<const xcb_generic_event_t *>(message);
        if ((ev->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
            reinterpret_cast<const xcb_destroy_notify_event_t *>(ev)->window == static_cast<xcb_window_t>(winId()))
            // After this event has been handled, not inside it.
            QMetaObject::invokeMethod(this, &TForm1::NativeWindowDestroyed, Qt::QueuedConnection);
    }
    return QWidget::nativeEvent(eventType, message, result);
}

void TForm1::NativeWindowDestroyed() {
    // The dialog's own loop returns first, so the file is closed with every line.
    if (Tmeasuredlg *dlg = measureDialog(); dlg != nullptr && dlg->isVisible()) dlg->close();
    close();
    QCoreApplication::quit();
}

void TForm1::reportFailure(const QString &what, const std::exception &e) {
    QString detail = QString::fromLatin1(e.what());
    if (const auto *mf = dynamic_cast<const MeasurementFailure *>(&e))
        detail += QStringLiteral(" (code %1)").arg(mf->code());
    prompts_->stopMessage(this, QString::fromLatin1(kFailureTitle), what + QStringLiteral("\n\n") + detail + ".");
}

void TForm1::ApplyCardSettings() {
    const QByteArray address = kdx::ui::library_text(Cardaddress->text());
    const QByteArray bar = kdx::ui::library_text(Barlength->text());
    card_.configure_encoders(address.constData(), bar.constData());
}

void TForm1::accept_addressClick() {
    ApplyCardSettings();
    setup_counts->setEnabled(true);
}

void TForm1::setup_countsClick() {
    QLineEdit *fields[3] = {Countsbar1, Countsbar2, countsbar3};
    int channel = 0;
    kdx::CaptureIo io;
    io.read = captureRead_ ? captureRead_ : [this] {
        CountTriple c{};
        card_.read_encoders_(&c);
        return c;
    };
    io.sleep = captureSleep_ ? captureSleep_ : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    io.calibrate = [this](int32_t c) { card_.calibrate_encoder(c); };
    io.set_field = [&fields, &channel](int c, const std::string &text) {
        channel = c;
        fields[c - 1]->setText(QString::fromStdString(text));
    };
    io.repaint = [this] { repaint(); };
    try {
        kdx::run_calibration_capture(io);
    } catch (const std::exception &e) {
        reportFailure(QStringLiteral("Cord %1 could not be calibrated: its count was zero when the scale was "
                                     "taken. Press \"Setup\" and pull each cord out along the calibration bar "
                                     "again.")
                          .arg(channel),
                      e);
        return;
    }
    accept_dist->setEnabled(true);
}

void TForm1::accept_distClick() {
    Vector3 lengths{};
    try {
        card_.cord_length(&lengths);
    } catch (const std::exception &e) {
        reportFailure(QStringLiteral("The base distances were not accepted: the three cord lengths do not form "
                                     "a triangle. Stretch cord 1 from base 1 to base 2, cord 2 from base 2 to "
                                     "base 3 and cord 3 from base 3 to base 1, then press \"Accept distances\" "
                                     "again."),
                      e);
        return;
    }
    show_number(Base12, lengths.v[0]);
    show_number(Base23, lengths.v[1]);
    show_number(base31, lengths.v[2]);
    acceptcords->setEnabled(true);
}

void TForm1::acceptcordsClick() {
    const QByteArray t1 = kdx::ui::library_text(top1->text());
    const QByteArray t2 = kdx::ui::library_text(top2->text());
    const QByteArray t3 = kdx::ui::library_text(top3->text());
    card_.init_top_cords(t1.constData(), t2.constData(), t3.constData());
    start_measure_button->setEnabled(true);
}

void TForm1::reset_encoderClick() {
    if (prompts_->askOkCancel(this, QStringLiteral("Warning"), QStringLiteral("Are all cords in zero position")))
        card_.reset_encoders_();
}

void TForm1::p_reinitClick() {
    if (!prompts_->askOkCancel(this, QStringLiteral("Warning"),
                               QStringLiteral("Are you sure to reinitialise the parameters?")))
        return;
    ParameterBlock block{};
    if (card_.read_parameter(&block) == -1) {
        // The library reads kordavex.cfg in the working directory of the moment.
        const QString path = QDir::current().absoluteFilePath(QStringLiteral("kordavex.cfg"));
        const QString why = QFile::exists(path) ? QStringLiteral("%1 does not hold a complete setup.")
                                                : QStringLiteral("There is no setup file %1.");
        prompts_->message(this, QStringLiteral("Message"),
                          QStringLiteral("Not initialised\n\n") + why.arg(QDir::toNativeSeparators(path)));
        return;
    }
    start_measure_button->setEnabled(true);
    QLineEdit *fields[9] = {Countsbar1, Countsbar2, countsbar3, top1, top2, top3, Base12, Base23, base31};
    for (int i = 0; i < 9; ++i) show_number(fields[i], block.p[i]);
}

void TForm1::start_measure_buttonClick() {
    const std::optional<QString> name = prompts_->saveFileName(this, SaveDialog1FileName);
    if (!name) return;
    SaveDialog1FileName = *name;
    // File names are bytes in the system's encoding; a name the library
    // cannot take whole is refused rather than cut into another file's name.
    const QByteArray path = QFile::encodeName(*name);
    if (path.size() > 255) {
        prompts_->message(this, QStringLiteral("Message"),
                          QStringLiteral("The file name is too long (at most 255 bytes in the system's file-name "
                                         "encoding):\n%1").arg(*name));
        return;
    }
    if (card_.create_mfile(path.constData()) != 0) return;
    if (Tmeasuredlg *dlg = measureDialog()) {
        const QString caption = dlg->windowTitle();
        dlg->setWindowTitle(caption + QStringLiteral(": ") + *name);
        dlg->exec();
        if (Tmeasuredlg *still = measureDialog()) still->setWindowTitle(caption);
    }
    card_.close_mfile();
}

void TForm1::UpdateEncoderReadings() {
    CountTriple c{};
    card_.read_encoders_(&c);
    QLineEdit *fields[3] = {enc_read_1, enc_read_2, enc_read_3};
    for (int i = 0; i < 3; ++i) {
        const QString text = QString::number(c.c[i]);
        if (fields[i]->text() != text) fields[i]->setText(text);
    }
}

// ---------------------------------------------------------------- start/stop

namespace kdx::ui {

OperatorWindows open_operator_windows(const EncoderCard &card, PromptProvider *prompts) {
    OperatorWindows w;
    w.form = new TForm1(card, prompts);
    w.form->show();
    w.form->raise();
    w.form->activateWindow();
    // Taking the focus at start-up resumes the monitor before the dialog
    // exists, also where no window manager reports the activation.
    w.form->FormActivate();
    w.dialog = new Tmeasuredlg(card, w.form);
    if (prompts != nullptr) w.dialog->setPrompts(prompts);
    w.form->setMeasureDialog(w.dialog);
    return w;
}

void close_operator_windows(OperatorWindows &w) {
    delete w.dialog;
    w.dialog = nullptr;
    delete w.form;
    w.form = nullptr;
}

} // namespace kdx::ui
