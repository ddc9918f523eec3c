#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Uuid.h"

namespace quorvane {

// The focused element as the operating-system layer knows it. Each layer subclasses it with its
// own handle so that it can compare the element with the one focused later; the text output
// only tests whether a token is present.
class FocusedElement {
 public:
  virtual ~FocusedElement() = default;
};

using FocusToken = std::shared_ptr<const FocusedElement>;

// A selection in a text element: location and length.
struct SelectedTextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  friend bool operator==(const SelectedTextRange&, const SelectedTextRange&) = default;
};

// What the transcript history may keep of a delivery target.
struct TextOutputTargetMetadata {
  std::optional<std::string> applicationName;
  std::optional<std::string> bundleIdentifier;
  bool isHistoryEligible = false;
  friend bool operator==(const TextOutputTargetMetadata&,
                         const TextOutputTargetMetadata&) = default;
};

// The delivery target captured when a dictation is prepared: the frontmost application, its
// focused element and the selection in it, the delivery session it belongs to and what history
// may keep of it. Callers outside the text output and its operating-system layers read only the
// process and the two names, and the history metadata through TextOutput::metadata(for:).
// Targets have no equality: two captures are never the same delivery.
class TextOutputTarget {
 public:
  TextOutputTarget(std::optional<std::int32_t> processIdentifier,
                   std::optional<std::string> bundleIdentifier,
                   std::optional<std::string> applicationName, FocusToken focusToken,
                   std::optional<SelectedTextRange> selectedRange,
                   std::optional<std::int32_t> focusedProcessIdentifier,
                   bool applicationFallback = false,
                   platform::Uuid sessionIdentifier = platform::Uuid::random(),
                   TextOutputTargetMetadata historyMetadata = {})
      : processIdentifier_(processIdentifier),
        bundleIdentifier_(std::move(bundleIdentifier)),
        applicationName_(std::move(applicationName)),
        focusToken_(std::move(focusToken)),
        selectedRange_(selectedRange),
        focusedProcessIdentifier_(focusedProcessIdentifier),
        applicationFallback_(applicationFallback),
        sessionIdentifier_(sessionIdentifier),
        historyMetadata_(std::move(historyMetadata)) {}

  // The frontmost application's process at capture.
  std::optional<std::int32_t> processIdentifier() const { return processIdentifier_; }
  // That application's identifier (its desktop-entry or class name), sanitised by the capture.
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  // That application's display name, sanitised by the capture.
  const std::optional<std::string>& applicationName() const { return applicationName_; }

  // For the text output and the operating-system layers.

  // The focused element; absent for an application fallback or when nothing was focused.
  const FocusToken& focusToken() const { return focusToken_; }
  // The element's selection at capture; absent when it could not be read.
  const std::optional<SelectedTextRange>& selectedRange() const { return selectedRange_; }
  // The process owning the focused element; for an application fallback, the application's.
  std::optional<std::int32_t> focusedProcessIdentifier() const { return focusedProcessIdentifier_; }
  // No focused element could be read at capture, so only the application was captured.
  bool applicationFallback() const { return applicationFallback_; }
  const platform::Uuid& sessionIdentifier() const { return sessionIdentifier_; }
  const TextOutputTargetMetadata& historyMetadata() const { return historyMetadata_; }

 private:
  std::optional<std::int32_t> processIdentifier_;
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::string> applicationName_;
  FocusToken focusToken_;
  std::optional<SelectedTextRange> selectedRange_;
  std::optional<std::int32_t> focusedProcessIdentifier_;
  bool applicationFallback_;
  platform::Uuid sessionIdentifier_;
  TextOutputTargetMetadata historyMetadata_;
};

}  // namespace quorvane
