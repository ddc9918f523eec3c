#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace quorvane {

// Reads the two permissions a dictation needs (Input Monitoring first, then the microphone),
// asks the system for each at most once per run of the process, and reports one status at a
// time. A refresh while a request waits for its answer reports nothing. Main-thread object;
// the answers of the requests must arrive on the main thread.
class PermissionCoordinator final : public std::enable_shared_from_this<PermissionCoordinator> {
 public:
  enum class Access { granted, denied, undetermined };
  enum class Status { checking, needsInputMonitoring, needsMicrophone, ready };

  using ReadAccess = std::function<Access()>;
  using RequestAccess = std::function<void(std::function<void(Access)>)>;

  static std::shared_ptr<PermissionCoordinator> create(ReadAccess inputStatus,
                                                       RequestAccess requestInput,
                                                       ReadAccess microphoneStatus,
                                                       RequestAccess requestMicrophone,
                                                       std::function<void(Status)> onStatus);

  void refresh(bool requestIfNeeded);
  bool hasRequestedMicrophone() const { return hasRequestedMicrophone_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  PermissionCoordinator(Passkey, ReadAccess inputStatus, RequestAccess requestInput,
                        ReadAccess microphoneStatus, RequestAccess requestMicrophone,
                        std::function<void(Status)> onStatus);

 private:
  enum class Pending { input, microphone };
  void checkMicrophone(bool requestIfNeeded);

  ReadAccess inputStatus_;
  RequestAccess requestInput_;
  ReadAccess microphoneStatus_;
  RequestAccess requestMicrophone_;
  std::function<void(Status)> onStatus_;
  std::optional<Pending> pending_;
  bool hasRequestedInput_ = false;
  bool hasRequestedMicrophone_ = false;
};

}  // namespace quorvane
