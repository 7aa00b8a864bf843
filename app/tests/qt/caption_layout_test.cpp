// Every caption of the two operator windows fits its control and stays clear
// of its neighbours, with whatever sans face the machine has.  ctest runs it
// twice: with the machine's fonts, where a face with the designed metrics
// must be found, and with fontconfig limited to DejaVu (KDX_LAYOUT_FACE).
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <gmock/gmock.h>

#include "Unit2.h"
#include "setup_support.h"

namespace {

using kdx::test::FakeCard;

// Where a caption's text lies, in the window's coordinates.
struct Caption {
    QString what;
    QRect text;  // the text itself
    QRect owner; // the control it belongs to
};

QRect in_window(const QWidget *w, const QRect &r) { return QRect(w->mapTo(w->window(), r.topLeft()), r.size()); }

std::vector<Caption> captions(QWidget *window) {
    std::vector<Caption> out;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const QFontMetrics fm(w->font());
        const QString name = w->objectName();
        if (auto *l = qobject_cast<QLabel *>(w); l != nullptr && !l->text().isEmpty()) {
            const QRect c = l->contentsRect();
            out.push_back({name, in_window(l, QRect(c.left(), c.top(), fm.horizontalAdvance(l->text()), fm.height())),
                           in_window(l, l->rect())});
        } else if (auto *b = qobject_cast<QPushButton *>(w)) {
            const int tw = fm.horizontalAdvance(b->text());
            // Centred, with the frame's few pixels on either side.
            const QRect text((b->width() - tw) / 2, (b->height() - fm.height()) / 2, tw, fm.height());
            out.push_back({name, in_window(b, text), in_window(b, b->rect().adjusted(3, 0, -3, 0))});
        } else if (auto *g = qobject_cast<QGroupBox *>(w)) {
            // The title sits in the top border, 6 px in, 2 px padding each side.
            const QRect text(8, 0, fm.horizontalAdvance(g->title()), fm.height());
            out.push_back({name, in_window(g, text), in_window(g, g->rect().adjusted(0, 0, -2, 0))});
        }
    }
    return out;
}

// Controls a caption must not run into: every other visible control but
// group boxes, which hold controls by design (their titles count as captions).
std::vector<std::pair<QString, QRect>> obstacles(QWidget *window) {
    std::vector<std::pair<QString, QRect>> out;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (qobject_cast<QGroupBox *>(w) != nullptr || !w->isVisibleTo(window)) continue;
        if (qobject_cast<QLabel *>(w) != nullptr || qobject_cast<QPushButton *>(w) != nullptr ||
            qobject_cast<QLineEdit *>(w) != nullptr)
            out.push_back({w->objectName(), in_window(w, w->rect())});
    }
    return out;
}

void expect_captions_clear(QWidget *window) {
    const auto caps = captions(window);
    ASSERT_FALSE(caps.empty());
    const auto others = obstacles(window);
    for (const Caption &c : caps) {
        SCOPED_TRACE(c.what.toStdString());
        EXPECT_LE(c.text.right(), c.owner.right()) << "the caption is clipped";
        for (const auto &[name, r] : others) {
            if (name == c.what) continue;
            EXPECT_FALSE(c.text.intersects(r)) << "the caption runs into " << name.toStdString();
        }
    }
    // Group titles are drawn over the box border and must not run into
    // another box's title either.
    for (const Caption &a : caps) {
        for (const Caption &b : caps) {
            if (&a == &b) continue;
            EXPECT_FALSE(a.text.intersects(b.text)) << a.what.toStdString() << " / " << b.what.toStdString();
        }
    }
}

// The face the windows got: the one ctest names, else one with the designed
// metrics (scripts/deps.sh installs it).
void expect_face(const QWidget *w) {
    const QString family = QFontInfo(w->font()).family();
    const QByteArray expected = qgetenv("KDX_LAYOUT_FACE");
    if (!expected.isEmpty()) {
        EXPECT_EQ(family, QString::fromUtf8(expected));
    } else {
        EXPECT_THAT(family.toStdString(), testing::AnyOf("Liberation Sans", "Arial", "Nimbus Sans", "Helvetica",
                                                         "MS Sans Serif", "Microsoft Sans Serif"));
    }
}

TEST(CaptionLayout, SetupWindowCaptionsFitAndStayClear) {
    kdx::test::fresh_workdir("CaptionLayout");
    FakeCard::get().reset();
    const EncoderCard card = FakeCard::card();
    kdx::ui::ScriptedPrompts prompts;
    TForm1 form(card, &prompts);
    form.show();
    expect_face(&form);
    expect_captions_clear(&form);
}

TEST(CaptionLayout, MeasurementDialogCaptionsFitAndStayClear) {
    FakeCard::get().reset();
    const EncoderCard card = FakeCard::card();
    Tmeasuredlg dlg(card);
    dlg.show();
    expect_face(&dlg);
    // The widest values the dialog shows: a six-digit count and a point far out.
    dlg.number->setText("999999");
    expect_captions_clear(&dlg);
}

} // namespace
