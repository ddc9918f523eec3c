#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "modules/output/linux/AtspiAccessibility.h"

namespace quorvane::atspi {

// What the accessibility thread has learned of each application on the bus, by bus name: its
// process, its focused element as last read, and whether focus events of it wait unread. The
// thread writes it; any thread reads it. Every operation takes the table's own lock.
class FocusTable {
 public:
  // The focused element of the application with this process. A process may speak on the bus
  // through more than one connection: its focused element is the one that took the focus last
  // on any of them, and its focus is unread when any of them has focus events unread.
  std::optional<FocusReading> latestFocusOf(std::int32_t process) const;
  std::optional<FocusReading> focusOf(const std::string& busName) const;
  std::optional<std::int32_t> processOf(const std::string& busName) const;
  void setProcess(const std::string& busName, std::int32_t process);

  // A focus event of the application arrived (true) or none waits any more (false).
  void setFocusUnread(const std::string& busName, bool unread);
  // `element` took the application's focus, with nothing of it unread.
  void setFocus(const std::string& busName, std::shared_ptr<const AtspiElement> element,
                std::optional<SelectedTextRange> selection);
  // The application's focused element is not known; `unread` as for setFocusUnread.
  void forgetFocus(const std::string& busName, bool unread);
  // The selection of the focused element `path`, when it still is the focused one.
  void setSelection(const std::string& busName, const std::string& path,
                    std::optional<SelectedTextRange> selection);
  void erase(const std::string& busName);
  void clear();

 private:
  struct Application {
    std::optional<std::int32_t> process;
    std::optional<FocusReading> focus;
    // When the focus was taken, in the order of all applications' focus changes.
    std::uint64_t focusOrder = 0;
    // A focus event of this application arrived and is not read yet.
    bool focusUnread = false;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Application> applications_;
  std::uint64_t focusChanges_ = 0;
};

}  // namespace quorvane::atspi
