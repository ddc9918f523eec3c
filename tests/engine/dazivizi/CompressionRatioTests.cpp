/*
 * Checks compressionRatio for token lists and for text against a reference length taken directly
 * from zlib's raw DEFLATE. The ratio is the input's byte count divided by its compressed length.
 * Tokens are packed as four little-endian bytes each, and text is counted in UTF-8 bytes. Further
 * cases cover one token, repeated versus increasing runs, an empty list, an empty text and a token
 * too wide for four bytes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include <zlib.h>

#include "engine/dazivizi/testing/EngineLogCapture.h"
#include "engine/dazivizi/utilities/TextUtilities.h"

namespace dazivizi {
namespace {

// The raw DEFLATE length of `bytes`, compressed independently of the code under test.
std::size_t rawDeflateLength(const std::string& bytes) {
  z_stream stream{};
  // Negative window bits select raw DEFLATE, with no zlib header or trailing checksum, so only the
  // compressed data itself is counted.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer for the worst case, which lets the single Z_FINISH call below
  // complete the whole stream.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  const auto length = stream.total_out;
  deflateEnd(&stream);
  return length;
}

TEST(CompressionRatioTest, TokensAreMeasuredAsLittleEndianIntegers) {
  const std::vector<std::int64_t> tokens = {50258, 50259, 50359, 1, 2, 3};
  std::string bytes;
  for (auto token : tokens) {
    // Each token contributes its low four bytes, lowest first: 50258 (0xC452) gives 0x52, 0xC4,
    // 0x00, 0x00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((token >> (8 * i)) & 0xff));
  }
  // Six tokens of four bytes each give the 24 bytes in the numerator.
  EXPECT_FLOAT_EQ(compressionRatio(tokens), 24.0f / static_cast<float>(rawDeflateLength(bytes)));

  EXPECT_LT(compressionRatio(std::vector<std::int64_t>{7}), 1.0f);
  const std::vector<std::int64_t> repeated(200, 440);
  std::vector<std::int64_t> increasing(200);
  std::iota(increasing.begin(), increasing.end(), 1000);
  // 200 equal tokens are 800 bytes of one repeated pattern, so the ratio must clear 12.
  EXPECT_GT(compressionRatio(repeated), 2.4f * 5);
  EXPECT_LT(compressionRatio(increasing) * 4, compressionRatio(repeated));
  // An empty token list gives zero, while the empty text below gives infinity.
  EXPECT_EQ(compressionRatio(std::vector<std::int64_t>{}), 0.0f);
  // 1 << 40 has set bits above the low four bytes; the expected ratio is infinity, not a finite
  // number.
  EXPECT_EQ(compressionRatio(std::vector<std::int64_t>{std::int64_t{1} << 40}),
            std::numeric_limits<float>::infinity());
}

TEST(CompressionRatioTest, TextsCountUtf8Bytes) {
  testing::EngineLogCapture log;
  // Empty text is expected to give infinity without writing any log line.
  EXPECT_EQ(compressionRatio(std::string_view()), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(log.lines().empty());
  const std::string text = "ééééééééé\xC3\xA9";  // ten two-byte characters
  EXPECT_FLOAT_EQ(compressionRatio(text), 20.0f / static_cast<float>(rawDeflateLength(text)));
}

}  // namespace
}  // namespace dazivizi
