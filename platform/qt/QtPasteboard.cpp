#include "platform/qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

namespace platform {

bool QtPasteboard::writeText(const std::string& text) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  const QString value = QString::fromStdString(text);
  // One replacement, never clear() first: a refused write leaves the user's clipboard alone.
  auto* data = new QMimeData;
  data->setText(value);
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return clipboard->text(QClipboard::Clipboard) == value;
}

}  // namespace platform
