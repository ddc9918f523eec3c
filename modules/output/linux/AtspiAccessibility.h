#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "modules/output/TextOutputTarget.h"
#include "modules/output/linux/OutputSystemDecisions.h"

namespace quorvane {

// A focused element as the accessibility bus names it: the owning application's bus name and
// the element's object path, which together identify it, with what was read of it when it took
// the focus (its process, role and whether its text can be edited).
class AtspiElement final : public FocusedElement {
 public:
  AtspiElement(std::string busName, std::string path, std::optional<std::int32_t> process,
               RoleReading role, bool editableText)
      : busName_(std::move(busName)),
        path_(std::move(path)),
        process_(process),
        role_(role),
        editableText_(editableText) {}

  const std::string& busName() const { return busName_; }
  const std::string& path() const { return path_; }
  std::optional<std::int32_t> process() const { return process_; }
  RoleReading role() const { return role_; }
  // The element offers the accessibility bus's EditableText interface and is editable.
  bool editableText() const { return editableText_; }
  bool isSameElement(const AtspiElement& other) const {
    return busName_ == other.busName_ && path_ == other.path_;
  }
  // Taken while focus events of its application were still unread: whether it still had the
  // focus, or a password field had it, is not known.
  bool focusUnread() const { return focusUnread_; }
  std::shared_ptr<const AtspiElement> withFocusUnread() const {
    auto copy = std::make_shared<AtspiElement>(*this);
    copy->focusUnread_ = true;
    return copy;
  }

 private:
  std::string busName_;
  std::string path_;
  std::optional<std::int32_t> process_;
  RoleReading role_;
  bool editableText_;
  bool focusUnread_ = false;
};

// The focused element of one application as the accessibility thread last saw it.
struct FocusReading {
  std::shared_ptr<const AtspiElement> element;
  // The element's first selection, or the caret as an empty selection; nothing when its text
  // cannot be read.
  std::optional<SelectedTextRange> selection;
  // Focus events of the element's application came after this reading and are not read yet:
  // the application's focus may have moved to another element, a password field for all we know.
  bool focusUnread = false;
};

// The accessibility bus (AT-SPI 2), kept on a thread of its own with its own connection: that
// thread registers for the focus events with the registry, follows them (and the window
// manager's active window) into a table of each application's focused element, and is the only
// one that ever waits for an application. Every call it makes to the bus gives up after 250 ms
// (2 s for the session bus's accessibility launcher, a bus's greeting, the registrations and the
// edits of a replacement), a search for a focused element after 1 s in all, and every call at
// once when its owner is destroyed, which waits for the thread at most 1 s. The other
// operations read that table or queue work, so none of them waits on the bus; any thread may
// call them.
class AtspiAccessibility {
 public:
  // How long one call may wait for an application or the registry.
  static constexpr std::chrono::milliseconds callTimeout{250};

  // Starts the thread; it connects by itself and again after the bus went away.
  AtspiAccessibility();
  ~AtspiAccessibility();
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  // The desktop has assistive technologies enabled (org.a11y.Status IsEnabled or
  // ScreenReaderEnabled) and the registry took our event registrations, as last seen.
  bool isEnabled();
  // Waits until the thread has tried the bus once (connected and registered, or failed), at
  // most `limit`. For tests and tools that need a settled answer at once; the application never
  // waits.
  bool waitUntilSettled(std::chrono::milliseconds limit);
  // The focused element of the application with this process, as the table holds it; nothing
  // when it is not known (yet). An application not in the table is looked up in the background.
  std::optional<FocusReading> focusedElement(std::int32_t processIdentifier);
  // Whether `element` is its application's focused element now, with its selection.
  std::optional<FocusReading> currentReadingOf(const AtspiElement& element);
  // How long replaceSelection() waits for the accessibility thread to get to it.
  static constexpr std::chrono::milliseconds replaceTimeout{1000};
  // Deletes the element's selected text and inserts `text` in its place, through the
  // EditableText interface, counting as the element's toolkit counts. False when anything failed
  // or the thread had not begun editing within `limit`: such a replacement never happens later.
  // One that had begun is waited for, each of its edits bounded by 2 s, and a refused insertion
  // puts the deleted text back, so that false leaves the text as it was (short of a field that
  // stops answering in the middle, which is logged).
  bool replaceSelection(const AtspiElement& element, const std::string& text,
                        std::chrono::milliseconds limit = replaceTimeout);

 private:
  class Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace quorvane
