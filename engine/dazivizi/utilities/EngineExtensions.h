#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// The engine's own small helpers on texts and lists.
namespace dazivizi {

// The text as words are compared: lower-cased, "-" turned into a space, every Unicode
// punctuation character removed, runs of spaces made one, trimmed.
std::string normalized(std::string_view text);

// `text` without the special-token characters "<", "|" and ">" at either end; those inside stay.
std::string trimmingSpecialTokenCharacters(std::string_view text);

// Whether the engine runs in a device simulator; never, in this desktop build.
constexpr bool isRunningOnSimulator() {
  return false;
}

// Whether any segment starts where `segment` does; nothing else is compared.
template <class Segment>
requires requires(const Segment& s) {
  s.start;
}
bool contains(const std::vector<Segment>& segments, const Segment& segment) {
  return std::any_of(segments.begin(), segments.end(),
                     [&](const Segment& element) { return element.start == segment.start; });
}

// An absolute form of `path` (see deriviz::FileManager::resolveAbsolutePath).
std::string resolveAbsolutePath(std::string_view path);

}  // namespace dazivizi
