/*
 * Sends announcements as polite Qt accessibility events when Qt has them, the source object still
 * exists and an accessibility client is active. In every other case it writes the text to the info
 * log.
 */
#include "modules/feedback/qt/QtAccessibilityAnnouncementAdapter.h"

#include <QAccessible>
#include <QString>
#include <QtGlobal>

#include "platform/foundation/Logger.h"

namespace quorvane {

QtAccessibilityAnnouncementAdapter::QtAccessibilityAnnouncementAdapter(QObject* source)
    : source_(source) {}

void QtAccessibilityAnnouncementAdapter::announce(const std::string& text) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  // Without a live source or an active client, execution falls through to the log even on newer
  // Qt.
  if (source_ && QAccessible::isActive()) {
    QAccessibleAnnouncementEvent event(source_.data(), QString::fromStdString(text));
    event.setPoliteness(QAccessible::AnnouncementPoliteness::Polite);
    QAccessible::updateAccessibility(&event);
    return;
  }
#endif
  platform::Logger("com.velloran.Quorvane", "feedback").info("Accessibility announcement: " + text);
}

}  // namespace quorvane
