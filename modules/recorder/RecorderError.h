#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {

// What can go wrong in the recorder and its collaborators. Equality compares the case and, for
// inputDeviceUnavailable, the device UID. The optional detail (the underlying failure, for the
// log) takes no part in equality; the error carries no user-facing text.
class RecorderError : public std::exception {
 public:
  enum class Case {
    inputDeviceUnavailable,
    microphonePermissionDenied,
    alreadyRecording,
    captureBusy,
    notRecording,
    engineUnavailable,
    formatConversionFailed,
    fileWriteFailed,
  };

  static RecorderError inputDeviceUnavailable(std::string uid);
  static RecorderError microphonePermissionDenied();
  static RecorderError alreadyRecording();
  static RecorderError captureBusy();
  static RecorderError notRecording();
  static RecorderError engineUnavailable(std::string detail = {});
  static RecorderError formatConversionFailed(std::string detail = {});
  static RecorderError fileWriteFailed(std::string detail = {});

  Case kind() const { return case_; }
  // The device of inputDeviceUnavailable; empty otherwise.
  const std::string& uid() const { return uid_; }
  const std::string& detail() const { return detail_; }
  // The recording that fileWriteFailed could not write (16 kHz mono), kept so that what was said
  // can still be transcribed; null when there is none.
  const std::shared_ptr<const std::vector<float>>& unsavedSamples() const {
    return unsavedSamples_;
  }
  RecorderError withUnsavedSamples(std::shared_ptr<const std::vector<float>> samples) const {
    RecorderError copy = *this;
    copy.unsavedSamples_ = std::move(samples);
    return copy;
  }
  // A diagnostic text: the case, its device and the detail, e.g. "fileWriteFailed: disk full".
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const RecorderError& a, const RecorderError& b) {
    return a.case_ == b.case_ && a.uid_ == b.uid_;
  }

 private:
  RecorderError(Case kind, std::string uid, std::string detail);
  Case case_;
  std::string uid_;
  std::string detail_;
  std::string text_;
  std::shared_ptr<const std::vector<float>> unsavedSamples_;
};

}  // namespace quorvane
