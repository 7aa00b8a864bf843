#include "uithread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <thread>

namespace kdx::ui {

bool run_on_ui_and_wait(QObject *context, const std::function<void()> &fn) {
    if (context == nullptr) return false;
    return QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

void wait_serving_ui(const std::function<bool()> &finished, std::chrono::milliseconds step) {
    while (!finished()) {
        // Only the queued meta-calls: the workers' requests, nothing else.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        if (finished()) break;
        std::this_thread::sleep_for(step);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

} // namespace kdx::ui
