#include "modules/transcriber/TranscriberError.h"

#include "engine/deriviz-core/TextDescription.h"

namespace quorvane {

namespace {

std::string render(TranscriberError::Case errorCase, const std::string& text,
                   const std::filesystem::path& file) {
  namespace description = deriviz::description;
  switch (errorCase) {
    case TranscriberError::Case::modelLoadFailed:
      return "modelLoadFailed(message: " + description::quoted(text) + ")";
    case TranscriberError::Case::transcriptionFailed:
      return "transcriptionFailed(message: " + description::quoted(text) + ")";
    case TranscriberError::Case::audioFileUnreadable:
      return "audioFileUnreadable(file://" + file.string() + ")";
    case TranscriberError::Case::unsupportedLanguage:
      return "unsupportedLanguage(" + description::quoted(text) + ")";
    case TranscriberError::Case::emptyTranscript:
      return "emptyTranscript";
  }
  // Reached only for a Case value outside the listed ones, which falls back to the emptyTranscript
  // rendering.
  return "emptyTranscript";
}

}  // namespace

TranscriberError::TranscriberError(Case errorCase, std::string text, std::filesystem::path file)
    : case_(errorCase),
      text_(std::move(text)),
      file_(std::move(file)),
      rendering_(render(case_, text_, file_)) {}

TranscriberError TranscriberError::modelLoadFailed(std::string message) {
  return TranscriberError(Case::modelLoadFailed, std::move(message), {});
}

TranscriberError TranscriberError::transcriptionFailed(std::string message) {
  return TranscriberError(Case::transcriptionFailed, std::move(message), {});
}

TranscriberError TranscriberError::audioFileUnreadable(std::filesystem::path file) {
  // This case keeps only the path and has no message.
  return TranscriberError(Case::audioFileUnreadable, {}, std::move(file));
}

TranscriberError TranscriberError::unsupportedLanguage(std::string code) {
  return TranscriberError(Case::unsupportedLanguage, std::move(code), {});
}

TranscriberError TranscriberError::emptyTranscript() {
  return TranscriberError(Case::emptyTranscript, {}, {});
}

std::string TranscriberError::debugDescription() const {
  return rendering_;
}

}  // namespace quorvane
