/*
 * Builds each RecorderError through named factories that fill only the fields their case uses:
 * only inputDeviceUnavailable sets a UID, and only the three failure cases with a cause take a
 * detail. The constructor renders the diagnostic text once, so what() hands out a pointer that
 * stays valid for the life of the error.
 */
#include "modules/recorder/RecorderError.h"

#include <string_view>
#include <utility>

namespace quorvane {

namespace {

std::string_view caseName(RecorderError::Case kind) {
  switch (kind) {
    case RecorderError::Case::inputDeviceUnavailable:
      return "inputDeviceUnavailable";
    case RecorderError::Case::microphonePermissionDenied:
      return "microphonePermissionDenied";
    case RecorderError::Case::alreadyRecording:
      return "alreadyRecording";
    case RecorderError::Case::captureBusy:
      return "captureBusy";
    case RecorderError::Case::notRecording:
      return "notRecording";
    case RecorderError::Case::engineUnavailable:
      return "engineUnavailable";
    case RecorderError::Case::formatConversionFailed:
      return "formatConversionFailed";
    case RecorderError::Case::fileWriteFailed:
      return "fileWriteFailed";
  }
  // Reached only for a value outside the enumerators, which the switch does not list.
  return "unknown";
}

}  // namespace

RecorderError::RecorderError(Case kind, std::string uid, std::string detail)
    : case_(kind), uid_(std::move(uid)), detail_(std::move(detail)) {
  // The text is built here rather than in what(), because what() is noexcept and returns a pointer
  // into text_.
  text_ = caseName(kind);
  // For example, inputDeviceUnavailable("usb-1") reads "inputDeviceUnavailable(uid: usb-1)"; that
  // factory passes no detail.
  if (kind == Case::inputDeviceUnavailable) text_ += "(uid: " + uid_ + ")";
  // An empty detail adds nothing, so engineUnavailable() reads just "engineUnavailable" and
  // engineUnavailable("no default input") reads "engineUnavailable: no default input".
  if (!detail_.empty()) text_ += ": " + detail_;
}

RecorderError RecorderError::inputDeviceUnavailable(std::string uid) {
  return {Case::inputDeviceUnavailable, std::move(uid), {}};
}
RecorderError RecorderError::microphonePermissionDenied() {
  return {Case::microphonePermissionDenied, {}, {}};
}
RecorderError RecorderError::alreadyRecording() {
  return {Case::alreadyRecording, {}, {}};
}
RecorderError RecorderError::captureBusy() {
  return {Case::captureBusy, {}, {}};
}
RecorderError RecorderError::notRecording() {
  return {Case::notRecording, {}, {}};
}
RecorderError RecorderError::engineUnavailable(std::string detail) {
  return {Case::engineUnavailable, {}, std::move(detail)};
}
RecorderError RecorderError::formatConversionFailed(std::string detail) {
  return {Case::formatConversionFailed, {}, std::move(detail)};
}
RecorderError RecorderError::fileWriteFailed(std::string detail) {
  return {Case::fileWriteFailed, {}, std::move(detail)};
}

}  // namespace quorvane
