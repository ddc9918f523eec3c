#include "platform/qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace platform {

bool QtPasteboard::writeText(const std::string& text) {
  return write(text, false);
}

bool QtPasteboard::writeSecretText(const std::string& text) {
  return write(text, true);
}

bool QtPasteboard::write(const std::string& text, bool secret) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  const QString value = QString::fromStdString(text);
  // One replacement, never clear() first: a refused write leaves the user's clipboard alone.
  auto* data = new QMimeData;
  data->setText(value);
  // Clipboard managers (Klipper and the ones that follow it) keep no history of such text.
  if (secret) data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return clipboard->text(QClipboard::Clipboard) == value;
}

}  // namespace platform
