#include "engine/dazivizi/utilities/ResultWriting.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "engine/deriviz-core/FoundationExtensions.h"
#include "platform/foundation/AtomicFile.h"

namespace dazivizi {

namespace {

// Subtitle and JSON files are documents for the user, readable like any other file.
constexpr mode_t kResultFileMode = 0644;

// Bytes kept as they are in a file URL: ASCII letters, digits and the punctuation listed below,
// with '/' among them so path separators stay readable; any other byte, such as a space or each
// byte of a non-ASCII UTF-8 character, is percent-encoded by `fileURLString`.
bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Truncation toward zero of a single-precision value; values beyond the integer range give 0
// rather than undefined behaviour (times are always small).
std::int64_t truncated(float value) {
  // NaN and infinities also answer 0; the bound sits just below 2^63, so the cast below stays
  // within the range of `std::int64_t`.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return 0;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string fileURLString(const std::filesystem::path& absolutePath) {
  std::string url = "file://";
  for (const unsigned char c : absolutePath.string()) {
    if (isPathCharacter(c)) {
      url += static_cast<char>(c);
    } else {
      // Two uppercase hex digits, zero-padded, so byte 0x0A becomes "%0A".
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) const {
  // Worked example for 3725.5 s: hours 3725.5/3600 → 1; minutes fmod(3725.5, 3600) = 125.5, /60 →
  // 2; seconds fmod(3725.5, 60) = 5.5 → 5; milliseconds 0.5 × 1000 → 500; the result is
  // "01:02:05,500" with the "," marker.
  const std::int64_t hours = truncated(seconds / 3600.0f);
  const std::int64_t minutes = truncated(std::fmod(seconds, 3600.0f) / 60.0f);
  const std::int64_t wholeSeconds = truncated(std::fmod(seconds, 60.0f));
  const std::int64_t milliseconds = truncated((seconds - std::floor(seconds)) * 1000.0f);
  // Hours are not wrapped, so they can grow past two digits; without hours, 65.25 s with "." gives
  // "01:05.250".
  if (alwaysIncludeHours || hours > 0) {
    return fmt::format("{:02}:{:02}:{:02}{}{:03}", hours, minutes, wholeSeconds, decimalMarker,
                       milliseconds);
  }
  return fmt::format("{:02}:{:02}{}{:03}", minutes, wholeSeconds, decimalMarker, milliseconds);
}

std::string ResultWriting::formatSegment(std::int64_t index, float start, float end,
                                         std::string_view text) const {
  // Example: index 3, 1.5 to 2.0 s, text "hi" gives "3\n00:00:01,500 --> 00:00:02,000\nhi\n\n".
  return fmt::format("{}\n{} --> {}\n{}\n\n", index, formatTime(start, true, ","),
                     formatTime(end, true, ","), text);
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) const {
  // Example: 1.5 to 2.0 s, text "hi" gives "00:01.500 --> 00:02.000\nhi\n\n"; hours appear only
  // for a time of an hour or more.
  return fmt::format("{} --> {}\n{}\n\n", formatTime(start, false, "."),
                     formatTime(end, false, "."), text);
}

std::expected<std::filesystem::path, ResultWriteError> ResultWriting::outputLocation(
    const std::string& baseName, std::string_view extension) const {
  // The check runs before the folder is resolved. Any "..", even inside a name such as "v1..2", is
  // refused, and so is an embedded NUL.
  if (baseName.find('/') != std::string::npos || baseName.find('\0') != std::string::npos ||
      baseName.find("..") != std::string::npos) {
    return std::unexpected(ResultWriteError{fmt::format(
        "The file name \"{}\" must not contain a path separator or \"..\".", baseName)});
  }
  const std::filesystem::path folder(deriviz::FileManager::resolveAbsolutePath(outputDir()));
  // The extension carries its own dot (".json"), so "talk" with ".srt" becomes
  // "<folder>/talk.srt".
  return folder / (baseName + std::string(extension));
}

ResultWriting::Outcome ResultWriting::writeContent(const std::filesystem::path& location,
                                                   std::string_view content) {
  try {
    // Only exceptions derived from `std::exception` are turned into a `ResultWriteError`; the
    // message text is kept as the description.
    platform::writeFileAtomically(location, content, kResultFileMode);
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError{error.what()});
  }
  // The URL is built from the location `outputLocation` produced, so it starts from the resolved
  // folder.
  return fileURLString(location);
}

std::string ResultWriting::cues(const TranscriptionResult& result, bool subRip) const {
  // A WebVTT body starts with its "WEBVTT" line and a blank line; a SubRip body has no header.
  std::string content = subRip ? "" : "WEBVTT\n\n";
  std::int64_t index = 1;
  // `index` counts every cue in order across all segments, starting at 1; only SubRip cues print
  // it.
  const auto cue = [&](float start, float end, const std::string& text) {
    content += subRip ? formatSegment(index, start, end, text) : formatTiming(start, end, text);
    ++index;
  };
  for (const auto& segment : result.segments()) {
    // A segment with a non-empty word list gives one cue per word; a segment with no list, or an
    // empty one, gives one cue with its own times and text.
    if (segment.words && !segment.words->empty()) {
      for (const auto& word : *segment.words) cue(word.start, word.end, word.word);
    } else {
      cue(segment.start, segment.end, segment.text);
    }
  }
  return content;
}

ResultWriting::Outcome WriteJSON::write(const TranscriptionResult& result,
                                        const std::string& baseName,
                                        const std::optional<Options>&) {
  // The name is checked before anything is encoded, so a refused name never costs an encoding.
  const auto location = outputLocation(baseName, ".json");
  if (!location) return std::unexpected(location.error());
  std::string content;
  try {
    // Indented by two spaces; an exception thrown while encoding or dumping is returned, and no
    // file is touched.
    content = result.encode().dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(ResultWriteError{error.what()});
  }
  return writeContent(*location, content);
}

ResultWriting::Outcome WriteSRT::write(const TranscriptionResult& result,
                                       const std::string& baseName, const std::optional<Options>&) {
  const auto location = outputLocation(baseName, ".srt");
  if (!location) return std::unexpected(location.error());
  // SubRip: numbered cues with hours and ",".
  return writeContent(*location, cues(result, true));
}

ResultWriting::Outcome WriteVTT::write(const TranscriptionResult& result,
                                       const std::string& baseName, const std::optional<Options>&) {
  const auto location = outputLocation(baseName, ".vtt");
  if (!location) return std::unexpected(location.error());
  // WebVTT: header, then unnumbered cues with ".".
  return writeContent(*location, cues(result, false));
}

}  // namespace dazivizi
