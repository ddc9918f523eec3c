/*
 * Works out the application's folders from the XDG environment variables. The fallbacks are the
 * home folder (HOME, else the password database) and, for the private temporary folder, the system
 * temporary path named with the effective user ID. The path getters only join fixed names onto the
 * three stored roots and touch nothing on disk. ensurePrivateFolder does touch the disk: it
 * creates a folder, then checks and tightens it through a single descriptor, so a link, a
 * non-directory or another user's folder is refused.
 */
#include "platform/foundation/AppPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

// An environment variable that holds an absolute path; XDG says relative ones are invalid.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset and a relative one is ignored the same way, so the caller
  // falls back to its default.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path homeFolder() {
  if (auto home = absoluteFromEnvironment("HOME")) return *home;
  // sysconf may give -1 when it has no limit; a 16384-byte buffer is then used for the entry's
  // strings.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // Accepted only when the lookup succeeded, found this user and gave an absolute home folder. A
  // relative or empty pw_dir leads to the exception below.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir);
  }
  throw std::runtime_error("cannot find the home folder: HOME is unset and the user has none");
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// For refusals that have no errno of their own, the error code comes from a fixed errc.
[[noreturn]] void fail(const std::string& what, const fs::path& folder, std::errc code) {
  throw fs::filesystem_error(what, folder, std::make_error_code(code));
}

// Reads errno at the throw, so nothing that could change errno may run between the failing call
// and this one.
[[noreturn]] void failWithErrno(const std::string& what, const fs::path& folder) {
  throw fs::filesystem_error(what, folder, std::error_code(errno, std::generic_category()));
}

}  // namespace

AppPaths::AppPaths(fs::path dataHome, fs::path configHome, fs::path privateTemporaryFolder)
    : dataHome_(std::move(dataHome)),
      configHome_(std::move(configHome)),
      privateTemporary_(std::move(privateTemporaryFolder)) {}

// The home folder is looked up only when at least one XDG variable is missing. A fully set
// environment therefore never throws for lack of a home folder.
AppPaths AppPaths::fromEnvironment() {
  auto dataHome = absoluteFromEnvironment("XDG_DATA_HOME");
  auto configHome = absoluteFromEnvironment("XDG_CONFIG_HOME");
  if (!dataHome || !configHome) {
    auto home = homeFolder();
    if (!dataHome) dataHome = home / ".local" / "share";
    if (!configHome) configHome = home / ".config";
  }
  fs::path temporary;
  // The runtime folder is already per user. The fallback sits in a shared temporary folder, so its
  // name carries the effective user ID: user 1000 gets a name ending in -1000.
  if (auto runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR")) {
    temporary = *runtime / "quorvane";
  } else {
    // temp_directory_path refuses a TMPDIR that does not exist; /tmp is the standard answer.
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    temporary = base / ("quorvane-" + std::to_string(geteuid()));
  }
  return AppPaths(*dataHome, *configHome, temporary);
}

AppPaths AppPaths::underRoot(const fs::path& root) {
  return AppPaths(root / "data", root / "config", root / "tmp");
}

// Each getter only joins names onto a stored root; nothing is created or checked.
fs::path AppPaths::dataFolder() const {
  return dataHome_ / "Quorvane";
}
fs::path AppPaths::recordingsFolder() const {
  return dataFolder() / "recordings";
}
fs::path AppPaths::historyDatabase() const {
  return dataFolder() / "history.sqlite3";
}
fs::path AppPaths::dictionaryFile() const {
  return dataFolder() / "dictionary.json";
}
fs::path AppPaths::snippetsFile() const {
  return dataFolder() / "snippets.json";
}
fs::path AppPaths::modelsFolder() const {
  return dataFolder() / "models";
}
fs::path AppPaths::configFolder() const {
  return configHome_ / "Quorvane";
}
fs::path AppPaths::defaultsFile() const {
  return configFolder() / "defaults.json";
}
fs::path AppPaths::autostartFolder() const {
  return configHome_ / "autostart";
}
fs::path AppPaths::privateTemporaryFolder() const {
  return privateTemporary_;
}

void ensurePrivateFolder(const fs::path& folder) {
  // A trailing separator would make the kernel follow a link in the last component.
  fs::path target = folder;
  while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  // Only an empty input is still empty here. By now a/b/ has become a/b, and a bare / stays as it
  // is because it has no relative part.
  if (target.empty())
    fail("cannot make a private folder of an empty path", folder, std::errc::invalid_argument);

  // Parents get the usual mode and are not checked; only the last component gets the private
  // treatment.
  if (auto parent = target.parent_path(); !parent.empty()) fs::create_directories(parent);
  // An entry that already exists is accepted here and judged below, whatever kind of entry it is.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    failWithErrno("cannot create the private folder", target);
  }

  // Checked and changed through one descriptor opened without following a link, so the folder
  // cannot be swapped between the check and the chmod.
  FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes open fail with ELOOP on a link, and O_DIRECTORY fails with ENOTDIR on
  // anything else that is not a directory. Each case is turned into a refusal with its own
  // message.
  if (fd.get() < 0) {
    if (errno == ELOOP)
      fail("refusing a private folder that is a symbolic link", target,
           std::errc::too_many_symbolic_link_levels);
    if (errno == ENOTDIR)
      fail("refusing a private folder that is not a directory", target, std::errc::not_a_directory);
    failWithErrno("cannot open the private folder", target);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) failWithErrno("cannot inspect the private folder", target);
  if (!S_ISDIR(status.st_mode)) {
    fail("refusing a private folder that is not a directory", target, std::errc::not_a_directory);
  }
  // A folder owned by anyone else is refused; changing its mode would not keep that owner out.
  if (status.st_uid != ::geteuid()) {
    fail("refusing a private folder owned by another user", target, std::errc::permission_denied);
  }
  // Masking with 07777 also catches setuid, setgid and sticky bits, so 01700 is reset to 0700. A
  // folder already at exactly 0700 is left untouched.
  if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    failWithErrno("cannot make the private folder owner-only", target);
  }
}

}  // namespace platform
