#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The file work of the personalization document stores, which knows nothing of their items: the
// document's layout ({"items": [...], "version": 1}), reading it, and replacing it atomically.
namespace quorvane::personalization {

// Puts a finished temporary file in the place of the document; may throw anything.
using ReplaceFile = std::function<void(const std::filesystem::path& temporary,
                                       const std::filesystem::path& destination)>;
// The document's bytes, or absent when it (or a folder on its path) does not exist; may throw.
using LoadFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The default replace: rename(2) over the destination, then fsync of the folder, so that a save
// reported as done survives a power loss. Throws std::system_error.
void replaceByRenaming(const std::filesystem::path& temporary,
                       const std::filesystem::path& destination);
// Far above any dictionary or snippet list a person keeps.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{32} << 20;

// The default load: the whole file, absent when it does not exist. Throws std::system_error, also
// for a file larger than kMaxDocumentBytes.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// Only an absolute path counts as a local file: a relative one would follow the working folder.
bool isLocalFileLocation(const std::filesystem::path& fileURL);

// A decoded document whose items are not yet read.
struct DocumentContents {
  std::int64_t version = 0;
  // A JSON array.
  nlohmann::json items;
};

// Throws platform::JsonError when the bytes are no JSON object with an integer "version" and an
// array "items". Other members are ignored; of a repeated member the last occurrence counts.
DocumentContents decodedDocument(const std::string& bytes);

// Writes the document of version 1 with the items that `encodeItems` gives (a JSON array) to a
// new private temporary file named `temporaryPrefix` + UUID + ".tmp" next to `fileURL`, after
// creating the missing folders (0700), and hands it to `replaceFile`. Throws whatever stopped it;
// no temporary file of this call is left behind then.
void writeDocument(const std::filesystem::path& fileURL, std::string_view temporaryPrefix,
                   const std::function<nlohmann::json()>& encodeItems,
                   const ReplaceFile& replaceFile);

// Inside a catch block: the description of the exception being handled.
std::string currentExceptionDescription();

}  // namespace quorvane::personalization
