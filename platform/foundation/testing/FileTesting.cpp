/*
 * Small file helpers for tests, using binary streams so bytes are read and written unchanged.
 */
#include "platform/foundation/testing/FileTesting.h"

#include <fstream>
#include <sstream>

namespace platform::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned permissions(const std::filesystem::path& path) {
  // Masking with perms::mask keeps only the permission bits; e.g. a file made with 0600 gives 384.
  return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                               std::filesystem::perms::mask);
}

}  // namespace platform::testing
