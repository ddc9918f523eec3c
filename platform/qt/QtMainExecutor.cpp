#include "platform/qt/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>

namespace platform {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(Job job) {
  // A queued invocation keeps FIFO order among posts from one thread and is dropped with the
  // context object if the executor goes away first.
  QMetaObject::invokeMethod(
      context_, [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

TimerHandle QtMainExecutor::postAfter(Duration delay, Job job) {
  auto state = std::make_shared<TimerHandle::State>();
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  QObject::connect(timer, &QTimer::timeout, context_, [timer, state, job = std::move(job)] {
    timer->deleteLater();
    if (state->cancelled) return;
    state->fired = true;
    job();
  });
  timer->start(milliseconds);
  return TimerHandle(state);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == context_->thread(); }

}  // namespace platform
