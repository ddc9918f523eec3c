#pragma once

#include <functional>
#include <memory>

#include <QDBusVirtualObject>
#include <QString>

namespace quorvane {

// One Quorvane per session: the first start owns a well-known name on the session bus; a later
// start finds the name taken, tells the running one through it, and ends.
class SingleInstanceGuard final : public QDBusVirtualObject {
 public:
  enum class Outcome {
    first,           // this process owns the name now
    alreadyRunning,  // another process owns it and answered
    unavailable,     // no session bus, or the name could be neither owned nor reached
  };

  // The name on the session bus; QUORVANE_BUS_NAME replaces it, so that tests can run several
  // instances on one bus.
  static QString busName();

  // `announced` runs in the first instance when a later start tells it.
  explicit SingleInstanceGuard(std::function<void()> announced);
  ~SingleInstanceGuard() override;

  Outcome claim();

 private:
  // A later start calls "Activate"; nothing else is answered.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString& path) const override;

  std::function<void()> announced_;
  bool owned_ = false;
};

}  // namespace quorvane
