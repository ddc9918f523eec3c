/*
 * Implements the shared helpers and, on Linux, answers machine questions from /proc, /sys, the
 * password database and uname. The text helpers work on views of their input. lastNaturalBoundary
 * tries sentence marks, then clause marks, then the last space, asking the encoder each time
 * whether the cut is long enough. The ProcessInfo accessors and machineFacts() cache their first
 * answer in function-local statics. stringFromSysctl and readMachineFacts work afresh on every
 * call, and the latter reads only the texts it is handed, so it can be fed any /proc contents.
 */
#include "engine/deriviz-core/FoundationExtensions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fnmatch.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/foundation/UnicodeText.h"

namespace deriviz {

float rounded(float value, int places) {
  const float scale = std::pow(10.0f, static_cast<float>(places));
  const float product = value * scale;
  return std::round(product) / scale;
}

std::vector<std::string> matching(const std::vector<std::string>& list, const std::string& glob) {
  std::vector<std::string> result;
  for (const auto& element : list) {
    // Matches keep the list's order and its duplicates; fnmatch answers 0 only for a match, so any
    // other result, an error included, drops the element.
    if (::fnmatch(glob.c_str(), element.c_str(), 0) == 0) result.push_back(element);
  }
  return result;
}

std::string trimmingFromEnd(std::string_view text, std::string_view character, int upto) {
  // An empty mark would match as a suffix every time while removing nothing, so the text is
  // returned unchanged.
  if (character.empty()) return std::string(text);
  // Only whole copies are removed: trimmingFromEnd("a...", ".", 2) gives "a.", and an upto of 0 or
  // less removes none.
  for (int removed = 0; removed < upto && text.ends_with(character); ++removed) {
    text.remove_suffix(character.size());
  }
  return std::string(text);
}

std::optional<std::string> lastNaturalBoundary(
    std::string_view text, int minTokenCount,
    const std::function<std::vector<int>(const std::string&)>& encode) {
  // Each candidate is encoded afresh, so encode may run up to three times in one call.
  const auto enough = [&](const std::string& piece) {
    return static_cast<std::int64_t>(encode(piece).size()) >= minTokenCount;
  };
  // The end (one past the mark) of the last mark of a group, if any.
  const auto lastMarkEnd =
      [&](std::initializer_list<std::string_view> marks) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (const auto mark : marks) {
      const auto position = text.rfind(mark);
      // Picks the mark that ends furthest right; the en dash is three bytes in UTF-8, so its end
      // is its position plus three.
      if (position != std::string_view::npos && (!best || position + mark.size() > *best)) {
        best = position + mark.size();
      }
    }
    return best;
  };
  const std::initializer_list<std::string_view> sentence = {".", "!", "?", "\n"};
  const std::initializer_list<std::string_view> clause = {",", ";", ":", "-", "\u2013"};
  for (const auto& group : {sentence, clause}) {
    if (const auto end = lastMarkEnd(group)) {
      // For "Hi. Yes, ok" the sentence cut is "Hi."; if that is too short, the clause cut "Hi.
      // Yes," is tried, and then the space cut, which here is the same text.
      const auto piece = platform::unicode::trimmingWhitespaceAndNewlines(text.substr(0, *end));
      if (enough(piece)) return piece;
    }
  }
  const auto space = text.rfind(' ');
  if (space != std::string_view::npos) {
    const auto piece = platform::unicode::trimmingWhitespaceAndNewlines(text.substr(0, space));
    if (enough(piece)) return piece;
  }
  // A text with no mark and no space, or one whose every cut is too short, gives none.
  return std::nullopt;
}

namespace {

std::string homeFolder(std::string_view user) {
  // With no user named, HOME wins when it is set and non-empty, then the password entry of the
  // real user id; an empty answer means no home was found.
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) return entry->pw_dir;
    return {};
  }
  if (const passwd* entry = ::getpwnam(std::string(user).c_str()); entry != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

std::string FileManager::resolveAbsolutePath(std::string_view path) {
  std::string expanded(path);
  if (path.starts_with('~')) {
    const auto slash = path.find('/');
    // "~/docs" yields an empty user and "~bob/x" yields "bob"; a lone "~" takes everything after
    // the tilde, which is empty.
    const auto user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::string home = homeFolder(user);
    // An unknown user leaves the path as written, as the platform's expansion does.
    if (!home.empty()) {
      expanded = home + std::string(slash == std::string_view::npos ? "" : path.substr(slash));
    }
  }
  if (expanded.starts_with('/')) return expanded;
  std::error_code error;
  // If the working folder cannot be read, workingFolder is empty and the relative path comes back
  // as written.
  const auto workingFolder = std::filesystem::current_path(error);
  return (workingFolder / expanded).string();
}

namespace {

std::string readTrimmed(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::stringstream contents;
  contents << stream.rdbuf();
  // Trailing newlines and NUL bytes are dropped below; a file that cannot be opened reads as an
  // empty text.
  std::string text = contents.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The value of the first "key : value" line of /proc/cpuinfo.
std::string cpuInfoField(std::string_view key) {
  std::ifstream stream("/proc/cpuinfo");
  std::string line;
  while (std::getline(stream, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are padded with spaces or tabs before the colon, as in "model name\t: ...", so the
    // padding is trimmed before comparing.
    auto name = std::string_view(line).substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != key) continue;
    auto value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Only the first match counts, which on a machine with many processors is the first
    // processor's line.
    return std::string(value);
  }
  return {};
}

std::string coreCount() {
  // Distinct (physical id, core id) pairs; a machine without them reports its processors.
  std::ifstream stream("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical;
  while (std::getline(stream, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the one space after the colon, so "core id\t\t: 3" gives "3".
    const auto value = line.substr(colon + 1 + (colon + 1 < line.size() ? 1 : 0));
    if (line.starts_with("physical id")) physical = value;
    // Each core id pairs with the physical id read last, the one in the same processor block: two
    // sockets of four cores with two threads each give 16 blocks but 8 pairs.
    if (line.starts_with("core id")) cores.emplace(physical, value);
  }
  if (cores.empty()) return std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return std::to_string(cores.size());
}

}  // namespace

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
  if (name == "hw.model") return readTrimmed("/sys/devices/virtual/dmi/id/product_name");
  if (name == "machdep.cpu.brand_string") return cpuInfoField("model name");
  if (name == "machdep.cpu.vendor") return cpuInfoField("vendor_id");
  if (name == "machdep.cpu.family") return cpuInfoField("cpu family");
  if (name == "machdep.cpu.core_count") return coreCount();
  if (name == "machdep.cpu.thread_count") {
    return std::to_string(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  }
  // Any other name is a /proc/sys entry ("kernel.ostype"); names that would climb out of it (a
  // leading dot would make the path absolute) answer nothing.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return {};
  }
  std::string relative(name);
  for (char& character : relative) {
    // "kernel.ostype" becomes "kernel/ostype" and is read from /proc/sys/kernel/ostype; an unknown
    // name reads as empty.
    if (character == '.') character = '/';
  }
  return readTrimmed(std::filesystem::path("/proc/sys") / relative);
}

const std::string& ProcessInfo::processor() {
  // A function-local static is built once, even when first calls race, and every later call
  // returns the same text.
  static const std::string value = stringFromSysctl("machdep.cpu.brand_string");
  return value;
}
const std::string& ProcessInfo::cores() {
  static const std::string value = stringFromSysctl("machdep.cpu.core_count");
  return value;
}
const std::string& ProcessInfo::threads() {
  static const std::string value = stringFromSysctl("machdep.cpu.thread_count");
  return value;
}
const std::string& ProcessInfo::vendor() {
  static const std::string value = stringFromSysctl("machdep.cpu.vendor");
  return value;
}
const std::string& ProcessInfo::family() {
  static const std::string value = stringFromSysctl("machdep.cpu.family");
  return value;
}
const std::string& ProcessInfo::hwModel() {
  static const std::string value = stringFromSysctl("hw.model");
  return value;
}

namespace {

std::string_view trimmedSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing carriage returns are trimmed too, for texts with CRLF line ends.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Each "key : value" line of a /proc text, in order.
template <class Visit>
void forEachField(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line with no newline is still visited; lines without a colon are skipped.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    visit(trimmedSpaces(line.substr(0, colon)), trimmedSpaces(line.substr(colon + 1)));
  }
}

std::string readWhole(const char* path) {
  std::ifstream stream(path);
  std::stringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

}  // namespace

MachineFacts ProcessInfo::readMachineFacts(std::string_view cpuInfo, std::string_view memInfo,
                                           std::string architecture) {
  MachineFacts facts;
  facts.architecture = std::move(architecture);
  bool haveFeatures = false;
  forEachField(cpuInfo, [&](std::string_view key, std::string_view value) {
    // The first line under any of the three model keys wins, and later ones are ignored.
    if (facts.cpuModel.empty() && (key == "model name" || key == "Model" || key == "cpu model")) {
      facts.cpuModel = std::string(value);
    }
    // Only the first flags or Features line is split on whitespace into the set.
    if (!haveFeatures && (key == "flags" || key == "Features")) {
      haveFeatures = true;
      std::istringstream words{std::string(value)};
      for (std::string feature; words >> feature;) facts.cpuFeatures.insert(feature);
    }
  });
  forEachField(memInfo, [&](std::string_view key, std::string_view value) {
    if (key != "MemTotal" || facts.memoryBytes != 0) return;
    std::uint64_t kibibytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kibibytes);
    // The kernel gives kibibytes: "MemTotal: 16384 kB" parses 16384, stops at the space, and gives
    // 16777216 bytes; a value too large to shift leaves the fact at 0.
    if (error == std::errc() && kibibytes < (UINT64_MAX >> 10)) facts.memoryBytes = kibibytes << 10;
    (void)end;
  });
  return facts;
}

const MachineFacts& ProcessInfo::machineFacts() {
  static const MachineFacts facts = [] {
    struct utsname name {};
    // A failed uname leaves the architecture empty.
    std::string architecture = ::uname(&name) == 0 ? name.machine : "";
    return readMachineFacts(readWhole("/proc/cpuinfo"), readWhole("/proc/meminfo"),
                            std::move(architecture));
  }();
  return facts;
}

}  // namespace deriviz
