#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Replaces `path` with `contents` so that readers see the old file or the new one, never a mix,
// and a save that returned survives a power loss: a temporary file in the same folder is written,
// fsynced and given `mode`, renamed over `path`, and the folder is fsynced. On failure it throws
// std::system_error (or std::filesystem::filesystem_error), the old file is untouched and the
// temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0600);

// The whole file, or absent when it does not exist. Throws std::system_error on any other failure,
// and (EFBIG) when the file holds more than `maxBytes`, before reading more than that.
std::optional<std::string> readFileIfExists(
    const std::filesystem::path& path,
    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// fsync of a folder, after a rename or link inside it. Throws std::system_error.
void syncFolder(const std::filesystem::path& folder);

}  // namespace platform
