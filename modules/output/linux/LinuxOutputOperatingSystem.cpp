#include "modules/output/linux/LinuxOutputOperatingSystem.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>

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
  // A selection that could not be read, now or at capture, never matches.
  return reading && reading->selection && target.selectedRange() &&
         *reading->selection == *target.selectedRange();
}

std::optional<bool> LinuxOutputOperatingSystem::isSecure(const TextOutputTarget& target) {
  if (const auto* element = dynamic_cast<const AtspiElement*>(target.focusToken().get())) {
    return securityEvidence(element->role());
  }
  if (target.focusToken()) return std::nullopt;  // another layer's element: nothing to read
  if (!target.applicationFallback()) return true;

  if (!target.processIdentifier()) return true;
  const auto active = x11_.activeWindow();
  if (!active || active->processIdentifier != target.processIdentifier()) return true;
  const auto focused = focusedElementOf(target.processIdentifier());
  if (!focused) return std::nullopt;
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

std::optional<ClipboardSnapshot> LinuxOutputOperatingSystem::snapshotClipboard() {
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) return std::nullopt;
  const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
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
  QClipboard* clipboard = applicationClipboard();
  if (!clipboard) return;
  // The X clipboard holds one item; an empty snapshot leaves it owned by us and empty.
  auto* data = new QMimeData;
  if (!snapshot.items.empty()) {
    for (const auto& representation : snapshot.items.front().representations) {
      data->setData(QString::fromStdString(representation.mimeType),
                    QByteArray(reinterpret_cast<const char*>(representation.bytes.data()),
                               static_cast<qsizetype>(representation.bytes.size())));
    }
  }
  clipboard->setMimeData(data, QClipboard::Clipboard);
  ++changeCount_;
  countClipboardChanges();
}

bool LinuxOutputOperatingSystem::dispatchPaste() {
  return x11_.dispatchPaste();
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
