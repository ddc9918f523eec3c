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

// A focused element as the accessibility bus names it: the owning application's bus name and the
// object path, which together identify it, and a reference for reading it again.
class AtspiElement final : public FocusedElement {
 public:
  // Takes over one reference to `accessible`.
  explicit AtspiElement(AtspiAccessible* accessible);
  ~AtspiElement() override;
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  AtspiAccessible* accessible() const { return accessible_; }
  bool isSameElement(const AtspiElement& other) const {
    return busName_ == other.busName_ && path_ == other.path_;
  }

 private:
  AtspiAccessible* accessible_;
  std::string busName_;
  std::string path_;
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

  // The desktop has assistive technologies enabled (org.a11y.Status IsEnabled) and the
  // accessibility registry answers.
  bool isEnabled();
  // The focused element of the application with this process, or nothing when it cannot be
  // found or read.
  std::shared_ptr<const AtspiElement> focusedElement(std::int32_t processIdentifier);
  std::optional<std::int32_t> processOf(const AtspiElement& element);
  // The element's first selection, or the caret as an empty selection; nothing when the element
  // has no readable text.
  std::optional<SelectedTextRange> selectedRange(const AtspiElement& element);
  RoleReading role(const AtspiElement& element);

 private:
  bool connected();

  enum class State { untried, connected, unavailable };
  State state_ = State::untried;
  DBusConnection* sessionBus_ = nullptr;
};

}  // namespace quorvane
