/*
 * Checks repository ids, revisions and listed paths before they reach the file system or a URL,
 * matches whole paths against shell globs, and percent-encodes paths for URLs. Each check splits
 * the text at every "/" with parts and walks the pieces, and any rejected piece throws HubError of
 * kind unsafePath through refuse, whose message quotes the text with control bytes, quotes and
 * backslashes shown as \xNN.
 */
#include "platform/hub/RepoPaths.h"

#include <fnmatch.h>

#include <fmt/format.h>

#include "platform/hub/HubError.h"

namespace platform::hub {

namespace {

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and "" gives one empty piece, so leading,
// trailing or doubled slashes and empty text fail every check.
std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    result.push_back(
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start));
    if (slash == std::string_view::npos) return result;
    start = slash + 1;
  }
}

// The text may hold control characters: shown escaped, in quotes.
std::string escaped(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
      result += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
    } else {
      result += c;
    }
  }
  return result + "\"";
}

[[noreturn]] void refuse(std::string_view what, std::string_view text) {
  throw HubError(HubError::Kind::unsafePath,
                 fmt::format("Refusing unsafe {} {}", what, escaped(text)));
}

}  // namespace

bool globMatches(std::string_view pattern, std::string_view path) {
  const std::string patternText(pattern);
  const std::string pathText(path);
  // fnmatch reads C strings, so an embedded NUL would cut the text short and could let a different
  // path match; such text never matches.
  if (patternText.find('\0') != std::string::npos || pathText.find('\0') != std::string::npos) {
    return false;
  }
  // With no FNM_PATHNAME flag, "*" and "?" also match "/"; any nonzero result, error or no match,
  // answers false.
  return ::fnmatch(patternText.c_str(), pathText.c_str(), 0) == 0;
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& pattern : patterns) {
    if (globMatches(pattern, path)) return true;
  }
  return false;
}

void checkRepoId(std::string_view repoId) {
  const auto pieces = parts(repoId);
  // At most one "/". A piece may not start with ".", which also rules out "." and "..".
  if (pieces.size() > 2) refuse("repository id", repoId);
  for (const auto piece : pieces) {
    if (piece.empty() || piece.front() == '.') refuse("repository id", repoId);
    for (const char c : piece) {
      if (!isNameCharacter(c)) refuse("repository id", repoId);
    }
  }
}

void checkRevision(std::string_view revision) {
  for (const auto piece : parts(revision)) {
    // Unlike a repository id, a revision may have any number of parts, and only "." and ".." are
    // refused, so ".x" passes.
    if (piece.empty() || piece == "." || piece == "..") refuse("revision", revision);
    for (const char c : piece) {
      if (!isNameCharacter(c)) refuse("revision", revision);
    }
  }
}

void checkRepoPath(std::string_view path) {
  for (const auto piece : parts(path)) {
    if (piece.empty() || piece == "." || piece == "..") refuse("repository path", path);
    for (const char c : piece) {
      // Spaces and non-ASCII bytes pass; only backslash and control bytes are refused.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        refuse("repository path", path);
      }
    }
  }
}

std::string encodePath(std::string_view path) {
  std::string encoded;
  for (const char c : path) {
    // "/" is kept so separators survive; every other byte outside the name characters and "~"
    // becomes %XX in uppercase hex, so "a b/ü" (UTF-8) gives "a%20b/%C3%BC".
    if (isNameCharacter(c) || c == '/' || c == '~') {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
  }
  return encoded;
}

}  // namespace platform::hub
