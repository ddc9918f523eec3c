#include "platform/qt/QtMainExecutor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace platform {

QtMainExecutor::QtMainExecutor() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd for the main executor");
  context_ = new QObject;
  notifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, context_);
  QObject::connect(notifier_, &QSocketNotifier::activated, context_, [this] { drain(); });
}

QtMainExecutor::~QtMainExecutor() {
  delete context_;
  ::close(wakeFd_);
}

void QtMainExecutor::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // Closed: the job is destroyed when it goes out of scope here, outside the lock.
    if (closed_) return;
    jobs_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread wake-ups; a full counter (EAGAIN) already
  // wakes the loop.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void QtMainExecutor::drain() {
  std::uint64_t count = 0;
  while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Run what is queued now; jobs posted meanwhile wake the loop again, so other events can
  // interleave with a long chain of posts.
  std::size_t available;
  {
    std::lock_guard lock(mutex_);
    available = jobs_.size();
  }
  for (std::size_t i = 0; i < available; ++i) {
    Job next;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    next();
  }
}

void QtMainExecutor::close() {
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    unrun.swap(jobs_);
  }
  // Destroying a job may post or start a timer again: both are refused from now on.
  for (QTimer* timer : context_->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) delete timer;
  unrun.clear();
}

TimerHandle QtMainExecutor::postAfter(Duration delay, Job job) {
  auto state = std::make_shared<TimerHandle::State>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      state->cancelled = true;
      return TimerHandle(state);
    }
  }
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  auto milliseconds =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  QObject::connect(timer, &QTimer::timeout, context_, [timer, state, job = std::move(job)] {
    timer->deleteLater();
    if (state->cancelled) return;
    state->fired = true;
    job();
  });
  timer->start(milliseconds);
  return TimerHandle(state);
}

bool QtMainExecutor::isMainThread() const {
  return QThread::currentThread() == context_->thread();
}

}  // namespace platform
