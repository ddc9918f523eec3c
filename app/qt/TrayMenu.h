#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>

#include <QIcon>
#include <QObject>
#include <QPixmap>

#include "app/dictation/StatusMenuModel.h"
#include "platform/foundation/Signal.h"

class QEvent;
class QMenu;
class QSystemTrayIcon;

namespace quorvane {

class AppDelegate;

// Fills `menu` with the model's rows, top to bottom: informational rows disabled, command rows
// enabled as the model says, "Settings…" and "Quit" with their Ctrl shortcuts shown.
// `activate` receives the chosen row.
void fillTrayMenu(QMenu& menu, const std::vector<StatusMenuModel::Item>& items,
                  const std::function<void(StatusMenuModel::Row)>& activate);

// The tray icon for `icon`: the desktop theme's symbolic icon of that name, else our own drawing
// in `foreground`, the panel's text colour (the application palette's by default). Marked as a
// mask, so that trays which recolour symbolic icons do so.
QIcon trayIcon(StatusMenuModel::Icon icon, std::optional<QColor> foreground = std::nullopt);
// That drawing alone, `size` pixels square.
QPixmap trayDrawnIcon(StatusMenuModel::Icon icon, int size, const QColor& foreground);

// The tray status item: a QSystemTrayIcon whose menu is rebuilt from the delegate's model each
// time it is about to show, after the delegate has refreshed it. The pointer coming over the icon
// captures the focused target, and a click does when the pointer did not (StatusNotifierItem
// trays tell an application nothing of the pointer; XEmbed trays give Qt's icon window an Enter
// event and the icon a ToolTip event). "Quit" quits the application.
class TrayMenu final : public QObject {
 public:
  explicit TrayMenu(std::shared_ptr<AppDelegate> delegate, QObject* parent = nullptr);
  ~TrayMenu() override;

  // Whether the desktop shows tray icons at all.
  bool isShown() const;
  QMenu& menu() { return *menu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Whether `watched` is Qt's window of the icon, which an XEmbed tray embeds.
  bool isIconWindow(QObject* watched) const;
  void pointerCameOverIcon();

  void rebuild();
  void showIcon();

  std::weak_ptr<AppDelegate> delegate_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  platform::Subscription changes_;
  StatusMenuModel::Icon shownIcon_ = StatusMenuModel::Icon::idle;
};

}  // namespace quorvane
