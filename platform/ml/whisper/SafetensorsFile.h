#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// A weights file of the safetensors layout: an 8-byte little-endian header length, a JSON
// header naming each tensor's data type ("F32", "F16"), shape and byte range
// ("data_offsets", relative to the end of the header), then the raw little-endian tensors.
// Opening checks the whole header against the file, so a hostile file is refused before any
// tensor is read: ranges outside the data or overlapping, shapes whose size overflows or
// disagrees with the range, unknown data types, a header longer than the file or than
// kMaxHeaderBytes. Every failure is a ModelError (invalidManifest) naming the file.
class SafetensorsFile {
 public:
  static constexpr std::uint64_t kMaxHeaderBytes = 16u << 20;

  enum class DType { f32, f16 };

  struct Tensor {
    DType dtype = DType::f32;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0;  // byte range within the data section
    std::uint64_t end = 0;
    std::int64_t count() const;
  };

  static SafetensorsFile open(const std::filesystem::path& file);

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, Tensor, std::less<>>& tensors() const { return tensors_; }
  const Tensor* find(std::string_view name) const;

  // The tensor's elements as float32, row-major. Throws ModelError when there is no tensor of
  // that name.
  std::vector<float> floats(std::string_view name) const;
  // The tensor's raw bytes as stored.
  std::span<const std::byte> bytes(std::string_view name) const;

 private:
  struct Mapping;
  const Tensor& require(std::string_view name) const;

  std::filesystem::path path_;
  std::shared_ptr<const Mapping> mapping_;
  std::uint64_t dataStart_ = 0;
  std::map<std::string, Tensor, std::less<>> tensors_;
};

std::string_view safetensorsDTypeName(SafetensorsFile::DType dtype);  // "F32", "F16"
std::size_t safetensorsDTypeSize(SafetensorsFile::DType dtype);

// One tensor to write: its raw little-endian bytes must hold exactly the shape's elements.
struct SafetensorsEntry {
  std::string name;
  SafetensorsFile::DType dtype = SafetensorsFile::DType::f32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;
};

// Creates `file` (replacing it) holding the safetensors preamble: the length of `header` (a
// JSON object's text), then the header padded with spaces so the data starts 8-byte aligned.
// The tensors' bytes follow on the returned stream.
std::ofstream createSafetensorsFile(const std::filesystem::path& file, std::string header);

// Writes the tensors, in the given order, to `file` (replacing it). Throws ModelError for an
// entry whose bytes disagree with its shape, std::filesystem::filesystem_error when the file
// cannot be written.
void writeSafetensors(const std::filesystem::path& file, std::span<const SafetensorsEntry> entries);

}  // namespace platform::ml
