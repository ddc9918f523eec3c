/*
 * Writes files with the temporary-then-rename pattern and reads them with a size cap.
 * writeFileAtomically creates a hidden sibling with mkostemp, writes everything, sets the mode,
 * fsyncs and closes it, renames it over the target, then fsyncs the folder. Until the rename, the
 * temporary is removed on any failure. write, fsync and rename go through a process-wide registry
 * that tests replace with ScopedAtomicFileSystemCalls, and each operation copies it once. Failures
 * are thrown as std::system_error naming the operation and path.
 */
#include "platform/foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/AtomicFileTesting.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

struct CallsRegistry {
  std::mutex mutex;
  AtomicFileSystemCalls calls;
};

CallsRegistry& callsRegistry() {
  // Allocated and never freed, so the registry stays usable even during static destruction.
  static auto* registry = new CallsRegistry;
  return *registry;
}

// The calls for one operation, taken once so that a test installing an override meanwhile does
// not change them halfway.
struct SystemCalls {
  AtomicFileSystemCalls overrides;

  static SystemCalls current() {
    auto& registry = callsRegistry();
    std::lock_guard lock(registry.mutex);
    // Copies the overrides under the lock; later calls in the same operation use this copy, not
    // the registry.
    return SystemCalls{registry.calls};
  }
  ssize_t write(int fd, const void* data, std::size_t size) const {
    // An empty override falls through to the real system call, here and in the two below.
    return overrides.write ? overrides.write(fd, data, size) : ::write(fd, data, size);
  }
  int fsync(int fd) const { return overrides.fsync ? overrides.fsync(fd) : ::fsync(fd); }
  int rename(const char* from, const char* to) const {
    return overrides.rename ? overrides.rename(from, to) : ::rename(from, to);
  }
};

[[noreturn]] void throwErrno(int error, std::string_view operation, const fs::path& path) {
  throw std::system_error(error, std::generic_category(),
                          fmt::format("{} \"{}\"", operation, path.string()));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result; a descriptor is gone after close even when it fails.
  int close() {
    // The member is cleared before the call, so the destructor cannot close the descriptor a
    // second time. An EINTR result is reported as success.
    int result = ::close(std::exchange(fd_, -1));
    return result != 0 && errno == EINTR ? 0 : result;
  }

 private:
  int fd_;
};

void writeAll(const SystemCalls& calls, int fd, std::string_view contents, const fs::path& path) {
  const char* data = contents.data();
  std::size_t left = contents.size();
  // Loops over short writes. EINTR retries the same chunk, and a zero-byte write, which would
  // otherwise loop forever, is reported as EIO.
  while (left > 0) {
    ssize_t written = calls.write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot write", path);
    }
    if (written == 0) throwErrno(EIO, "cannot write", path);
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void syncFolderWith(const SystemCalls& calls, const fs::path& folder) {
  // An empty parent, as a bare file name has, means the current folder.
  const fs::path& target = folder.empty() ? fs::path(".") : folder;
  // The descriptor closes when fd leaves scope, also when the fsync below throws.
  FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwErrno(errno, "cannot open the folder", target);
  if (calls.fsync(fd.get()) != 0) throwErrno(errno, "cannot fsync the folder", target);
}

// The temporary file until it has been renamed into place; removed if anything fails before.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target) {
    // The temporary is a hidden sibling in the target's folder: a/b.json gives a/.b.json.XXXXXX,
    // so the rename stays on one filesystem.
    std::string leaf = ".";
    leaf.append(target.filename().string());
    leaf.append(".XXXXXX");
    std::string name = (target.parent_path() / leaf).string();
    std::vector<char> pattern(name.begin(), name.end());
    pattern.push_back('\0');
    // mkostemp replaces the six X's in the writable copy in place and creates the file
    // exclusively, so an existing file is never opened.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "cannot create a temporary file for", target);
    fd_.reset(fd);
    path_ = pattern.data();
  }
  ~TemporaryFile() {
    // The descriptor is closed before the unlink. After a successful rename the name belongs to
    // the target and is left alone.
    fd_.reset(-1);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_.get(); }
  FileDescriptor& descriptor() { return fd_; }
  const fs::path& path() const { return path_; }
  void markRenamed() { renamed_ = true; }

 private:
  FileDescriptor fd_;
  fs::path path_;
  bool renamed_ = false;
};

}  // namespace

// Installs the overrides for this object's lifetime and keeps the previous set, so nested scopes
// restore in reverse order.
ScopedAtomicFileSystemCalls::ScopedAtomicFileSystemCalls(AtomicFileSystemCalls calls) {
  auto& registry = callsRegistry();
  std::lock_guard lock(registry.mutex);
  saved_ = std::exchange(registry.calls, std::move(calls));
}

ScopedAtomicFileSystemCalls::~ScopedAtomicFileSystemCalls() {
  auto& registry = callsRegistry();
  std::lock_guard lock(registry.mutex);
  registry.calls = std::move(saved_);
}

void writeFileAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
  // A path ending in a separator has no file name to write, reported as EISDIR before anything is
  // created.
  if (!path.has_filename()) throwErrno(EISDIR, "cannot write a file at", path);
  auto calls = SystemCalls::current();

  TemporaryFile temporary(path);
  // Errors name the target path, not the temporary one.
  writeAll(calls, temporary.fd(), contents, path);
  // mkstemp makes the file 0600; fchmod sets the mode exactly, whatever the umask.
  if (::fchmod(temporary.fd(), mode) != 0) throwErrno(errno, "cannot set the mode of", path);
  if (calls.fsync(temporary.fd()) != 0) throwErrno(errno, "cannot fsync", path);
  // Closed explicitly so a failure reported at close is thrown; the destructor would close
  // silently.
  if (temporary.descriptor().close() != 0) throwErrno(errno, "cannot close", path);
  if (calls.rename(temporary.path().c_str(), path.c_str()) != 0) {
    throwErrno(errno, "cannot rename a temporary file over", path);
  }
  // From here the destructor no longer unlinks, since the temporary name is now the target.
  temporary.markRenamed();
  // The new contents are in place from here on; a failure still throws, since the rename may
  // not survive a power loss.
  syncFolderWith(calls, path.parent_path());
}

std::optional<std::string> readFileIfExists(const fs::path& path, std::size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is the one failure that is not an error.
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "cannot open", path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throwErrno(errno, "cannot inspect", path);
  auto tooLarge = [&] {
    throw std::system_error(
        EFBIG, std::generic_category(),
        fmt::format("cannot read \"{}\": larger than {} bytes", path.string(), maxBytes));
  };
  std::string contents;
  // For a regular file, the size from fstat rejects an oversized file before any read and reserves
  // space. For other kinds, or a size of zero, only the read loop enforces the cap.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) tooLarge();
    contents.reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot read", path);
    }
    if (count == 0) break;
    // The file may have grown since it was inspected, or be no regular file at all.
    if (static_cast<std::size_t>(count) > maxBytes - contents.size()) tooLarge();
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

void syncFolder(const fs::path& folder) {
  // Takes its own copy of the overrides, so a test's fsync override applies here too.
  syncFolderWith(SystemCalls::current(), folder);
}

}  // namespace platform
