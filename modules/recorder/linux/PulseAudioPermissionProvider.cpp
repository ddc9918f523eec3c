/*
 * Derives microphone permission on Linux from the sources a PulseAudio connection lists, always
 * read under the connection's lock. currentStatus reads that list, and requestAccess hands the
 * result to the main executor for a later turn. observeChanges installs a listener that runs on
 * the connection's loop thread. Through the shared Observer's pending flag, a burst of events
 * becomes one main-thread call. The destructor detaches the listener only when one was installed.
 */
#include "modules/recorder/linux/PulseAudioPermissionProvider.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace quorvane {

// Shared with the connection's loop thread, which only sets `pending` and posts.
struct PulseAudioPermissionProvider::Observer {
  std::function<void()> onChange;  // main thread only
  // Set by the loop thread when a post is already queued, and cleared on the main thread just
  // before onChange runs. Events that arrive during a burst share one call; one that arrives after
  // the clear posts again.
  std::atomic<bool> pending = false;
};

PulseAudioPermissionProvider::PulseAudioPermissionProvider(
    std::shared_ptr<platform::PulseAudioConnection> connection,
    std::shared_ptr<platform::MainExecutor> main)
    : connection_(std::move(connection)), main_(std::move(main)) {
  if (!connection_ || !main_) {
    throw std::invalid_argument("the permission provider needs a connection and an executor");
  }
}

MicrophonePermissionStatus PulseAudioPermissionProvider::currentStatus() const {
  platform::PulseAudioConnection::Lock lock(*connection_);
  const auto sources = connection_->sources(lock);
  // A null list (no answer from the server) or a list holding only monitors gives denied.
  const bool canCapture =
      sources && std::any_of(sources->begin(), sources->end(),
                             [](const platform::PulseAudioConnection::Source& source) {
                               return !source.isMonitor;
                             });
  return canCapture ? MicrophonePermissionStatus::granted : MicrophonePermissionStatus::denied;
}

void PulseAudioPermissionProvider::requestAccess(
    std::function<void(MicrophonePermissionStatus)> completion) {
  // The status is read when the request is made, not when the completion later runs.
  const auto status = currentStatus();
  main_->post([status, completion = std::move(completion)] {
    if (completion) completion(status);
  });
}

}  // namespace quorvane

namespace quorvane {

PulseAudioPermissionProvider::~PulseAudioPermissionProvider() {
  // Without an observer no listener was installed, so the lock is not taken.
  if (!observer_) return;
  platform::PulseAudioConnection::Lock lock(*connection_);
  connection_->setSourcesChangedListener(lock, nullptr);
}

void PulseAudioPermissionProvider::observeChanges(std::function<void()> onChange) {
  auto observer = std::make_shared<Observer>();
  observer->onChange = std::move(onChange);
  // The listener and its posts hold only a weak reference, so once the Observer is released they
  // find nothing and return.
  std::weak_ptr<Observer> weak = observer;
  platform::PulseAudioConnection::Lock lock(*connection_);
  observer_ = observer;
  connection_->setSourcesChangedListener(lock, [weak, main = main_] {
    auto observer = weak.lock();
    // exchange returns the old value: true means a post is already queued, so this event is
    // absorbed into it.
    if (!observer || observer->pending.exchange(true)) return;
    main->post([weak] {
      auto observer = weak.lock();
      if (!observer) return;
      // Cleared before onChange runs, so a change raised during the callback posts a fresh call.
      observer->pending = false;
      if (observer->onChange) observer->onChange();
    });
  });
}

}  // namespace quorvane
