#include "modules/personalization/PersonalizationDocumentFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/Uuid.h"

namespace quorvane::personalization {

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates `folder` and every missing folder above it, asking for 0700; folders that exist keep
// their permissions. Each new folder's entry is synchronized in its parent: without it, the
// first save, reported as done, could vanish with its folder after a power loss.
void createFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      platform::syncFolder(partial.parent_path());
      continue;
    }
    if (errno != EEXIST) throwErrno("The folder " + partial.string() + " could not be created");
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0)
      throwErrno("The folder " + partial.string() + " is unavailable");
    if (!S_ISDIR(info.st_mode)) {
      throw std::system_error(ENOTDIR, std::generic_category(),
                              "The folder " + partial.string() + " could not be created");
    }
  }
}

void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("The temporary file could not be written");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Pretty-printed with the keys of every object in ascending order (nlohmann's objects are
// ordered maps). Text that is not UTF-8 is refused rather than silently replaced.
std::string encodedDocument(nlohmann::json items) {
  nlohmann::json document{{"version", 1}, {"items", std::move(items)}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

}  // namespace

void replaceByRenaming(const std::filesystem::path& temporary,
                       const std::filesystem::path& destination) {
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    throwErrno("The document could not be replaced");
  platform::syncFolder(destination.parent_path());
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  return platform::readFileIfExists(file, kMaxDocumentBytes);
}

bool isLocalFileLocation(const std::filesystem::path& fileURL) {
  return !fileURL.empty() && fileURL.is_absolute();
}

DocumentContents decodedDocument(const std::string& bytes) {
  // Any valid JSON with the required members is read, so a repeated member is no error.
  nlohmann::json document = platform::json::parse(bytes, platform::json::DuplicateKeys::keepLast);
  platform::json::ObjectReader reader(document, "");
  std::int64_t version = reader.requireInteger("version");
  reader.requireArray("items");
  return {version, std::move(document["items"])};
}

void writeDocument(const std::filesystem::path& fileURL, std::string_view temporaryPrefix,
                   const std::function<nlohmann::json()>& encodeItems,
                   const ReplaceFile& replaceFile) {
  std::filesystem::path temporary =
      fileURL.parent_path() /
      (std::string(temporaryPrefix) + platform::Uuid::random().uuidString() + ".tmp");
  int descriptor = -1;
  bool created = false;
  auto cleanUp = [&] {
    if (created) ::unlink(temporary.c_str());
    if (descriptor >= 0) ::close(std::exchange(descriptor, -1));
  };
  try {
    createFolders(fileURL.parent_path());
    std::string bytes = encodedDocument(encodeItems());
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) throwErrno("The temporary file could not be created");
    created = true;
    // The mode passed to open() is narrowed by the umask; the document is 0600 whatever it is.
    if (::fchmod(descriptor, 0600) != 0) throwErrno("The temporary file could not be protected");
    writeAll(descriptor, bytes);
    if (::fsync(descriptor) != 0) throwErrno("The temporary file could not be synchronized");
    if (::close(std::exchange(descriptor, -1)) != 0)
      throwErrno("The temporary file could not be closed");
    replaceFile(temporary, fileURL);
  } catch (...) {
    cleanUp();
    throw;
  }
  // The replace moved the temporary file's name away.
  cleanUp();
}

std::string currentExceptionDescription() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

}  // namespace quorvane::personalization
