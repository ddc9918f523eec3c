/*
 * Measures how compressible a token list or a text is, as its size over the size of its raw
 * DEFLATE output. The token overload packs each id into four little-endian bytes in a thread-local
 * buffer, the text overload uses the text's bytes directly, and both pass the bytes to `ratio`.
 * `ratio` compresses them with its thread's `Deflater` and divides input length by output length.
 * Every failure path answers positive infinity.
 */
#include "engine/dazivizi/utilities/TextUtilities.h"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <zlib.h>

#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// One raw DEFLATE stream per thread, reset between uses: the decoder measures after every token,
// and setting a stream up costs more than compressing a window's few hundred bytes.
class Deflater {
 public:
  Deflater() {
    // A negative window size (-MAX_WBITS) asks zlib for raw DEFLATE without header or checksum, so
    // only compressed data is counted. A failed set-up is kept in `status_` and reported on every
    // later use.
    status_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY);
  }
  ~Deflater() {
    // The stream is released only if it was set up.
    if (status_ == Z_OK) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The compressed length, or the error's description.
  std::optional<std::size_t> compressedLength(const unsigned char* bytes, std::size_t count,
                                              std::string& error) {
    // Resetting before each use throws away the previous input's state, so `total_out` counts this
    // input alone.
    if (status_ != Z_OK || deflateReset(&stream_) != Z_OK) {
      error = "the compressor could not be set up";
      return std::nullopt;
    }
    // `deflateBound` gives the largest possible output, so one `Z_FINISH` call always has room;
    // the buffer only grows and is reused.
    const uLong bound = deflateBound(&stream_, static_cast<uLong>(count));
    if (output_.size() < bound) output_.resize(bound);
    stream_.next_in = const_cast<unsigned char*>(bytes);
    stream_.avail_in = static_cast<uInt>(count);
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
    const int result = deflate(&stream_, Z_FINISH);
    if (result != Z_STREAM_END) {
      error = stream_.msg != nullptr ? stream_.msg : "compression did not finish";
      return std::nullopt;
    }
    return static_cast<std::size_t>(stream_.total_out);
  }

 private:
  z_stream stream_{};
  int status_ = Z_STREAM_ERROR;
  std::basic_string<unsigned char> output_;
};

float ratio(const unsigned char* bytes, std::size_t count) {
  // One compressor per thread, made on first use there, so threads never share a `z_stream`.
  thread_local Deflater deflater;
  std::string error;
  const auto compressed = deflater.compressedLength(bytes, count, error);
  if (!compressed) {
    Logging::debug({"Compression error: " + error}, "");
    return kInfinity;
  }
  // Example: 400 bytes compressing to 100 give 4.0. An empty token list reaches here with count 0
  // and answers 0.
  return static_cast<float>(count) / static_cast<float>(*compressed);
}

}  // namespace

float TextUtilities::compressionRatio(const std::vector<std::int64_t>& tokens) {
  // Reused between calls on the same thread; resized to four bytes per token each time.
  thread_local std::basic_string<unsigned char> bytes;
  bytes.resize(tokens.size() * 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::int64_t token = tokens[i];
    // The check runs before anything is compressed, so one id beyond 32 bits makes the whole list
    // infinity.
    if (token < std::numeric_limits<std::int32_t>::min() ||
        token > std::numeric_limits<std::int32_t>::max()) {
      return kInfinity;
    }
    // Negative ids keep their two's-complement bits, so -1 becomes FF FF FF FF; id 258 (0x102)
    // becomes 02 01 00 00, lowest byte first.
    const auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(token));
    for (int byte = 0; byte < 4; ++byte) {
      bytes[i * 4 + static_cast<std::size_t>(byte)] =
          static_cast<unsigned char>(value >> (8 * byte));
    }
  }
  return ratio(bytes.data(), bytes.size());
}

float TextUtilities::compressionRatio(std::string_view text) {
  if (text.empty()) return kInfinity;
  return ratio(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace dazivizi
