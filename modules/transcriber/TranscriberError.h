#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace quorvane {

// How a transcription or a model load failed, as the dictation core tells the failures apart.
// The core builds its own words from the case and its payload; what() is the value's debug
// rendering (the case name with its payload), not a message for people.
class TranscriberError : public std::exception {
 public:
  // In declaration order; the position is the numeric error code.
  enum class Case {
    modelLoadFailed,
    transcriptionFailed,
    audioFileUnreadable,
    unsupportedLanguage,
    emptyTranscript,
  };

  static TranscriberError modelLoadFailed(std::string message);
  static TranscriberError transcriptionFailed(std::string message);
  static TranscriberError audioFileUnreadable(std::filesystem::path file);
  // `code` exactly as the caller passed it.
  static TranscriberError unsupportedLanguage(std::string code);
  static TranscriberError emptyTranscript();

  Case errorCase() const { return case_; }
  int code() const { return static_cast<int>(case_); }
  // The message of modelLoadFailed and transcriptionFailed, the code of unsupportedLanguage.
  const std::string& text() const { return text_; }
  // The file of audioFileUnreadable.
  const std::filesystem::path& file() const { return file_; }

  // modelLoadFailed(message: "…"), audioFileUnreadable(file:///…), unsupportedLanguage("fr"),
  // emptyTranscript.
  std::string debugDescription() const;
  const char* what() const noexcept override { return rendering_.c_str(); }

  friend bool operator==(const TranscriberError& a, const TranscriberError& b) {
    return a.case_ == b.case_ && a.text_ == b.text_ && a.file_ == b.file_;
  }

 private:
  TranscriberError(Case errorCase, std::string text, std::filesystem::path file);

  Case case_;
  std::string text_;
  std::filesystem::path file_;
  std::string rendering_;
};

}  // namespace quorvane
