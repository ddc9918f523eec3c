/*
 * Checks two defaults stores: InMemoryDefaults, and JsonFileDefaults, which keeps values in a JSON
 * file with owner-only modes. A file the store cannot use logs one error and reads as empty,
 * without being touched. The first write then moves it aside to the next numbered .corrupt-N copy,
 * keeping the latest three copies and ignoring names the store did not write. Values JSON cannot
 * hold are refused with a log message, and a failed save is logged while the value stays in
 * memory. Some checks run in a forked child under a seccomp filter that makes flagged renames, or
 * every rename, fail.
 */
#include "platform/foundation/KeyValueDefaults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/AtomicFileTesting.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// Creates the parent folders and writes the text byte for byte, NULs included.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

#if defined(__x86_64__)
// The filter checks the architecture first, so this constant must match the one the kernel reports
// for this build.
constexpr std::uint32_t kNativeAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kNativeAuditArch = 0;  // no filter: the tests using one fail
#endif

// Exit codes of a child of runWithRenamesRefused that did not get as far as the work.
constexpr int kNoFilter = 90;
constexpr int kFilterIneffective = 91;
constexpr int kWorkThrew = 92;

// A seccomp filter answering `flagsErrno` to renameat2 with any flag, as NFS, eCryptfs and some
// FUSE mounts do, and, when `renameErrno` is given, that error to every plain rename too.
std::vector<sock_filter> renameRefusingFilter(int flagsErrno, std::optional<int> renameErrno) {
  // Offset of the low 32 bits of the fifth argument, renameat2's flags. On big-endian machines
  // those bits sit in the second word.
  constexpr std::uint32_t kFlagsLow =
      offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t) +
      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(std::uint32_t));
  const auto load = [](std::uint32_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
  };
  const auto jumpIfEqual = [](std::uint32_t value, std::uint8_t skipIfTrue,
                              std::uint8_t skipIfFalse) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skipIfTrue, skipIfFalse);
  };
  const auto answer = [](std::uint32_t action) {
    return sock_filter BPF_STMT(BPF_RET | BPF_K, action);
  };
  // Instructions 0–2 kill the process on a foreign architecture, and 3–7 answer flagsErrno to
  // renameat2 when the low flag word is nonzero. A miss on the call number skips 3 to index 8, as
  // does a zero flag word by skipping 1, so every other call falls through to what is appended
  // below.
  std::vector<sock_filter> filter = {
      load(offsetof(seccomp_data, arch)),
      jumpIfEqual(kNativeAuditArch, 1, 0),
      answer(SECCOMP_RET_KILL_PROCESS),
      load(offsetof(seccomp_data, nr)),
      jumpIfEqual(SYS_renameat2, 0, 3),
      load(kFlagsLow),
      jumpIfEqual(0, 1, 0),
      answer(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(flagsErrno)),
  };
  if (!renameErrno) {
    filter.push_back(answer(SECCOMP_RET_ALLOW));
    return filter;
  }
  // Every plain rename, of whichever system call the C library uses for it.
  const std::vector<std::uint32_t> renames = {
#ifdef SYS_rename
      SYS_rename,
#endif
      SYS_renameat, SYS_renameat2};
  filter.push_back(load(offsetof(seccomp_data, nr)));
  for (std::size_t i = 0; i < renames.size(); ++i) {
    // Each jump lands on the errno answer, just past the allow. With three numbers, jump 0 skips 3
    // (two jumps and the allow) and jump 2 skips 1 (the allow alone); a miss falls to the next
    // jump.
    filter.push_back(jumpIfEqual(renames[i], static_cast<std::uint8_t>(renames.size() - i), 0));
  }
  filter.push_back(answer(SECCOMP_RET_ALLOW));
  // With renameErrno set, renameat2 with zero flags reaches this answer too, because it is in the
  // list.
  filter.push_back(answer(SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(*renameErrno)));
  return filter;
}

// Runs `work` in a child process under renameRefusingFilter and answers its exit status: 0 when
// `work` returned, one of the codes above otherwise, 128 + the signal when it was killed.
int runWithRenamesRefused(int flagsErrno, std::optional<int> renameErrno,
                          const std::function<void()>& work) {
  // Flushes the stdio buffers so the child cannot write pending output a second time.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    auto filter = renameRefusingFilter(flagsErrno, renameErrno);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // no_new_privs lets an unprivileged process install a seccomp filter.
    if (kNativeAuditArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(kNoFilter);
    }
    // Without the filter this would answer ENOENT.
    const int probe =
        ::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_NOREPLACE);
    // Makes sure the filter answers flagsErrno before the work runs.
    if (probe == 0 || errno != flagsErrno) ::_exit(kFilterIneffective);
    try {
      // Any exception ends the child with kWorkThrew, and _exit skips atexit handlers and static
      // destructors in the forked copy.
      work();
    } catch (...) {
      ::_exit(kWorkThrew);
    }
    ::_exit(0);
  }
  int status = 0;
  // Retries a wait that was interrupted by a signal.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A killed child, as on a foreign architecture, reports 128 plus its signal number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KeyValueDefaultsTests, StringReadsTextsAndNumbersButNotBooleans) {
  InMemoryDefaults defaults({{"text", std::string("auto")},
                             {"integer", std::int64_t{42}},
                             {"negative", std::int64_t{-3}},
                             {"double", 1.5},
                             {"tenth", 0.1},
                             {"flag", true}});
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text", "auto"}, {"integer", "42"},      {"negative", "-3"},        {"double", "1.5"},
      {"tenth", "0.1"}, {"flag", std::nullopt}, {"missing", std::nullopt},
  };
  // Integers and doubles come back as text, 0.1 as "0.1", while a boolean and a missing key both
  // give nullopt.
  for (const auto& [key, expected] : cases) EXPECT_EQ(defaults.string(key), expected) << key;
  defaults.setValue("flag", std::string("now text"));
  // string follows the value's current kind, so a key that held a boolean reads as text once a
  // text is stored.
  EXPECT_EQ(defaults.string("flag"), "now text");
}

class JsonFileDefaultsTests : public ::testing::Test {
 protected:
  testing::TemporaryFolder root_;
  // The path lies two folders below the root that do not exist yet, so the store must create them.
  fs::path file_ = root_ / "config" / "Quorvane" / "defaults.json";
};

TEST_F(JsonFileDefaultsTests, RoundTripKeepsEveryKind) {
  {
    JsonFileDefaults defaults(file_);
    EXPECT_EQ(defaults.value("language"), std::nullopt);
    defaults.setValue("language", std::string("en"));
    defaults.setValue("saveTranscriptHistory", true);
    defaults.setValue("handsFreeEnabled", false);
    defaults.setValue("count", std::int64_t{1});
    defaults.setValue("scale", 2.0);
    defaults.setValue("ratio", 0.25);
  }
  // The file is owner-only 0600 and its folder 0700.
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);

  JsonFileDefaults reread(file_);
  EXPECT_EQ(reread.value("language"), DefaultsValue(std::string("en")));
  EXPECT_EQ(reread.value("saveTranscriptHistory"), DefaultsValue(true));
  EXPECT_EQ(reread.value("handsFreeEnabled"), DefaultsValue(false));
  // 1 reads back as an integer, not the boolean true, and 2.0 below stays a double.
  EXPECT_EQ(reread.value("count"), DefaultsValue(std::int64_t{1}));  // not a boolean
  EXPECT_EQ(reread.value("scale"), DefaultsValue(2.0));              // not an integer
  EXPECT_EQ(reread.value("ratio"), DefaultsValue(0.25));
}

TEST_F(JsonFileDefaultsTests, ReadsAHandWrittenFileAndKeepsValuesItCannotUse) {
  writeText(file_, R"({"outputMode": "clipboardOnly", "flag": true, "big": 18446744073709551615,
                       "nested": {"a": [1]}, "nothing": null})");
  ScopedLogCapture capture;
  JsonFileDefaults defaults(file_);
  EXPECT_EQ(defaults.string("outputMode"), "clipboardOnly");
  EXPECT_EQ(defaults.value("flag"), DefaultsValue(true));
  // 2^64 − 1 exceeds int64, so it is read as a double.
  EXPECT_EQ(defaults.value("big"), DefaultsValue(18446744073709551615.0));
  EXPECT_EQ(defaults.value("nested"), std::nullopt);
  EXPECT_EQ(defaults.value("nothing"), std::nullopt);
  // There is one log record each for the nested object and the null, which both read as absent.
  EXPECT_EQ(capture.records().size(), 2u);

  defaults.setValue("nothing", std::string("set"));
  auto written = json::parse(*readFileIfExists(file_));
  // Saving keeps the nested object it could not use and replaces the null, and a usable file is
  // not moved aside.
  EXPECT_EQ(written["nested"], json::parse(R"({"a": [1]})"));
  EXPECT_EQ(written["nothing"], "set");
  EXPECT_FALSE(fs::exists(file_.string() + ".corrupt"));
}

TEST_F(JsonFileDefaultsTests, CorruptFileReadsEmptyAndIsMovedAsideBeforeTheFirstWrite) {
  // A truncated text, a top-level array or string, a duplicate key, a number beyond double range,
  // an embedded NUL, too-deep nesting and a file over kMaxFileBytes all count as unreadable.
  const std::string corruptFiles[] = {
      "{\"a\": ",
      "[1, 2]",
      "\"text\"",
      "{\"a\": 1, \"a\": 2}",
      "{\"language\": 1e400}",
      // What follows a NUL would be dropped by the next save.
      std::string("{\"a\":1}\0{\"b\":2}", 14),
      // Too deep to write back without running out of stack.
      "{\"a\": " + std::string(80000, '[') + std::string(80000, ']') + "}",
      "{\"a\": \"" + std::string(JsonFileDefaults::kMaxFileBytes, 'x') + "\"}",
  };
  for (const std::string& corrupt : corruptFiles) {
    // Only the first 40 characters go into the trace, since some cases are very large.
    SCOPED_TRACE(corrupt.substr(0, 40));
    // Each case starts from an empty folder, so every move aside goes to .corrupt-1.
    fs::remove_all(file_.parent_path());
    writeText(file_, corrupt);
    ScopedLogCapture capture;
    JsonFileDefaults defaults(file_);
    EXPECT_EQ(defaults.value("a"), std::nullopt);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].subsystem, "com.quorvane.app");
    EXPECT_EQ(capture.records()[0].category, "defaults");
    EXPECT_EQ(capture.records()[0].level, LogLevel::error);
    EXPECT_EQ(readFileIfExists(file_), corrupt);  // reading alone changes nothing

    defaults.setValue("b", true);
    EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt-1"), corrupt);
    defaults.setValue("c", true);  // moved aside once only
    EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt-1"), corrupt);
    EXPECT_FALSE(fs::exists(file_.string() + ".corrupt-2"));
    // A new store reads the rewritten file, which holds the value written after the move aside.
    EXPECT_EQ(JsonFileDefaults(file_).value("b"), DefaultsValue(true));
  }
}

TEST_F(JsonFileDefaultsTests, EachUnreadableFileIsKeptUnderItsOwnNameAndOnlyTheLatestFewStay) {
  // Reads the numbered copy, or gives nullopt when it is absent.
  const auto copy = [&](int number) {
    return readFileIfExists(fmt::format("{}.corrupt-{}", file_.string(), number));
  };
  const auto replaceUnreadable = [&](const std::string& text) {
    writeText(file_, text);
    ScopedLogCapture capture;
    // Each round writes once, so each unreadable file is moved aside once; the round returns the
    // log messages.
    JsonFileDefaults(file_).setValue("a", true);
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) messages.push_back(record.message);
    return messages;
  };
  // A file of another name and a malformed number are not copies of ours.
  writeText(file_.string() + ".corrupt-x", "other");
  writeText(file_.string() + ".corrupt", "older");

  // .corrupt-x and .corrupt are skipped, so numbering starts at 1.
  replaceUnreadable("{first");
  const auto second = replaceUnreadable("{second");
  EXPECT_EQ(copy(1), "{first");
  EXPECT_EQ(copy(2), "{second");
  EXPECT_THAT(second, ::testing::Contains(
                          HasSubstr(fmt::format("aside to \"{}.corrupt-2\"", file_.string()))));

  replaceUnreadable("{third");
  const auto fourth = replaceUnreadable("{fourth");
  // The fourth copy pushes out the first, leaving copies 2 to 4, three in all.
  EXPECT_EQ(copy(1), std::nullopt);
  EXPECT_EQ(copy(2), "{second");
  EXPECT_EQ(copy(4), "{fourth");
  EXPECT_THAT(fourth, ::testing::Contains(HasSubstr("aside to")));
  EXPECT_THAT(fourth,
              ::testing::Contains(HasSubstr(fmt::format(
                  "removed the oldest saved defaults file \"{}.corrupt-1\"", file_.string()))));
  EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt-x"), "other");
  EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt"), "older");
  EXPECT_EQ(JsonFileDefaults(file_).value("a"), DefaultsValue(true));
}

TEST_F(JsonFileDefaultsTests, OnlyNamesTheStoreWritesItselfAreRotatedAsItsCopies) {
  const auto named = [&](std::string_view suffix) {
    return fs::path(fmt::format("{}.corrupt-{}", file_.string(), suffix));
  };
  const auto replaceUnreadable = [&](const std::string& text) {
    writeText(file_, text);
    ScopedLogCapture capture;
    JsonFileDefaults(file_).setValue("a", true);
    return capture.messages();
  };
  // Leading zeros, signs, spaces and numbers far beyond any count of ours: none is our copy.
  const std::string lookAlikes[] = {"01",
                                    "007",
                                    "0007",
                                    "0",
                                    "00",
                                    "+3",
                                    " 2",
                                    "2 ",
                                    "-2",
                                    "0x1",
                                    "1e1",
                                    "1.0",
                                    "1000000000",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "99999999999999999999999"};
  for (const auto& suffix : lookAlikes) writeText(named(suffix), "look-alike " + suffix);
  // Numbering continues after the highest real copy: with 6 and 7 present the next is 8, and lower
  // gaps are not filled.
  writeText(named("6"), "{sixth");
  writeText(named("7"), "{seventh");

  replaceUnreadable("{eighth");
  EXPECT_EQ(readFileIfExists(named("6")), "{sixth");
  EXPECT_EQ(readFileIfExists(named("7")), "{seventh");
  EXPECT_EQ(readFileIfExists(named("8")), "{eighth");

  // A fourth real copy removes the lowest number, 6.
  const auto messages = replaceUnreadable("{ninth");
  EXPECT_THAT(messages, ::testing::Contains(fmt::format(
                            "removed the oldest saved defaults file \"{}\"", named("6").string())));
  EXPECT_FALSE(fs::exists(named("6")));
  EXPECT_EQ(readFileIfExists(named("7")), "{seventh");
  EXPECT_EQ(readFileIfExists(named("8")), "{eighth");
  EXPECT_EQ(readFileIfExists(named("9")), "{ninth");
  for (const auto& suffix : lookAlikes) {
    EXPECT_EQ(readFileIfExists(named(suffix)), "look-alike " + suffix) << suffix;
  }
  // The look-alikes plus defaults.json and copies 7, 8 and 9.
  EXPECT_EQ(namesIn(file_.parent_path()).size(), std::size(lookAlikes) + 4);
}

TEST_F(JsonFileDefaultsTests, UnreadableFileIsKeptWhereRenameRefusesItsFlags) {
  // EINVAL is what NFS, eCryptfs and FUSE answer; the others stand for any refusal of the flag.
  for (const int refusal : {EINVAL, EOPNOTSUPP, EPERM}) {
    SCOPED_TRACE(std::strerror(refusal));
    fs::remove_all(file_.parent_path());
    writeText(file_.string() + ".corrupt-1", "{earlier");
    writeText(file_, "{unreadable");

    // Only renames with flags are refused here; plain renames still work.
    const int status = runWithRenamesRefused(refusal, std::nullopt, [&] {
      JsonFileDefaults defaults(file_);
      defaults.setValue("a", true);
      defaults.setValue("b", true);
    });
    // 0 means the work returned and the filter was in force.
    ASSERT_EQ(status, 0);

    EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt-1"), "{earlier");
    // Even with flagged renames refused, the file is moved aside to the next number without
    // replacing .corrupt-1, and no temporary is left.
    EXPECT_EQ(readFileIfExists(file_.string() + ".corrupt-2"), "{unreadable");
    EXPECT_EQ(namesIn(file_.parent_path()),
              (std::set<std::string>{"defaults.json", "defaults.json.corrupt-1",
                                     "defaults.json.corrupt-2"}));
    JsonFileDefaults reread(file_);
    EXPECT_EQ(reread.value("a"), DefaultsValue(true));
    EXPECT_EQ(reread.value("b"), DefaultsValue(true));
  }
}

TEST_F(JsonFileDefaultsTests, UnreadableFileThatCannotBeMovedAtAllIsLeftAsItWas) {
  writeText(file_, "{unreadable");
  // Every rename fails, with EACCES for plain ones, so neither the move aside nor the save can
  // happen, yet setValue returns without throwing.
  const int status = runWithRenamesRefused(EINVAL, EACCES, [&] {
    JsonFileDefaults defaults(file_);
    defaults.setValue("a", true);
    defaults.setValue("b", true);
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(readFileIfExists(file_), "{unreadable");
  // No copy and no temporary file are left.
  EXPECT_EQ(namesIn(file_.parent_path()), std::set<std::string>{"defaults.json"});
}

TEST_F(JsonFileDefaultsTests, FailedWriteIsLoggedAndTheValueStaysInMemory) {
  JsonFileDefaults defaults(file_);
  defaults.setValue("kept", std::string("old"));
  ScopedLogCapture capture;
  {
    // Only the rename fails, and only inside this scope; the store logs the failure instead of
    // throwing it.
    ScopedAtomicFileSystemCalls seam({.rename = [](const char*, const char*) {
      errno = EROFS;
      return -1;
    }});
    defaults.setValue("kept", std::string("new"));
  }
  EXPECT_EQ(defaults.string("kept"), "new");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, LogLevel::error);
  EXPECT_THAT(capture.messages()[0], HasSubstr(file_.string()));
  // The file still holds the last value that was saved.
  EXPECT_EQ(JsonFileDefaults(file_).string("kept"), "old");
}

TEST_F(JsonFileDefaultsTests, AValueJsonCannotHoldIsRefusedAndTheOthersAreStillSaved) {
  JsonFileDefaults defaults(file_);
  defaults.setValue("inputDeviceUID", std::string("mic"));
  ScopedLogCapture capture;
  // The trailing byte makes the text invalid UTF-8, so the earlier "mic" is kept.
  defaults.setValue("inputDeviceUID", std::string("alsa_input.\xFF"));
  defaults.setValue("scale", std::numeric_limits<double>::infinity());
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0],
            "refusing the defaults key \"inputDeviceUID\": its text is not UTF-8");
  EXPECT_EQ(capture.messages()[1], "refusing the defaults key \"scale\": JSON has no inf");
  EXPECT_EQ(defaults.string("inputDeviceUID"), "mic");
  // The refused infinity leaves the key absent rather than stored.
  EXPECT_EQ(defaults.value("scale"), std::nullopt);

  defaults.setValue("language", std::string("en"));
  // A later valid value logs nothing more.
  EXPECT_EQ(capture.messages().size(), 2u);
  JsonFileDefaults reread(file_);
  EXPECT_EQ(reread.string("language"), "en");
  // The saved file holds the value from before the refusal.
  EXPECT_EQ(reread.string("inputDeviceUID"), "mic");
}

}  // namespace
}  // namespace platform
