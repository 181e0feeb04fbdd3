/*
 * Queues tasks and render requests as Qt events, so neither runs inside the call that asked.
 */
#include "app/ui/qt/qtexec.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <thread>

namespace app::ui {

QtExecutor::QtExecutor() { SetRunner(std::this_thread::get_id()); }

void QtExecutor::Post(std::function<void()> fn) {
  // Destroying context_ drops calls still queued to it.
  QMetaObject::invokeMethod(
      &context_, [this, fn = std::move(fn)]() mutable { RunTurn(fn); }, Qt::QueuedConnection);
}

void RenderOnce::Request() {
  if (pending_) return;
  pending_ = true;
  QPointer<QObject> guard(owner_);
  QMetaObject::invokeMethod(
      owner_,
      [this, guard] {
        if (!guard) return;
        // Cleared before render_ runs, so a Request made while rendering queues another pass.
        pending_ = false;
        renders_++;
        render_();
      },
      Qt::QueuedConnection);
}

}  // namespace app::ui
