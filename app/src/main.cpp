// kordavexinterface: the operator program.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "Unit1.h"
#include "encodercard.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);

    static EncoderCard card; // outlives both windows
    const kdx::BindResult bound = kdx::bind_encoder_card(card);
    if (!bound.ok) {
        std::fprintf(stderr, "kordavexinterface: %s\n", bound.error.c_str());
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kordavex Measurements"),
                        QString::fromLocal8Bit(bound.error.c_str()), QMessageBox::Ok);
        box.exec();
        return 1;
    }

    kdx::ui::OperatorWindows windows = kdx::ui::open_operator_windows(card);
    const int rc = QApplication::exec();
    kdx::ui::close_operator_windows(windows);
    return rc;
}
