/*
 * Keeps one instance per session bus. claim() first exports this object at a fixed path, then
 * tries to own the bus name without queueing. If it wins, the destructor later releases both. If
 * it loses, the object is withdrawn and the current owner is sent a blocking Activate call. In the
 * owning process, handleMessage answers that call and then runs the announced callback, which is
 * how a later start reaches the first one.
 */
#include "app/qt/SingleInstanceGuard.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace quorvane {
namespace {

constexpr auto kObjectPath = "/com/quorvane/Quorvane";
constexpr auto kInterface = "com.quorvane.Quorvane";

}  // namespace

// An empty variable counts as unset, so the default name is used then.
QString SingleInstanceGuard::busName() {
  const QString name = qEnvironmentVariable("QUORVANE_BUS_NAME");
  return name.isEmpty() ? QStringLiteral("com.quorvane.Quorvane") : name;
}

SingleInstanceGuard::SingleInstanceGuard(std::function<void()> announced)
    : announced_(std::move(announced)) {}

// Only a guard whose claim() won the name releases it; a losing or unclaimed guard leaves the
// running owner's registrations alone.
SingleInstanceGuard::~SingleInstanceGuard() {
  if (!owned_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kObjectPath);
  bus.unregisterService(busName());
}

SingleInstanceGuard::Outcome SingleInstanceGuard::claim() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return Outcome::unavailable;
  // The object first, so that a start racing this one finds someone to answer it.
  if (!bus.registerVirtualObject(kObjectPath, this)) {
    return Outcome::unavailable;
  }
  // Without queueing or replacement: a second owner must not take the name over.
  const auto reply =
      bus.interface()->registerService(busName(), QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  // An invalid reply from the bus and any other result, such as the name already having an owner,
  // both go on to contacting the owner.
  if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
    owned_ = true;
    return Outcome::first;
  }
  // The object is withdrawn before the call, since this process will not own the name.
  bus.unregisterObject(kObjectPath);
  const QDBusMessage call = QDBusMessage::createMethodCall(busName(), kObjectPath, kInterface,
                                                           QStringLiteral("Activate"));
  // Waits at most 5000 ms; an error reply or a timeout reads as unavailable, not alreadyRunning.
  const QDBusMessage answer = bus.call(call, QDBus::Block, 5000);
  return answer.type() == QDBusMessage::ReplyMessage ? Outcome::alreadyRunning
                                                     : Outcome::unavailable;
}

bool SingleInstanceGuard::handleMessage(const QDBusMessage& message,
                                        const QDBusConnection& connection) {
  // Anything but an Activate method call without arguments on this interface is declined by
  // returning false.
  if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != kInterface ||
      message.member() != QStringLiteral("Activate") || !message.arguments().isEmpty()) {
    return false;
  }
  // The reply goes out before the callback runs, so the waiting start stops blocking however long
  // the callback takes.
  connection.send(message.createReply());
  if (announced_) announced_();
  return true;
}

QString SingleInstanceGuard::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"com.quorvane.Quorvane\"><method name=\"Activate\"/>"
      "</interface>");
}

}  // namespace quorvane
