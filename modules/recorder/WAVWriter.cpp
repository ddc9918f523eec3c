/*
 * Encodes float samples into a complete WAV image in memory, then prepares the folder and writes
 * the image to a newly created file. Validation and encoding come first, so an empty input, an
 * oversized recording, a missing file name or a failed allocation throws before anything touches
 * the filesystem. makeFolder creates missing parent folders owner-only and applies the writer's
 * Folder policy. OpenFile owns the descriptor and removes the file unless finish() succeeds.
 * Failures surface as RecorderError::fileWriteFailed, with a message built from the step, the path
 * and the errno text.
 */
#include "modules/recorder/WAVWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "modules/recorder/RecorderError.h"
#include "platform/foundation/AppPaths.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
// The 12 bytes of the RIFF header, the 24 of the "fmt " chunk and the 8 of the "data" chunk
// header.
constexpr std::size_t kHeaderSize = 44;

// Little-endian: the low byte comes first.
void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xff);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xff);
}

// For example, "cannot create /tmp/a.wav: File exists".
std::string errnoText(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::generic_category().message(error);
}

// A recordings folder that the user has replaced by a symbolic link: its target must be a
// directory of this user; its permissions are the user's choice and stay as they are.
void checkLinkedFolder(const fs::path& folder) {
  // Opening follows the link, and O_DIRECTORY makes a target that is not a directory fail here.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw RecorderError::fileWriteFailed(errnoText("cannot open the folder", folder, errno));
  }
  struct stat status {};
  // fstat on the open descriptor checks the very directory that was opened, not a path resolved
  // again later.
  const int result = ::fstat(fd, &status);
  // errno is saved before close(), which could overwrite it.
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    throw RecorderError::fileWriteFailed(errnoText("cannot inspect the folder", folder, error));
  }
  if (status.st_uid != ::geteuid()) {
    throw RecorderError::fileWriteFailed("refusing a recordings folder owned by another user: " +
                                         folder.string());
  }
}

// Every missing folder on the way to `folder` is made owner-only; the folder itself is then
// checked as `check` says.
void makeFolder(const fs::path& folder, WAVWriter::Folder check) {
  std::vector<fs::path> missing;
  // Walks up to the first entry that exists. Because symlink_status does not follow links, an
  // existing link stops the walk, even one that points nowhere. For a/b/c with only a present,
  // missing holds a/b/c and then a/b.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(at, error))) break;
    missing.push_back(at);
    // The root is its own parent, so the walk ends there.
    if (at == at.parent_path()) break;
  }
  // Creates the outermost folder first. EEXIST is accepted in case something else created the
  // folder in the meantime.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw RecorderError::fileWriteFailed(errnoText("cannot create the folder", *it, errno));
    }
  }
  struct stat link {};
  // lstat does not follow the link. Only userData accepts a link; privateTemporary always goes on
  // to ensurePrivateFolder.
  if (check == WAVWriter::Folder::userData && ::lstat(folder.c_str(), &link) == 0 &&
      S_ISLNK(link.st_mode)) {
    checkLinkedFolder(folder);
    return;
  }
  try {
    platform::ensurePrivateFolder(folder);
  } catch (const std::exception& error) {
    // Any other exception is turned into fileWriteFailed, so callers see a single error kind.
    throw RecorderError::fileWriteFailed(error.what());
  }
}

class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : path_(path) {
    // With O_EXCL and O_NOFOLLOW, an existing file or link at the path makes this fail instead of
    // being opened.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw RecorderError::fileWriteFailed(errnoText("cannot create", path, errno));
  }
  // A file that was not finished is removed, so a truncated file never passes for a recording.
  ~OpenFile() {
    // A descriptor that is still open means finish() never ran.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // write() may take fewer bytes than asked, so the loop advances past what was written; an
      // interrupted call is retried.
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw RecorderError::fileWriteFailed(errnoText("cannot write", path_, errno));
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  void finish() {
    const int fd = fd_;
    // fd_ is cleared before close(), so the destructor neither closes nor unlinks again, whether
    // close() succeeds or not.
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      ::unlink(path_.c_str());
      throw RecorderError::fileWriteFailed(errnoText("cannot finish", path_, error));
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

std::int16_t WAVWriter::pcmValue(float sample) {
  // NaN is handled first because it does not order against the clamp bounds.
  if (std::isnan(sample)) return 0;
  // 0.5 × 32768 = 16384. 1.0 gives 32768, which the min below caps at 32767. −1.0 gives −32768,
  // which fits.
  const float scaled = std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32768.0f);
  return static_cast<std::int16_t>(std::min(scaled, 32767.0f));
}

void WAVWriter::write(std::span<const float> samples, const fs::path& path) const {
  if (samples.empty()) throw RecorderError::fileWriteFailed("no samples to write");
  // Two bytes per 16-bit sample.
  const std::uint64_t dataBytes = std::uint64_t{2} * samples.size();
  // The RIFF size field holds dataBytes + 36 and must fit in 32 bits, which allows at most
  // 2,147,483,629 samples.
  if (dataBytes > std::numeric_limits<std::uint32_t>::max() - (kHeaderSize - 8)) {
    throw RecorderError::fileWriteFailed("recording too long for a WAV file");
  }
  if (path.filename().empty()) throw RecorderError::fileWriteFailed("no file name given");

  std::vector<std::uint8_t> bytes;
  try {
    // resize zero-fills the buffer, and the header and samples then overwrite all of it.
    bytes.resize(kHeaderSize + dataBytes);
  } catch (const std::bad_alloc&) {
    throw RecorderError::fileWriteFailed("out of memory");
  }
  std::uint8_t* header = bytes.data();
  std::memcpy(header + 0, "RIFF", 4);
  // The RIFF size counts every byte after its own 8-byte "RIFF" and size fields.
  putU32(header + 4, static_cast<std::uint32_t>(bytes.size() - 8));
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  // The "fmt " chunk is 16 bytes long for plain PCM.
  putU32(header + 16, 16);
  putU16(header + 20, 1);  // integer PCM
  putU16(header + 22, kChannels);
  putU32(header + 24, kSampleRate);
  // The byte rate is 16000 × 1 × 2 = 32000, and the block align below is 2.
  putU32(header + 28, kSampleRate * kChannels * (kBitsPerSample / 8));
  putU16(header + 32, kChannels * (kBitsPerSample / 8));
  putU16(header + 34, kBitsPerSample);
  std::memcpy(header + 36, "data", 4);
  putU32(header + 40, static_cast<std::uint32_t>(dataBytes));
  std::uint8_t* out = header + kHeaderSize;
  for (float sample : samples) {
    // The cast keeps the two's-complement bit pattern, so −1 is written as ff ff.
    putU16(out, static_cast<std::uint16_t>(pcmValue(sample)));
    out += 2;
  }

  fs::path folder = path.parent_path();
  // A bare file name is written into the current directory.
  if (folder.empty()) folder = ".";
  makeFolder(folder, folder_);
  // The file is created only after the folder has passed its checks.
  OpenFile file(path);
  file.writeAll(bytes.data(), bytes.size());
  file.finish();
}

}  // namespace quorvane
