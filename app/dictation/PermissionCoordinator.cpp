/*
 * Works through permissions in order, input monitoring first and then the microphone, and reports
 * each result through onStatus. Each access is requested at most once per object, and later
 * refreshes only report the current status. While a request waits, pending_ names it, further
 * refresh() calls return at once, and only an answer matching pending_ is acted on. create()
 * builds the object in a shared_ptr because the answer callbacks lock a weak pointer to it.
 */
#include "app/dictation/PermissionCoordinator.h"

#include <utility>

namespace quorvane {

std::shared_ptr<PermissionCoordinator> PermissionCoordinator::create(
    ReadAccess inputStatus, RequestAccess requestInput, ReadAccess microphoneStatus,
    RequestAccess requestMicrophone, std::function<void(Status)> onStatus) {
  return std::make_shared<PermissionCoordinator>(
      Passkey{}, std::move(inputStatus), std::move(requestInput), std::move(microphoneStatus),
      std::move(requestMicrophone), std::move(onStatus));
}

PermissionCoordinator::PermissionCoordinator(Passkey, ReadAccess inputStatus,
                                             RequestAccess requestInput,
                                             ReadAccess microphoneStatus,
                                             RequestAccess requestMicrophone,
                                             std::function<void(Status)> onStatus)
    : inputStatus_(std::move(inputStatus)),
      requestInput_(std::move(requestInput)),
      microphoneStatus_(std::move(microphoneStatus)),
      requestMicrophone_(std::move(requestMicrophone)),
      onStatus_(std::move(onStatus)) {}

void PermissionCoordinator::refresh(bool requestIfNeeded) {
  // A request is still awaiting its answer, and that answer will report the status.
  if (pending_) return;
  if (inputStatus_() == Access::granted) {
    checkMicrophone(requestIfNeeded);
    return;
  }
  // Without a request, or after the one request already made, only the status is reported.
  if (!requestIfNeeded || hasRequestedInput_) {
    onStatus_(Status::needsInputMonitoring);
    return;
  }
  hasRequestedInput_ = true;
  // pending_ is set before the request, so even an answer given during the call is accepted.
  pending_ = Pending::input;
  onStatus_(Status::checking);
  std::weak_ptr<PermissionCoordinator> weak = weak_from_this();
  requestInput_([weak](Access answer) {
    auto self = weak.lock();
    // The answer is dropped if the object is gone or no longer waits for input access.
    if (!self || self->pending_ != Pending::input) return;
    // pending_ is cleared first so that checkMicrophone() can mark its own request.
    self->pending_.reset();
    if (answer == Access::granted) {
      self->checkMicrophone(true);
    } else {
      self->onStatus_(Status::needsInputMonitoring);
    }
  });
}

void PermissionCoordinator::checkMicrophone(bool requestIfNeeded) {
  if (microphoneStatus_() == Access::granted) {
    onStatus_(Status::ready);
    return;
  }
  // The microphone is likewise requested at most once; afterwards a refusal is only reported.
  if (!requestIfNeeded || hasRequestedMicrophone_) {
    onStatus_(Status::needsMicrophone);
    return;
  }
  hasRequestedMicrophone_ = true;
  pending_ = Pending::microphone;
  onStatus_(Status::checking);
  std::weak_ptr<PermissionCoordinator> weak = weak_from_this();
  requestMicrophone_([weak](Access answer) {
    auto self = weak.lock();
    if (!self || self->pending_ != Pending::microphone) return;
    self->pending_.reset();
    // Any answer other than granted reports that the microphone is needed.
    self->onStatus_(answer == Access::granted ? Status::ready : Status::needsMicrophone);
  });
}

}  // namespace quorvane
