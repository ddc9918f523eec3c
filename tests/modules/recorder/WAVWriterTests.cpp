/*
 * Tests that WAVWriter writes 16 kHz mono 16-bit PCM: a 44-byte header, then two little-endian
 * bytes per sample. The tests also check how floats map to samples and that missing folders are
 * created owner-only while the file gets mode 0600. Existing files and symbolic links are refused,
 * and a failed write leaves no partial file behind. The helpers read the output back as raw bytes
 * and decode its little-endian fields. `writeError` turns a thrown RecorderError into a value so
 * tests can compare errors directly.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "modules/recorder/RecorderError.h"
#include "modules/recorder/WAVWriter.h"
#include "platform/foundation/testing/TemporaryFolder.h"

using quorvane::RecorderError;
using quorvane::WAVWriter;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, which the
// size assertions then catch.
std::vector<std::uint8_t> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian 32-bit field. `at()` throws on a short file instead of reading past
// the end. The top byte is widened before the 24-bit shift because a promoted int would overflow
// for bytes of 0x80 and above.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
         static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}

// Masking with 07777 drops the file-type bits so the result compares directly with 0600 or 0700. A
// failed stat is reported as a test failure and yields 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Returns nullopt when the write succeeds; exceptions of any other type still propagate to the
// test.
std::optional<RecorderError> writeError(const std::vector<float>& samples, const fs::path& path) {
  try {
    WAVWriter().write(samples, path);
  } catch (const RecorderError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace

TEST(WAVWriter, WritesTheCanonicalLayout) {
  platform::testing::TemporaryFolder folder;
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  const auto path = folder / "take.wav";
  WAVWriter().write(samples, path);

  const auto b = bytesOf(path);
  // Five samples give 44 + 10 = 54 bytes.
  ASSERT_EQ(b.size(), 44u + 2 * samples.size());
  EXPECT_EQ(tag(b, 0), "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 54 − 8 = 46.
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(tag(b, 8), "WAVE");
  EXPECT_EQ(tag(b, 12), "fmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  // Format 1 is integer PCM, and the following field is the channel count of 1.
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 16000u);
  // Byte rate = 16000 samples/s × 1 channel × 2 bytes = 32000, and block align = 2 bytes per
  // frame.
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(tag(b, 36), "data");
  EXPECT_EQ(u32(b, 40), 2 * samples.size());
  // 0.5 maps to 16384, so samples are scaled by 32768. 1.0 would give 32768 and is clamped to
  // 32767, while −1.0 reaches −32768 exactly.
  const std::vector<std::int16_t> expected = {0, 16384, -16384, 32767, -32768};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 44 + 2 * i)), expected[i]) << i;
  }
  EXPECT_EQ(modeOf(path), 0600u);
}

// 0.25 × 32768 = 8192. 1/65536 scales to 0.5 and must land on 0. Negative zero and NaN give 0, and
// infinity saturates like any value above 1.
TEST(WAVWriter, SampleMappingKeepsZeroAndSaturates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  for (const auto& c : std::vector<Case>{{0.0f, 0},
                                         {-0.0f, 0},
                                         {1.0f, 32767},
                                         {1.2f, 32767},
                                         {-1.0f, -32768},
                                         {-7.0f, -32768},
                                         {0.25f, 8192},
                                         {1.0f / 65536, 0},
                                         {std::nanf(""), 0},
                                         {std::numeric_limits<float>::infinity(), 32767}}) {
    EXPECT_EQ(WAVWriter::pcmValue(c.in), c.out) << c.in;
  }
}

TEST(WAVWriter, FileReadsBackAsSixteenKilohertzMonoSixteenBit) {
  platform::testing::TemporaryFolder folder;
  std::vector<float> samples(12345);
  // A 0.8-amplitude sine with an odd length of 12345, read back with libsndfile as an independent
  // reader of the header.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * i) * 0.8f;
  const auto path = folder / "take.wav";
  WAVWriter().write(samples, path);

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 12345);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<float> read(samples.size());
  EXPECT_EQ(sf_readf_float(file, read.data(), static_cast<sf_count_t>(read.size())), 12345);
  sf_close(file);
  // Every 97th sample must survive the round trip within one 16-bit quantization step.
  for (std::size_t i = 0; i < samples.size(); i += 97)
    EXPECT_NEAR(read[i], samples[i], 1.0 / 32768);
}

TEST(WAVWriter, EmptyRecordingFailsAndCreatesNothing) {
  platform::testing::TemporaryFolder folder;
  const auto path = folder / "new" / "take.wav";
  // An empty recording is rejected before any folder is made, so even the missing parent "new" is
  // not created.
  EXPECT_EQ(writeError({}, path), RecorderError::fileWriteFailed());
  EXPECT_FALSE(fs::exists(folder / "new"));
}

TEST(WAVWriter, CreatesMissingFoldersOwnerOnly) {
  platform::testing::TemporaryFolder folder;
  const auto path = folder / "data" / "Quorvane" / "recordings" / "take.wav";
  WAVWriter().write(std::vector<float>(10, 0.1f), path);
  // Ten samples make 44 + 20 = 64 bytes.
  EXPECT_EQ(fs::file_size(path), 64u);
  // Each folder the writer creates, from the first missing one down to the parent, gets mode 0700.
  for (const auto& made : {folder / "data", folder / "data" / "Quorvane", path.parent_path()}) {
    EXPECT_EQ(modeOf(made), 0700u) << made;
  }
  // An existing recordings folder is made owner-only again.
  fs::permissions(path.parent_path(), fs::perms(0755));
  WAVWriter().write(std::vector<float>(10, 0.1f), path.parent_path() / "second.wav");
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
}

TEST(WAVWriter, RefusesUnsafeOrOccupiedTargets) {
  platform::testing::TemporaryFolder folder;
  const std::vector<float> samples(10, 0.1f);

  // An existing file is neither opened nor replaced.
  { std::ofstream(folder / "taken.wav") << "keep me"; }
  // The occupied name fails, and the original seven bytes of "keep me" are left untouched.
  EXPECT_EQ(writeError(samples, folder / "taken.wav"), RecorderError::fileWriteFailed());
  EXPECT_EQ(bytesOf(folder / "taken.wav").size(), 7u);

  // A link planted at the file's name is not followed.
  fs::create_symlink(folder / "elsewhere.wav", folder / "planted.wav");
  EXPECT_EQ(writeError(samples, folder / "planted.wav"), RecorderError::fileWriteFailed());
  // A dangling link's target is not created through the link.
  EXPECT_FALSE(fs::exists(folder / "elsewhere.wav"));

  // A link that leads to no folder is refused in either mode.
  { std::ofstream(folder / "notes.txt") << "keep me"; }
  fs::create_directory_symlink(folder / "notes.txt", folder / "to-a-file");
  fs::create_directory_symlink(folder / "nowhere", folder / "dangling");
  for (const auto& linked : {folder / "to-a-file", folder / "dangling"}) {
    EXPECT_EQ(writeError(samples, linked / "take.wav"), RecorderError::fileWriteFailed()) << linked;
  }
  // The dangling folder link's target is never created either.
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

// In the default mode, a symbolic link to a folder is followed, and the real folder keeps its 0750
// mode. In the privateTemporary mode, the same link is refused and nothing is written.
TEST(WAVWriter, LinkedFolderIsUsedAmongUserDataButNeverAsThePrivateFallback) {
  platform::testing::TemporaryFolder folder;
  const std::vector<float> samples(10, 0.1f);
  fs::create_directory(folder / "real");
  fs::permissions(folder / "real", fs::perms(0750));
  fs::create_directory_symlink(folder / "real", folder / "linked");

  WAVWriter().write(samples, folder / "linked" / "take.wav");
  EXPECT_EQ(fs::file_size(folder / "real" / "take.wav"), 64u);
  EXPECT_EQ(modeOf(folder / "real"), 0750u);  // the user's own folder keeps its permissions
  EXPECT_TRUE(fs::is_symlink(folder / "linked"));

  const WAVWriter strict(WAVWriter::Folder::privateTemporary);
  EXPECT_THROW(strict.write(samples, folder / "linked" / "second.wav"), RecorderError);
  EXPECT_FALSE(fs::exists(folder / "real" / "second.wav"));
}

TEST(WAVWriter, FailedWriteRemovesThePartialFile) {
  platform::testing::TemporaryFolder folder;
  const auto path = folder / "take.wav";
  // The file may grow to 1000 bytes only: the write fails part way.
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto error = writeError(std::vector<float>(5000, 0.1f), path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_EQ(error, RecorderError::fileWriteFailed());
  EXPECT_NE(std::string(error->what()).find("cannot write"), std::string::npos) << error->what();
  EXPECT_FALSE(fs::exists(path));
}
