#pragma once

#include <QObject>
#include <QPointer>

#include "platform/foundation/Executor.h"

namespace platform {

// The live main executor: Qt's event loop on the thread that made the executor (the GUI thread).
// post() is safe from any thread; jobs run in FIFO order on the main thread.
class QtMainExecutor final : public MainExecutor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;

  void post(Job job) override;
  TimerHandle postAfter(Duration delay, Job job) override;
  bool isMainThread() const override;

 private:
  // Receives queued invocations; lives on the main thread.
  QObject* context_;
};

}  // namespace platform
