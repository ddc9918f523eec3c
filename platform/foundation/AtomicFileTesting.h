#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace platform {

// The system calls writeFileAtomically and syncFolder make, so that a test can make one of them
// fail (permissions cannot provoke failures for a test run as root). An empty member means the
// real call. Each has the system call's contract: -1 with errno set on failure.
struct AtomicFileSystemCalls {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write{};
  std::function<int(int fd)> fsync{};
  std::function<int(const char* from, const char* to)> rename{};
};

// Installs `calls` for as long as it lives, then puts back what was there. Tests only.
class ScopedAtomicFileSystemCalls {
 public:
  explicit ScopedAtomicFileSystemCalls(AtomicFileSystemCalls calls);
  ~ScopedAtomicFileSystemCalls();
  ScopedAtomicFileSystemCalls(const ScopedAtomicFileSystemCalls&) = delete;
  ScopedAtomicFileSystemCalls& operator=(const ScopedAtomicFileSystemCalls&) = delete;

 private:
  AtomicFileSystemCalls saved_;
};

}  // namespace platform
