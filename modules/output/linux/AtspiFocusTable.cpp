/*
 * Keeps one Application record per bus name in a map guarded by `mutex_`, which every method
 * locks. The setters that use `operator[]` create a record on first use, while forgetFocus only
 * touches existing ones. The focus order comes from the table-wide counter `focusChanges_`, which
 * lets latestFocusOf compare connections of one process.
 */
#include "modules/output/linux/AtspiFocusTable.h"

#include <utility>

namespace quorvane::atspi {

std::optional<FocusReading> FocusTable::latestFocusOf(std::int32_t process) const {
  const std::lock_guard lock(mutex_);
  const Application* latest = nullptr;
  bool unread = false;
  // Every connection of the process adds to `unread`, even one without a focus. With ":1.5" at
  // focusOrder 3 and ":1.9" at 7, the reading is from ":1.9", and it is unread if either
  // connection is.
  for (const auto& [name, application] : applications_) {
    if (application.process != process) continue;
    unread = unread || application.focusUnread;
    if (!application.focus) continue;
    if (!latest || application.focusOrder > latest->focusOrder) latest = &application;
  }
  // Unread events alone give nothing when no connection of the process has a focus.
  if (!latest) return std::nullopt;
  auto reading = *latest->focus;
  reading.focusUnread = unread;
  return reading;
}

std::optional<FocusReading> FocusTable::focusOf(const std::string& busName) const {
  const std::lock_guard lock(mutex_);
  const auto found = applications_.find(busName);
  return found == applications_.end() ? std::nullopt : found->second.focus;
}

std::optional<std::int32_t> FocusTable::processOf(const std::string& busName) const {
  const std::lock_guard lock(mutex_);
  const auto found = applications_.find(busName);
  return found == applications_.end() ? std::nullopt : found->second.process;
}

void FocusTable::setProcess(const std::string& busName, std::int32_t process) {
  const std::lock_guard lock(mutex_);
  // This creates the record when the bus name is new.
  applications_[busName].process = process;
}

void FocusTable::setFocusUnread(const std::string& busName, bool unread) {
  const std::lock_guard lock(mutex_);
  applications_[busName].focusUnread = unread;
}

void FocusTable::setFocus(const std::string& busName, std::shared_ptr<const AtspiElement> element,
                          std::optional<SelectedTextRange> selection) {
  const std::lock_guard lock(mutex_);
  auto& application = applications_[busName];
  // The process is taken from the element itself, overwriting any set before.
  application.process = element->process();
  application.focus = FocusReading{std::move(element), selection};
  // Pre-increment makes every set focus's order at least 1, above the default 0 of a record never
  // focused.
  application.focusOrder = ++focusChanges_;
  application.focusUnread = false;
}

void FocusTable::forgetFocus(const std::string& busName, bool unread) {
  const std::lock_guard lock(mutex_);
  const auto found = applications_.find(busName);
  // An unknown bus name is ignored, so its `unread` flag is not kept.
  if (found == applications_.end()) return;
  found->second.focus.reset();
  found->second.focusUnread = unread;
}

void FocusTable::setSelection(const std::string& busName, const std::string& path,
                              std::optional<SelectedTextRange> selection) {
  const std::lock_guard lock(mutex_);
  // A record may be created here, but the selection is stored only when `path` is still the
  // focused element's.
  auto& application = applications_[busName];
  if (application.focus && application.focus->element->path() == path) {
    application.focus->selection = selection;
  }
}

void FocusTable::erase(const std::string& busName) {
  const std::lock_guard lock(mutex_);
  applications_.erase(busName);
}

void FocusTable::clear() {
  const std::lock_guard lock(mutex_);
  applications_.clear();
}

}  // namespace quorvane::atspi
