#pragma once

#include <stdexcept>
#include <string>

namespace deriviz {

// The error of the core module's model manager.
class DerivizCoreError : public std::exception {
 public:
  enum class Case { invalidConfiguration };

  static DerivizCoreError invalidConfiguration(std::string message) {
    return DerivizCoreError(Case::invalidConfiguration, std::move(message));
  }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The message, without logging.
  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The case with its payload: invalidConfiguration("message").
  std::string debugDescription() const;

 private:
  DerivizCoreError(Case errorCase, std::string message)
      : case_(errorCase), message_(std::move(message)) {}

  Case case_;
  std::string message_;
};

}  // namespace deriviz
