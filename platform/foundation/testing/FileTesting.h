#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `bytes` as the whole file, creating the folders above it.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The permission bits of the file or folder, e.g. 0600.
unsigned permissions(const std::filesystem::path& path);

}  // namespace platform::testing
