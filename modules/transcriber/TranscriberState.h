#pragma once

#include <optional>

#include "modules/transcriber/TranscriberError.h"

namespace quorvane {

// The transcriber's state as the dictation core shows it. Equal when the cases are equal, and
// for `failed` when the errors are equal too.
class TranscriberState {
 public:
  enum class Case { failed, uninitialized, loading, ready, transcribing };

  // The last model load failed with `error` (always a modelLoadFailed).
  static TranscriberState failed(TranscriberError error) {
    return TranscriberState(Case::failed, std::move(error));
  }
  static TranscriberState uninitialized() { return TranscriberState(Case::uninitialized); }
  static TranscriberState loading() { return TranscriberState(Case::loading); }
  static TranscriberState ready() { return TranscriberState(Case::ready); }
  static TranscriberState transcribing() { return TranscriberState(Case::transcribing); }

  Case stateCase() const { return case_; }
  // The failure of a `failed` state.
  const std::optional<TranscriberError>& error() const { return error_; }

  friend bool operator==(const TranscriberState& a, const TranscriberState& b) {
    return a.case_ == b.case_ && a.error_ == b.error_;
  }

 private:
  explicit TranscriberState(Case stateCase, std::optional<TranscriberError> error = std::nullopt)
      : case_(stateCase), error_(std::move(error)) {}

  Case case_;
  std::optional<TranscriberError> error_;
};

}  // namespace quorvane
