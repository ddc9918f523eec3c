#include "modules/output/linux/LinuxOutputOperatingSystem.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <utility>

#include "modules/output/linux/OutputSystemDecisions.h"
#include "platform/foundation/Logger.h"

namespace quorvane {

namespace {

const platform::Logger& logger() {
  static const platform::Logger logger("com.quorvane.app", "output");
  return logger;
}

// The clipboard managers' hint (KDE's Klipper, GNOME's and others follow it) that an entry is a
// secret and must not be kept in their history.
constexpr const char* kSecretHintType = "x-kde-passwordManagerHint";

QClipboard* applicationClipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                      : nullptr;
}

// Whether `window` was made by Qt's own connection to the X server: the owner window of every
// clipboard write this process makes.
bool isQtWindow(unsigned long window) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 =
      application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  const xcb_setup_t* setup = xcb_get_setup(x11->connection());
  return setup && (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

}  // namespace

LinuxOutputOperatingSystem::LinuxOutputOperatingSystem() {
  if (!x11_.isAvailable()) {
    logger().notice("no X display: automatic insertion is off, transcripts stay on the clipboard");
  }
}

LinuxOutputOperatingSystem::~LinuxOutputOperatingSystem() = default;

std::optional<FocusReading> LinuxOutputOperatingSystem::focusedElementOf(
    std::optional<std::int32_t> process) {
  if (!process || *process == ownProcessIdentifier()) return std::nullopt;
  return accessibility_.focusedElement(*process);
}

std::optional<TextOutputTarget> LinuxOutputOperatingSystem::captureTarget() {
  const auto active = x11_.activeWindow();
  if (!active) return std::nullopt;
  // The desktop file name when the toolkit gives one, else the window class; both sanitised by
  // the text output.
  auto bundleIdentifier = active->desktopEntry ? active->desktopEntry : active->applicationClass;
  const auto process = active->processIdentifier;

  // The accessibility thread keeps each application's focused element; the frontmost
  // application's is taken from it without asking the bus.
  if (auto reading = focusedElementOf(process)) {
    const auto focusedProcess = reading->element->process();
    if (reading->focusUnread) reading->element = reading->element->withFocusUnread();
    return TextOutputTarget(process, std::move(bundleIdentifier), active->applicationClass,
                            std::move(reading->element), reading->selection, focusedProcess);
  }
  return TextOutputTarget(process, std::move(bundleIdentifier), active->applicationClass, nullptr,
                          std::nullopt, process, true);
}

bool LinuxOutputOperatingSystem::isAccessibilityTrusted() {
  return accessibility_.isEnabled();
}

bool LinuxOutputOperatingSystem::waitForAccessibility(std::chrono::milliseconds limit) {
  return accessibility_.waitUntilSettled(limit);
}

bool LinuxOutputOperatingSystem::isCurrentTarget(const TextOutputTarget& target) {
  if (!target.processIdentifier()) return false;
  const auto active = x11_.activeWindow();
  if (!active || active->processIdentifier != target.processIdentifier()) return false;
  if (target.applicationFallback()) return true;

  const auto* captured = dynamic_cast<const AtspiElement*>(target.focusToken().get());
  if (!captured || *target.processIdentifier() == ownProcessIdentifier()) return false;
  const auto reading = accessibility_.currentReadingOf(*captured);
  // A selection that could not be read, now or at capture, never matches; nor does an element
  // whose application has focus events not read yet: its focus may have moved.
  return reading && !reading->focusUnread && reading->selection && target.selectedRange() &&
         *reading->selection == *target.selectedRange();
}

std::optional<bool> LinuxOutputOperatingSystem::isSecure(const TextOutputTarget& target) {
  if (const auto* element = dynamic_cast<const AtspiElement*>(target.focusToken().get())) {
    if (element->focusUnread()) return std::nullopt;
    return securityEvidence(element->role());
  }
  if (target.focusToken()) return std::nullopt;  // another layer's element: nothing to read
  if (!target.applicationFallback()) return true;

  if (!target.processIdentifier()) return true;
  const auto active = x11_.activeWindow();
  if (!active || active->processIdentifier != target.processIdentifier()) return true;
  const auto focused = focusedElementOf(target.processIdentifier());
  if (!focused || focused->focusUnread) return std::nullopt;
  if (focused->element->process() != target.processIdentifier()) return true;
  return securityEvidence(focused->element->role());
}

bool LinuxOutputOperatingSystem::hasHeldModifiers() {
  return x11_.hasHeldModifiers();
}

// The text output never writes through the accessibility bus; these serve other callers.
bool LinuxOutputOperatingSystem::canSetSelectedText(const TextOutputTarget& target) {
  const auto* element = dynamic_cast<const AtspiElement*>(target.focusToken().get());
  return element && element->editableText() && element->process() != ownProcessIdentifier();
}

bool LinuxOutputOperatingSystem::setSelectedText(const std::string& text,
                                                 const TextOutputTarget& target) {
  const auto* element = dynamic_cast<const AtspiElement*>(target.focusToken().get());
  if (!element || !isCurrentTarget(target)) return false;
  return accessibility_.replaceSelection(*element, text);
}

namespace {

// Every representation of the clipboard or the primary selection; nothing when it cannot be read
// completely.
std::optional<ClipboardSnapshot> snapshotOf(QClipboard::Mode mode) {
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) return std::nullopt;
  const QMimeData* data = clipboard->mimeData(mode);
  if (!data) return ClipboardSnapshot{};
  ClipboardItem item;
  for (const QString& format : data->formats()) {
    const QByteArray name = format.toUtf8();
    if (isClipboardMetaFormat(std::string_view(name.constData(), name.size()))) continue;
    const QByteArray bytes = data->data(format);
    // An offered format that gives nothing cannot be put back as it was.
    if (bytes.isEmpty()) return std::nullopt;
    item.representations.push_back(
        {name.toStdString(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  ClipboardSnapshot snapshot;
  if (!item.representations.empty()) snapshot.items.push_back(std::move(item));
  return snapshot;
}

// The X selections hold one item; an empty snapshot leaves the selection owned by us and empty.
void writeSnapshot(QClipboard::Mode mode, const ClipboardSnapshot& snapshot) {
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) return;
  auto* data = new QMimeData;
  if (!snapshot.items.empty()) {
    for (const auto& representation : snapshot.items.front().representations) {
      data->setData(QString::fromStdString(representation.mimeType),
                    QByteArray(reinterpret_cast<const char*>(representation.bytes.data()),
                               static_cast<qsizetype>(representation.bytes.size())));
    }
  }
  clipboard->setMimeData(data, mode);
}

}  // namespace

std::optional<ClipboardSnapshot> LinuxOutputOperatingSystem::snapshotClipboard() {
  return snapshotOf(QClipboard::Clipboard);
}

std::int64_t LinuxOutputOperatingSystem::replaceClipboard(const std::string& text,
                                                          ClipboardSensitivity sensitivity) {
  countClipboardChanges();
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) {
    logger().error("the clipboard cannot be written without the application's display");
    return changeCount_;
  }
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (sensitivity == ClipboardSensitivity::secret) data->setData(kSecretHintType, "secret");
  clipboard->setMimeData(data, QClipboard::Clipboard);
  lastWrittenText_ = text;
  ++changeCount_;
  countClipboardChanges();
  return changeCount_;
}

std::int64_t LinuxOutputOperatingSystem::clipboardChangeCount() {
  countClipboardChanges();
  return changeCount_;
}

void LinuxOutputOperatingSystem::restoreClipboard(const ClipboardSnapshot& snapshot) {
  countClipboardChanges();
  if (!applicationClipboard()) return;
  writeSnapshot(QClipboard::Clipboard, snapshot);
  ++changeCount_;
  countClipboardChanges();
  restorePrimarySelection();
}

bool LinuxOutputOperatingSystem::dispatchPaste() {
  // The text output has just found the target frontmost: the active window and its focused
  // element are the target's.
  const auto active = x11_.activeWindow();
  std::optional<RoleReading> role;
  if (active) {
    if (auto focused = focusedElementOf(active->processIdentifier)) {
      role = focused->element->role();
    }
  }
  std::optional<std::string_view> windowClass;
  if (active && active->applicationClass) windowClass = *active->applicationClass;
  const PasteKeys keys = pasteKeysFor(role, windowClass);
  if (keys == PasteKeys::shiftInsert) offerPrimarySelection();
  return x11_.dispatchPaste(keys);
}

void LinuxOutputOperatingSystem::offerPrimarySelection() {
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard || !lastWrittenText_ || !clipboard->supportsSelection()) return;
  // A selection that cannot be read completely is not put back.
  // While the selection is still ours from an earlier paste, the snapshot taken then holds the
  // user's.
  if (!primarySnapshot_ || !clipboard->ownsSelection()) {
    primarySnapshot_ = snapshotOf(QClipboard::Selection);
  }
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(lastWrittenText_->data(),
                                  static_cast<qsizetype>(lastWrittenText_->size())));
  clipboard->setMimeData(data, QClipboard::Selection);
}

void LinuxOutputOperatingSystem::restorePrimarySelection() {
  auto snapshot = std::exchange(primarySnapshot_, std::nullopt);
  QClipboard* clipboard = applicationClipboard();
  // Somebody who selected text since then owns the selection now: theirs wins.
  if (!snapshot || !clipboard || !clipboard->ownsSelection()) return;
  writeSnapshot(QClipboard::Selection, *snapshot);
}

std::int32_t LinuxOutputOperatingSystem::ownProcessIdentifier() {
  return static_cast<std::int32_t>(getpid());
}

void LinuxOutputOperatingSystem::countClipboardChanges() {
  changeCount_ += x11_.takeForeignClipboardChanges(isQtWindow);
}

std::shared_ptr<TextOutput> makeLiveTextOutput(std::shared_ptr<platform::MainExecutor> main) {
  return std::make_shared<TextOutput>(std::make_shared<LinuxOutputOperatingSystem>(),
                                      std::move(main));
}

}  // namespace quorvane
