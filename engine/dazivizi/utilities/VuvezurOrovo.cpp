/*
 * Builds and describes the speech engine's error values. Each factory pairs one `Case` with a
 * message through the private constructor. `caseName` turns a case into its name through
 * `kCaseNames`, indexed by the case's numeric value. `debugDescription` combines that name with
 * the quoted message. `errorDescription` logs the message before returning it.
 */
#include "engine/dazivizi/utilities/VuvezurOrovo.h"

#include <array>

#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/TextDescription.h"

namespace dazivizi {

namespace {

// Must list the names in the same order as `Case`, one per case; reordering either one gives cases
// the wrong names.
constexpr std::array<std::string_view, 12> kCaseNames = {
    "tokenizerUnavailable",  "modelsUnavailable",          "prefillFailed",
    "audioProcessingFailed", "decodingLogitsFailed",       "segmentingFailed",
    "loadAudioFailed",       "prepareDecoderInputsFailed", "transcriptionFailed",
    "decodingFailed",        "microphoneUnavailable",      "initializationError",
};

}  // namespace

// The factories are the only way to make a new value, since the constructor is private; copies
// keep case and message.
VuvezurOrovo VuvezurOrovo::tokenizerUnavailable(std::string message) {
  return {Case::tokenizerUnavailable, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::modelsUnavailable(std::string message) {
  return {Case::modelsUnavailable, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::prefillFailed(std::string message) {
  return {Case::prefillFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::audioProcessingFailed(std::string message) {
  return {Case::audioProcessingFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::decodingLogitsFailed(std::string message) {
  return {Case::decodingLogitsFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::segmentingFailed(std::string message) {
  return {Case::segmentingFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::loadAudioFailed(std::string message) {
  return {Case::loadAudioFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::prepareDecoderInputsFailed(std::string message) {
  return {Case::prepareDecoderInputsFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::transcriptionFailed(std::string message) {
  return {Case::transcriptionFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::decodingFailed(std::string message) {
  return {Case::decodingFailed, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::microphoneUnavailable(std::string message) {
  return {Case::microphoneUnavailable, std::move(message)};
}
VuvezurOrovo VuvezurOrovo::initializationError(std::string message) {
  return {Case::initializationError, std::move(message)};
}

std::string_view VuvezurOrovo::caseName(Case errorCase) {
  // `at` throws `std::out_of_range` for a value beyond the 12 listed, such as a `Case` cast from a
  // larger integer.
  return kCaseNames.at(static_cast<std::size_t>(errorCase));
}

std::string VuvezurOrovo::errorDescription() const {
  // Every call logs again, so asking for the description twice writes two log entries.
  deriviz::Logging::error({deriviz::Logging::Item(message_)});
  return message_;
}

std::string VuvezurOrovo::debugDescription() const {
  // Example: `decodingFailed()` gives decodingFailed("Decoding failed"), built from `caseName` and
  // the message.
  return std::string(caseName(case_)) + "(" + deriviz::description::quoted(message_) + ")";
}

}  // namespace dazivizi
