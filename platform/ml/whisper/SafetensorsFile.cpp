/*
 * Reads and writes weights files made of an 8-byte little-endian header length, a JSON header and
 * a data section. open maps the whole file read-only and validates every tensor entry: dtype,
 * shape, offsets, exact byte length, and no overlap with other tensors. Only then does it store
 * the entries by name. The mapping is held in a shared Mapping, so the spans from bytes() point
 * straight into it for as long as it is held. createSafetensorsFile writes a padded header and
 * returns the stream for the caller to append data in header order; writeSafetensors does this for
 * byte buffers already in memory.
 */
#include "platform/ml/whisper/SafetensorsFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/foundation/StrictJson.h"
#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

namespace {

// Every fault found here is reported as an invalidManifest ModelError with the path in front.
// Being noreturn, it lets callers skip returns after it.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& reason) {
  throw ModelError(ModelError::Code::invalidManifest, fmt::format("{}: {}", file.string(), reason));
}

// Only these two names are known. Any other returns nullopt, and open rejects that tensor.
std::optional<SafetensorsFile::DType> dtypeNamed(std::string_view name) {
  if (name == "F32") return SafetensorsFile::DType::f32;
  if (name == "F16") return SafetensorsFile::DType::f16;
  return std::nullopt;
}

// Accepts a JSON unsigned number or a non-negative signed one. Negative numbers, fractions and
// non-numbers throw.
std::uint64_t requireUnsigned(const nlohmann::json& value, const std::string& where) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw JsonError(where + ": expected a non-negative whole number");
}

}  // namespace

// The file's bytes, mapped read-only for as long as the reader lives.
struct SafetensorsFile::Mapping {
  // Stays null with size 0 for an empty file, because no mapping is made for one. The destructor
  // then has nothing to unmap.
  const std::byte* data = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (data != nullptr && size > 0) ::munmap(const_cast<std::byte*>(data), size);
  }
};

// The product of the extents, 1 for an empty shape. open has already checked that this product
// fits.
std::int64_t SafetensorsFile::Tensor::count() const {
  std::int64_t count = 1;
  for (const auto extent : shape) count *= extent;
  return count;
}

std::string_view safetensorsDTypeName(SafetensorsFile::DType dtype) {
  switch (dtype) {
    case SafetensorsFile::DType::f32:
      return "F32";
    case SafetensorsFile::DType::f16:
      return "F16";
  }
  // Reached only for a value outside the enumerators.
  return "F32";
}

std::size_t safetensorsDTypeSize(SafetensorsFile::DType dtype) {
  switch (dtype) {
    case SafetensorsFile::DType::f32:
      return 4;
    case SafetensorsFile::DType::f16:
      return 2;
  }
  return 4;
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    fail(file, fmt::format("cannot be opened ({})", std::generic_category().message(errno)));
  }
  struct stat status {};
  // Directories, devices and pipes are rejected before mapping, since only a regular file has a
  // size to map.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    fail(file, "is not a regular file");
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(status.st_size);
  // An empty file is not mapped; the length check below then rejects it as too short.
  if (mapping->size > 0) {
    void* mapped = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
      ::close(descriptor);
      fail(file, "cannot be mapped");
    }
    mapping->data = static_cast<const std::byte*>(mapped);
  }
  ::close(descriptor);

  const std::uint64_t fileSize = mapping->size;
  if (fileSize < 8) fail(file, "is too short for a weights header");
  std::uint64_t headerLength = 0;
  // The header length is a little-endian 64-bit value, so byte 7 is shifted in first as the most
  // significant byte.
  for (int i = 7; i >= 0; --i) {
    headerLength = (headerLength << 8) | std::to_integer<std::uint64_t>(mapping->data[i]);
  }
  // The cap applies before the header text is touched, so a huge length is rejected without being
  // parsed.
  if (headerLength > kMaxHeaderBytes) {
    fail(file, fmt::format("the header of {} bytes is larger than the {} allowed", headerLength,
                           kMaxHeaderBytes));
  }
  // fileSize is at least 8 here, so the subtraction cannot wrap.
  if (headerLength > fileSize - 8) {
    fail(file, fmt::format("the header of {} bytes runs past the end of the file", headerLength));
  }

  SafetensorsFile result;
  result.path_ = file;
  result.dataStart_ = 8 + headerLength;
  // Tensor offsets are relative to the data section, so they are bounded by its size and not by
  // the file size.
  const std::uint64_t dataSize = fileSize - result.dataStart_;
  try {
    const std::string_view text(reinterpret_cast<const char*>(mapping->data + 8),
                                static_cast<std::size_t>(headerLength));
    const nlohmann::json header = json::parse(text);
    if (!header.is_object()) throw JsonError("the header is not a JSON object");
    for (const auto& [name, entry] : header.items()) {
      // The metadata entry only has to be an object; its contents are not read.
      if (name == "__metadata__") {
        if (!entry.is_object()) throw JsonError("__metadata__: expected an object");
        continue;
      }
      if (name.empty()) throw JsonError("a tensor has an empty name");
      const json::ObjectReader reader(entry, name);
      // An entry with any key beyond these three is rejected.
      reader.rejectUnknownKeys({"dtype", "shape", "data_offsets"});
      Tensor tensor;
      const std::string dtype = reader.requireString("dtype");
      const auto known = dtypeNamed(dtype);
      if (!known) {
        throw JsonError(
            fmt::format("{}: the data type \"{}\" is not one this runtime reads (F32, F16)",
                        reader.pathOf("dtype"), dtype));
      }
      tensor.dtype = *known;
      std::int64_t count = 1;
      const auto& shape = reader.requireArray("shape");
      for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::uint64_t extent =
            requireUnsigned(shape[i], fmt::format("{}[{}]", reader.pathOf("shape"), i));
        // An extent above the int64 maximum is rejected before the cast, and the multiplication is
        // checked so the count cannot wrap.
        if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            __builtin_mul_overflow(count, static_cast<std::int64_t>(extent), &count)) {
          throw JsonError(reader.pathOf("shape") + ": the element count overflows");
        }
        tensor.shape.push_back(static_cast<std::int64_t>(extent));
      }
      std::uint64_t byteLength = 0;
      // The byte length is checked separately, because a count that fits can still overflow when
      // multiplied by the element size.
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(count),
                                 static_cast<std::uint64_t>(safetensorsDTypeSize(tensor.dtype)),
                                 &byteLength)) {
        throw JsonError(reader.pathOf("shape") + ": the byte length overflows");
      }
      const auto& offsets = reader.requireArray("data_offsets");
      if (offsets.size() != 2)
        throw JsonError(reader.pathOf("data_offsets") + ": expected [begin, end]");
      tensor.begin = requireUnsigned(offsets[0], reader.pathOf("data_offsets") + "[0]");
      tensor.end = requireUnsigned(offsets[1], reader.pathOf("data_offsets") + "[1]");
      // begin equal to end is allowed and describes a tensor that holds no bytes.
      if (tensor.begin > tensor.end || tensor.end > dataSize) {
        throw JsonError(fmt::format("{}: the range [{}, {}] lies outside the {} bytes of data",
                                    reader.pathOf("data_offsets"), tensor.begin, tensor.end,
                                    dataSize));
      }
      // The range must be exactly as long as the shape needs. For example, F16 of shape [2, 3]
      // needs 6 × 2 = 12 bytes.
      if (tensor.end - tensor.begin != byteLength) {
        throw JsonError(fmt::format("{}: the shape {} needs {} bytes, the range holds {}", name,
                                    shape.dump(), byteLength, tensor.end - tensor.begin));
      }
      result.tensors_.emplace(name, std::move(tensor));
    }
  } catch (const JsonError& error) {
    fail(file, error.what());
  }

  // Pointers into the map stay valid while it is sorted, since the map itself is not changed.
  std::vector<std::pair<const std::string*, const Tensor*>> byStart;
  for (const auto& [name, tensor] : result.tensors_) byStart.emplace_back(&name, &tensor);
  std::sort(byStart.begin(), byStart.end(),
            [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
  // Each range is compared with the non-empty one reaching furthest before it, so an empty tensor
  // in between cannot hide an overlap. Empty tensors own no bytes.
  std::optional<std::size_t> furthest;
  for (std::size_t i = 0; i < byStart.size(); ++i) {
    const auto& next = *byStart[i].second;
    if (next.begin == next.end) continue;
    if (furthest) {
      const auto& previous = *byStart[*furthest].second;
      // Touching ranges such as [0, 8) and [8, 16) pass, while [0, 8) and [4, 12) fail.
      if (next.begin < previous.end) {
        fail(file, fmt::format("the tensors \"{}\" and \"{}\" overlap", *byStart[*furthest].first,
                               *byStart[i].first));
      }
      if (next.end <= previous.end) continue;
    }
    furthest = i;
  }
  // The mapping is handed over only after every check passes. On any failure the local shared
  // pointer goes away and the destructor unmaps the file.
  result.mapping_ = std::move(mapping);
  return result;
}

// Returns null when the name is absent; require is the throwing variant.
const SafetensorsFile::Tensor* SafetensorsFile::find(std::string_view name) const {
  const auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : &found->second;
}

const SafetensorsFile::Tensor& SafetensorsFile::require(std::string_view name) const {
  const Tensor* tensor = find(name);
  if (tensor == nullptr) fail(path_, fmt::format("has no tensor \"{}\"", name));
  return *tensor;
}

// The span points into the mapping and stays valid only while the mapping is held.
std::span<const std::byte> SafetensorsFile::bytes(std::string_view name) const {
  const Tensor& tensor = require(name);
  return {mapping_->data + dataStart_ + tensor.begin,
          static_cast<std::size_t>(tensor.end - tensor.begin)};
}

// F32 bytes are copied as they are, and F16 values are widened through Half. Either way the vector
// has one float per element.
std::vector<float> SafetensorsFile::floats(std::string_view name) const {
  const Tensor& tensor = require(name);
  const auto raw = bytes(name);
  std::vector<float> values(static_cast<std::size_t>(tensor.count()));
  switch (tensor.dtype) {
    case DType::f32:
      // A tensor with no elements has an empty range, and the guard skips memcpy for it.
      if (!raw.empty()) std::memcpy(values.data(), raw.data(), raw.size());
      break;
    case DType::f16:
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, raw.data() + 2 * i, 2);
        values[i] = Half::fromBits(bits).toFloat();
      }
      break;
  }
  return values;
}

std::ofstream createSafetensorsFile(const std::filesystem::path& file, std::string header) {
  // The header is padded with spaces to a multiple of 8 bytes. For example, 61 bytes get 3 spaces
  // to make 64, so the data section starts at an offset that is a multiple of 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  char length[8];
  std::uint64_t size = header.size();
  // The length is written little-endian, least significant byte first, matching how open reads it.
  for (char& byte : length) {
    byte = static_cast<char>(size & 0xffu);
    size >>= 8;
  }
  stream.write(length, 8);
  stream.write(header.data(), static_cast<std::streamsize>(header.size()));
  // The stream is left at the start of the data section, and the caller must append the tensors'
  // bytes in the same order as the header's offsets.
  return stream;
}

void writeSafetensors(const std::filesystem::path& file,
                      std::span<const SafetensorsEntry> entries) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const auto& entry : entries) {
    std::int64_t count = 1;
    for (const auto extent : entry.shape) count *= extent;
    const std::uint64_t length =
        static_cast<std::uint64_t>(count) * safetensorsDTypeSize(entry.dtype);
    // Each buffer must be exactly as long as its shape and dtype need, because the offsets are
    // derived from the shapes and not from the buffers.
    if (length != entry.bytes.size()) {
      throw ModelError(ModelError::Code::invalidShape,
                       fmt::format("{}: {} bytes for {} elements of {}", entry.name,
                                   entry.bytes.size(), count, safetensorsDTypeName(entry.dtype)));
    }
    header[entry.name] = {{"dtype", safetensorsDTypeName(entry.dtype)},
                          {"shape", entry.shape},
                          {"data_offsets", {offset, offset + length}}};
    offset += length;
  }
  std::ofstream stream = createSafetensorsFile(file, header.dump());
  for (const auto& entry : entries) {
    stream.write(reinterpret_cast<const char*>(entry.bytes.data()),
                 static_cast<std::streamsize>(entry.bytes.size()));
  }
  stream.flush();
  // Write failures surface as filesystem_error here, after the flush, and not as a ModelError.
  if (!stream) {
    throw std::filesystem::filesystem_error("cannot write the weights", file,
                                            std::make_error_code(std::errc::io_error));
  }
}

}  // namespace platform::ml
