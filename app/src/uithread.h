// Workers hand UI work to the UI thread and wait for it.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

namespace kdx::ui {

// Runs `fn` on `context`'s thread (the UI thread) and returns when it has
// run.  Must not be called from the UI thread itself.  Returns false when
// `context` is gone before the call could be made.
bool run_on_ui_and_wait(QObject *context, const std::function<void()> &fn);

// Waits until `finished()` is true while still serving the posted calls of
// workers that are waiting on the UI thread, so that a worker blocked in
// run_on_ui_and_wait can finish.  Polls every `step`.
void wait_serving_ui(const std::function<bool()> &finished,
                     std::chrono::milliseconds step = std::chrono::milliseconds(10));

} // namespace kdx::ui
