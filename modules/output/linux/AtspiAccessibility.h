#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "modules/output/TextOutputTarget.h"
#include "modules/output/linux/OutputSystemDecisions.h"

typedef struct _AtspiAccessible AtspiAccessible;
typedef struct DBusConnection DBusConnection;

namespace quorvane {

// A focused element as the accessibility bus names it: a reference to the owning application's
// bus name and the element's object path, which together identify it, for reading it again.
class AtspiElement final : public FocusedElement {
 public:
  // Takes over one reference to `accessible`.
  explicit AtspiElement(AtspiAccessible* accessible);
  ~AtspiElement() override;
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  AtspiAccessible* accessible() const { return accessible_; }

 private:
  AtspiAccessible* accessible_;
};

// The accessibility bus (AT-SPI 2), reached lazily on first use. Main thread only. Without a
// bus every read answers its "unknown" value; a call to an application that does not answer
// gives up after a short timeout.
class AtspiAccessibility {
 public:
  AtspiAccessibility() = default;
  ~AtspiAccessibility();
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  // The desktop has assistive technologies enabled (org.a11y.Status IsEnabled or
  // ScreenReaderEnabled) and the accessibility registry answers.
  bool isEnabled();
  // The focused element of the application with this process, or nothing when it cannot be
  // found or read.
  std::shared_ptr<const AtspiElement> focusedElement(std::int32_t processIdentifier);
  // Whether the element has the keyboard focus now. An application has one focused element, so
  // this answers whether it is the focused element, without searching for it.
  bool isFocused(const AtspiElement& element);
  std::optional<std::int32_t> processOf(const AtspiElement& element);
  // The element's first selection, or the caret as an empty selection; nothing when the element
  // has no readable text.
  std::optional<SelectedTextRange> selectedRange(const AtspiElement& element);
  RoleReading role(const AtspiElement& element);

 private:
  bool connected();
  // The application with this process on the accessibility bus, kept for the next call.
  AtspiAccessible* applicationOf(std::int32_t processIdentifier);
  void forgetApplication();
  std::shared_ptr<const AtspiElement> searchFocused(AtspiAccessible* application,
                                                    bool& searchFailed);

  enum class State { untried, connected, unavailable };
  State state_ = State::untried;
  DBusConnection* sessionBus_ = nullptr;
  AtspiAccessible* application_ = nullptr;
  std::int32_t applicationProcess_ = 0;
};

}  // namespace quorvane
