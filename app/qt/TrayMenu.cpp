#include "app/qt/TrayMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/shell/AppDelegate.h"

namespace quorvane {
namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A microphone outline (filled while listening) or a warning triangle, in the panel's
// foreground colour.
QPixmap drawnIcon(StatusMenuModel::Icon icon, int size, const QColor& foreground) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal unit = size / 16.0;
  QPen pen(foreground, 1.6 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  if (icon == StatusMenuModel::Icon::warning) {
    QPainterPath triangle;
    triangle.moveTo(8 * unit, 1.5 * unit);
    triangle.lineTo(15 * unit, 14.5 * unit);
    triangle.lineTo(1 * unit, 14.5 * unit);
    triangle.closeSubpath();
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(triangle);
    painter.drawLine(QPointF(8 * unit, 6 * unit), QPointF(8 * unit, 9.5 * unit));
    painter.drawPoint(QPointF(8 * unit, 12 * unit));
    return pixmap;
  }
  if (icon == StatusMenuModel::Icon::listening) painter.setBrush(foreground);
  painter.drawRoundedRect(QRectF(5.5 * unit, 1 * unit, 5 * unit, 9 * unit), 2.5 * unit, 2.5 * unit);
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(QRectF(3 * unit, 4 * unit, 10 * unit, 9 * unit), 180 * 16, 180 * 16);
  painter.drawLine(QPointF(8 * unit, 13 * unit), QPointF(8 * unit, 15 * unit));
  return pixmap;
}

}  // namespace

QPixmap trayDrawnIcon(StatusMenuModel::Icon icon, int size, const QColor& foreground) {
  return drawnIcon(icon, size, foreground);
}

QIcon trayIcon(StatusMenuModel::Icon icon, std::optional<QColor> foreground) {
  const QColor colour =
      foreground.value_or(QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText));
  QIcon fallback;
  for (int size : {16, 22, 24, 32, 48, 64}) fallback.addPixmap(drawnIcon(icon, size, colour));
  QIcon shown = QIcon::fromTheme(text(StatusMenuModel::iconThemeName(icon)), fallback);
  shown.setIsMask(true);
  return shown;
}

void fillTrayMenu(QMenu& menu, const std::vector<StatusMenuModel::Item>& items,
                  const std::function<void(StatusMenuModel::Row)>& activate) {
  menu.clear();
  // Statuses carry error texts of any length: a long one is cut with "…" and shown whole as the
  // row's tool tip, so the menu never grows wider than the screen lets it.
  menu.setToolTipsVisible(true);
  const QFontMetrics metrics(menu.font());
  // Menus are at most two thirds of the screen wide; half leaves room for margins and keys.
  const QScreen* screen = menu.screen() ? menu.screen() : QGuiApplication::primaryScreen();
  const int widest = screen ? screen->availableGeometry().width() / 2 : 640;
  for (const auto& item : items) {
    if (item.row == StatusMenuModel::Row::separator) {
      menu.addSeparator();
      continue;
    }
    const QString title = text(item.title);
    const QString shown = metrics.elidedText(title, Qt::ElideRight, widest);
    // An ampersand in a transcript is text, not a mnemonic.
    QAction* action =
        menu.addAction(QString(shown).replace(QLatin1Char('&'), QStringLiteral("&&")));
    if (shown != title) action->setToolTip(title);
    action->setEnabled(item.hasCommand && item.enabled);
    if (!item.key.empty()) {
      action->setShortcut(QKeySequence(Qt::CTRL | QKeySequence(text(item.key))[0].key()));
      action->setShortcutVisibleInContextMenu(true);
    }
    if (item.hasCommand) {
      const auto row = item.row;
      QObject::connect(action, &QAction::triggered, &menu, [activate, row] { activate(row); });
    }
  }
}

TrayMenu::TrayMenu(std::shared_ptr<AppDelegate> delegate, QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      menu_(std::make_unique<QMenu>()),
      icon_(new QSystemTrayIcon(this)) {
  rebuild();
  icon_->setContextMenu(menu_.get());
  showIcon();
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (auto self = delegate_.lock()) self->menuWillOpen();
    rebuild();
  });
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
    if (auto self = delegate_.lock()) self->menuDidClose();
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    auto self = delegate_.lock();
    if (!self) return;
    self->statusButtonClicked();
    // A left click opens the same menu as the right one.
    if (why == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  changes_ = delegate->menuChanged().connect([this] { showIcon(); });
  icon_->installEventFilter(this);
  // Qt's window for an XEmbed tray icon is not ours to reach; its Enter event is seen here.
  QCoreApplication::instance()->installEventFilter(this);
  icon_->show();
}

TrayMenu::~TrayMenu() {
  if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

bool TrayMenu::eventFilter(QObject* watched, QEvent* event) {
  const bool toolTip = event->type() == QEvent::ToolTip && watched == icon_;
  const bool entered = event->type() == QEvent::Enter && isIconWindow(watched);
  if (toolTip || entered) pointerCameOverIcon();
  return QObject::eventFilter(watched, event);
}

bool TrayMenu::isIconWindow(QObject* watched) const {
  // Qt shows the icon in an XEmbed tray through a top-level widget of its own class, which the
  // tray reparents into its panel. It is known by that class, not by its place on the screen,
  // which the embedding leaves to the tray. The application has no other tray icon.
  const auto* window = qobject_cast<const QWidget*>(watched);
  return window && window->isWindow() && window->inherits("QSystemTrayIconSys");
}

void TrayMenu::pointerCameOverIcon() {
  if (auto delegate = delegate_.lock()) delegate->statusButtonHovered();
}

bool TrayMenu::isShown() const {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayMenu::rebuild() {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  std::weak_ptr<AppDelegate> weak = delegate;
  fillTrayMenu(*menu_, delegate->menu().items(), [weak](StatusMenuModel::Row row) {
    if (row == StatusMenuModel::Row::quit) {
      QCoreApplication::quit();
      return;
    }
    if (auto self = weak.lock()) self->activate(row);
  });
}

void TrayMenu::showIcon() {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  const auto icon = delegate->menu().icon;
  if (icon != shownIcon_ || icon_->icon().isNull()) {
    icon_->setIcon(trayIcon(icon));
    shownIcon_ = icon;
  }
  icon_->setToolTip(QString::fromStdString(delegate->menu().toolTip()));
}

}  // namespace quorvane
