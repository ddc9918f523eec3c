/*
 * Checks writing a file by way of a temporary file that is renamed over the target. The write,
 * fsync and rename system calls are swapped through ScopedAtomicFileSystemCalls. When a step
 * fails, the old file is kept and no temporary is left behind. Interrupted and short writes are
 * retried, the given mode is set regardless of umask, and failures surface as system errors naming
 * the step and the path.
 */
#include "platform/foundation/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/AtomicFileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Lists a folder's entries, to show that no temporary file was left behind.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Mimics a failing system call by setting errno and returning -1.
int failWith(int error) {
  errno = error;
  return -1;
}

TEST(AtomicFileTests, WritesAndReplacesWithTheGivenMode) {
  testing::TemporaryFolder folder;
  auto file = folder / "data.json";
  EXPECT_EQ(readFileIfExists(file), std::nullopt);

  writeFileAtomically(file, "first");
  EXPECT_EQ(readFileIfExists(file), "first");
  // Without a mode argument the file is created 0600.
  EXPECT_EQ(modeOf(file), 0600u);

  auto oldUmask = ::umask(0077);
  // The explicit length keeps the NUL and what follows it in the content.
  writeFileAtomically(file, std::string("second\0with a NUL", 17), 0644);
  ::umask(oldUmask);
  EXPECT_EQ(readFileIfExists(file), std::string("second\0with a NUL", 17));
  // 0644 comes through even under a umask of 0077, so the mode is applied independently of the
  // umask.
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"data.json"});
}

TEST(AtomicFileTests, WriteSurvivesInterruptionsAndShortWrites) {
  testing::TemporaryFolder folder;
  int calls = 0;
  ScopedAtomicFileSystemCalls seam({.write = [&calls](int fd, const void* data, std::size_t size) {
    // Interrupted every other call, else one byte at a time.
    if (++calls % 2 == 1) return static_cast<ssize_t>(failWith(EINTR));
    return ::write(fd, data, std::min<std::size_t>(size, 1));
  }});
  writeFileAtomically(folder / "f", "abc");
  EXPECT_EQ(readFileIfExists(folder / "f"), "abc");
  // Three bytes, each preceded by one EINTR, make 3 interrupted calls plus 3 one-byte writes, 6 in
  // all.
  EXPECT_EQ(calls, 6);
}

// One step to fail: its name for the trace, the calls replaced, and the expected start of the
// error message.
struct FailingStep {
  const char* name;
  AtomicFileSystemCalls calls;
  const char* message;
};

TEST(AtomicFileTests, FailedStepKeepsTheOldFileAndRemovesTheTemporary) {
  const FailingStep steps[] = {
      {"write",
       {.write = [](int, const void*, std::size_t) -> ssize_t { return failWith(ENOSPC); }},
       "cannot write"},
      {"fsync", {.fsync = [](int) { return failWith(EIO); }}, "cannot fsync"},
      {"rename",
       {.rename = [](const char*, const char*) { return failWith(EXDEV); }},
       "cannot rename a temporary file over"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    testing::TemporaryFolder folder;
    auto file = folder / "settings.json";
    writeFileAtomically(file, "old");

    ScopedAtomicFileSystemCalls seam(step.calls);
    try {
      writeFileAtomically(file, "new");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      EXPECT_THAT(error.what(),
                  ::testing::StartsWith(std::string(step.message) + " \"" + file.string() + "\""));
    }
    // After each failure only the target name remains, still holding the old content.
    EXPECT_EQ(readFileIfExists(file), "old");
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(AtomicFileTests, FailedFolderSyncIsReportedAfterTheReplacement) {
  testing::TemporaryFolder folder;
  auto file = folder / "f";
  int fsyncs = 0;
  ScopedAtomicFileSystemCalls seam(
      {.fsync = [&fsyncs](int fd) { return ++fsyncs == 2 ? failWith(EIO) : ::fsync(fd); }});
  EXPECT_THROW(writeFileAtomically(file, "new"), std::system_error);
  EXPECT_EQ(readFileIfExists(file), "new");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"f"});
}

TEST(AtomicFileTests, ReadAndSyncReportMissingOrWrongKinds) {
  testing::TemporaryFolder folder;
  EXPECT_THROW(readFileIfExists(folder.path()), std::system_error);  // a folder
  EXPECT_NO_THROW(syncFolder(folder.path()));
  EXPECT_THROW(syncFolder(folder / "missing"), std::system_error);
  // The missing parent folder is not created.
  EXPECT_THROW(writeFileAtomically(folder / "missing" / "f", "x"), std::system_error);
}

}  // namespace
}  // namespace platform
