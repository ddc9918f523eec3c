#include "platform/qt/QtMainExecutor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>

namespace platform {

struct QtMainExecutor::Queue {
  explicit Queue(int fd) : wakeFd(fd) {}
  ~Queue() { ::close(wakeFd); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool isClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // On the main thread, when the eventfd is readable.
  void drain() {
    std::uint64_t count = 0;
    while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // Run what is queued now; jobs posted meanwhile wake the loop again, so other events can
    // interleave with a long chain of posts. Once closed, what is left is destroyed unrun.
    std::size_t available;
    {
      std::lock_guard lock(mutex);
      available = jobs.size();
    }
    for (std::size_t i = 0; i < available; ++i) {
      Job next;
      {
        std::lock_guard lock(mutex);
        if (jobs.empty()) return;
        next = std::move(jobs.front());
        jobs.pop_front();
        if (closed) continue;
      }
      next();
    }
  }

  std::mutex mutex;
  std::deque<Job> jobs;
  bool closed = false;
  const int wakeFd;
};

QtMainExecutor::QtMainExecutor() : mainThread_(std::this_thread::get_id()) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "eventfd for the main executor");
  queue_ = std::make_shared<Queue>(fd);
  context_ = new QObject;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_);
  QObject::connect(notifier, &QSocketNotifier::activated, context_,
                   [queue = queue_] { queue->drain(); });
}

QtMainExecutor::~QtMainExecutor() {
  std::deque<Job> unrun;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    if (isMainThread()) unrun.swap(queue_->jobs);
  }
  if (isMainThread()) {
    delete context_;
    return;
  }
  // The last reference went on another thread, once the loop had ended: the notifier, the
  // timers and the jobs still queued stay for the main thread (a later drain destroys the jobs
  // there) and are otherwise never destroyed.
  keepForever(std::shared_ptr<QObject>(context_));
}

void QtMainExecutor::post(Job job) {
  bool accepted = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->closed) {
      queue_->jobs.push_back(std::move(job));
      accepted = true;
    }
  }
  if (!accepted) {
    // Refused. On the main thread the job is destroyed when it goes out of scope here, outside
    // the lock; on another thread it is kept, since the main thread runs no more jobs.
    if (!isMainThread()) keepForever(std::make_shared<Job>(std::move(job)));
    return;
  }
  const std::uint64_t one = 1;
  // The counter only saturates after 2^64 - 2 unread wake-ups; a full counter (EAGAIN) already
  // wakes the loop.
  while (::write(queue_->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void QtMainExecutor::close() {
  std::deque<Job> unrun;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    unrun.swap(queue_->jobs);
  }
  // Destroying a job may post or start a timer again: both are refused from now on.
  for (QTimer* timer : context_->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) delete timer;
  unrun.clear();
}

TimerHandle QtMainExecutor::postAfter(Duration delay, Job job) {
  auto state = std::make_shared<TimerHandle::State>();
  if (queue_->isClosed()) {
    state->cancelled = true;
    return TimerHandle(state);
  }
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  auto milliseconds =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  QObject::connect(timer, &QTimer::timeout, context_,
                   [timer, state, queue = queue_, job = std::move(job)] {
                     timer->deleteLater();
                     if (state->cancelled || queue->isClosed()) return;
                     state->fired = true;
                     job();
                   });
  timer->start(milliseconds);
  return TimerHandle(state);
}

bool QtMainExecutor::isMainThread() const {
  return std::this_thread::get_id() == mainThread_;
}

}  // namespace platform
