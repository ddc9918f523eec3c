/*
 * Manages a single freedesktop autostart entry file. status, registerItem and unregisterItem each
 * first classify the existing file through inspect. inspect parses the file with desktopEntryKeys
 * and sorts it into none, ours, ours switched off, or foreign, using the marker key and the
 * desktop's switch-off keys. A write or removal goes ahead only for our own entry or none. The
 * program to start comes from the LocateProgram callback on each call, and entryText puts its path
 * in the Exec line with execArgument's quoting.
 */
#include "app/dictation/XdgAutostartLoginItem.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/foundation/AtomicFile.h"

namespace quorvane {

namespace {

// entryText writes this key with the value "true", and inspect treats any file without exactly
// that value as foreign.
constexpr std::string_view kMarkerKey = "X-Quorvane-LoginItem";

// The keys of the [Desktop Entry] group; absent when the text is no desktop entry.
std::optional<std::map<std::string, std::string>> desktopEntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  bool inGroup = false;
  bool sawGroup = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Blank and comment lines are skipped everywhere. A header turns key collection on only for
    // [Desktop Entry]. Keys of repeated [Desktop Entry] groups are merged, and a later duplicate
    // key overwrites an earlier one.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto equals = line.find('=');
    // A line inside the group without '=' makes the whole text count as no desktop entry.
    if (equals == std::string::npos) return std::nullopt;
    // Only spaces are trimmed around the key and the value.
    auto trim = [](std::string_view part) {
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      return std::string(part);
    };
    keys[trim(std::string_view(line).substr(0, equals))] =
        trim(std::string_view(line).substr(equals + 1));
  }
  if (!sawGroup) return std::nullopt;
  return keys;
}

enum class Entry { none, ours, oursSwitchedOff, foreign };

Entry inspect(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link of our name counts as foreign instead
  // of being read. not_found is checked before `error` because a missing file also sets the error
  // code.
  const auto kind = std::filesystem::symlink_status(path, error).type();
  if (kind == std::filesystem::file_type::not_found) return Entry::none;
  if (error || kind != std::filesystem::file_type::regular) return Entry::foreign;
  std::optional<std::string> text;
  try {
    text = platform::readFileIfExists(path);
  } catch (const std::exception&) {
    return Entry::foreign;
  }
  // A read that yields no text counts as no entry.
  if (!text) return Entry::none;
  const auto keys = desktopEntryKeys(*text);
  if (!keys) return Entry::foreign;
  const auto marker = keys->find(std::string(kMarkerKey));
  if (marker == keys->end() || marker->second != "true") return Entry::foreign;
  const auto hidden = keys->find("Hidden");
  const auto enabled = keys->find("X-GNOME-Autostart-enabled");
  // Either switch-off key marks our entry as off; any other value, or the absence of both keys,
  // leaves it active.
  if ((hidden != keys->end() && hidden->second == "true") ||
      (enabled != keys->end() && enabled->second == "false")) {
    return Entry::oursSwitchedOff;
  }
  return Entry::ours;
}

// One argument of an Exec line: quoted when it holds a reserved character, with the quoting
// backslashes themselves escaped for the entry's string value, and % doubled.
std::string execArgument(const std::string& argument) {
  // An empty argument is quoted as well, so that it survives as an empty string.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  for (char c : argument) {
    if (c == '%') {
      quoted += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      quoted += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
    } else {
      quoted += c;
    }
  }
  return quote ? "\"" + quoted + "\"" : quoted;
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder,
                                             LocateProgram program)
    : folder_(std::move(autostartFolder)), program_(std::move(program)) {}

// The fixed path is returned on every call, without any check that the file exists.
XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder,
                                             std::filesystem::path executable)
    : XdgAutostartLoginItem(std::move(autostartFolder), [executable = std::move(executable)] {
        return std::optional<std::filesystem::path>(executable);
      }) {}

std::optional<std::filesystem::path> XdgAutostartLoginItem::locateProgram(
    std::string_view startedAs, const std::filesystem::path& workingFolder,
    std::string_view searchPath, const std::optional<std::filesystem::path>& runningImage,
    const std::function<bool(const std::filesystem::path&)>& isProgramFile) {
  if (!startedAs.empty()) {
    // A path with a slash is resolved once, against the working folder when it is relative. If it
    // is not a program file, the PATH search is skipped and the running image is tried next.
    if (startedAs.find('/') != std::string_view::npos) {
      const std::filesystem::path started(startedAs);
      const auto candidate =
          (started.is_absolute() ? started : workingFolder / started).lexically_normal();
      if (isProgramFile(candidate)) return candidate;
    } else {
      // A bare name was found by the shell in PATH; an empty entry there is the working folder.
      std::size_t begin = 0;
      // `<=` lets a trailing colon, or an empty searchPath, produce a last empty entry, and find's
      // npos is clamped to the size. For example, "/usr/bin::bin" tries /usr/bin, then the working
      // folder, then workingFolder/bin.
      while (begin <= searchPath.size()) {
        const std::size_t end = std::min(searchPath.find(':', begin), searchPath.size());
        const std::filesystem::path folder(searchPath.substr(begin, end - begin));
        const auto candidate = ((folder.empty()         ? workingFolder
                                 : folder.is_absolute() ? folder
                                                        : workingFolder / folder) /
                                startedAs)
                                   .lexically_normal();
        if (isProgramFile(candidate)) return candidate;
        begin = end + 1;
      }
    }
  }
  constexpr std::string_view deleted = " (deleted)";
  // A running image whose path ends in " (deleted)" is rejected before isProgramFile is asked.
  if (runningImage && !runningImage->string().ends_with(deleted) && isProgramFile(*runningImage)) {
    return runningImage;
  }
  return std::nullopt;
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& executable) {
  // X-GNOME-Autostart-enabled=true and the marker are written so that inspect classifies the new
  // entry as ours and active.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvane\n"
         "Comment=Push-to-talk dictation\n"
         "Exec=" +
         execArgument(executable.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         std::string(kMarkerKey) + "=true\n";
}

LoginItemServiceStatus XdgAutostartLoginItem::status() const {
  const Entry entry = inspect(entryPath());
  // A foreign entry takes precedence over a missing program. For no entry, ours or switched off,
  // the locator is asked, and an absent program reports programMissing.
  if (entry != Entry::foreign && !program_()) return {programMissing};
  switch (entry) {
    case Entry::none:
      return {LoginItemServiceStatus::notRegistered};
    case Entry::ours:
      return {LoginItemServiceStatus::enabled};
    case Entry::oursSwitchedOff:
      return {LoginItemServiceStatus::requiresApproval};
    case Entry::foreign:
      return {foreignEntry};
  }
  // Reached only for an Entry value outside the four enumerators.
  return {foreignEntry};
}

void XdgAutostartLoginItem::registerItem() const {
  // Classifying first keeps a foreign file from being overwritten. Because the program is located
  // afterwards, a foreign file is reported even when no program can be found.
  if (inspect(entryPath()) == Entry::foreign) {
    throw Error("Another quorvane.desktop is in the autostart folder; it was left as it is.");
  }
  const auto program = program_();
  if (!program) throw Error("The Quorvane program file cannot be found.");
  try {
    std::filesystem::create_directories(folder_);
    // Any exception from creating the folder or writing the file is rethrown as Error with its
    // message; the two Errors thrown above are outside this try.
    platform::writeFileAtomically(entryPath(), entryText(*program), 0644);
  } catch (const std::exception& failure) {
    throw Error(std::string("The autostart entry could not be written: ") + failure.what());
  }
}

void XdgAutostartLoginItem::unregisterItem() const {
  switch (inspect(entryPath())) {
    case Entry::none:
      return;
    case Entry::foreign:
      throw Error("Another quorvane.desktop is in the autostart folder; it was left as it is.");
    case Entry::ours:
    case Entry::oursSwitchedOff:
      break;
  }
  std::error_code error;
  // The error_code overload reports failure without throwing, so the failure is turned into Error
  // here.
  std::filesystem::remove(entryPath(), error);
  if (error) {
    throw Error("The autostart entry could not be removed: " + error.message());
  }
}

}  // namespace quorvane
