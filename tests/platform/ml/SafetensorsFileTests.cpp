/*
 * Feeds SafetensorsFile::open files built byte by byte whose length prefix, header JSON or tensor
 * ranges are malformed. Each must fail with invalidManifest and a message naming both the fault
 * and the file. weightsFile lays out the 8-byte length, the header and zeroed data. The last test
 * writes real tensors with writeSafetensors and reads them back as floats, with float16 ones
 * widened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ml/Half.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"

using namespace platform::ml;
using platform::ml::testing::TemporaryModelFolder;

namespace {

// A file of an 8-byte length `declared` (the header's own length unless given), the header text
// and `dataBytes` zero bytes of tensor data.
std::string weightsFile(const std::string& header, std::size_t dataBytes,
                        std::optional<std::uint64_t> declared = std::nullopt) {
  // The length is written least significant byte first, so the 2-byte header "{}" gives 02
  // followed by seven zero bytes. Passing declared lets a case claim a length the header does not
  // have.
  std::uint64_t length = declared.value_or(header.size());
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xffu);
    length >>= 8;
  }
  return bytes + header + std::string(dataBytes, '\0');
}

// A single malformed file. An empty message is found in any error text, so such cases check only
// the code and the file name.
struct HostileCase {
  const char* name;
  std::string contents;
  const char* message;  // a part of the error's text
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const HostileCase& value, std::ostream* out) {
  *out << value.name;
}

class HostileWeights : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(HostileWeights, AreRefusedBeforeAnyTensorIsRead) {
  TemporaryModelFolder folder;
  const auto file = folder.writeFile("weights.safetensors", GetParam().contents);
  try {
    // open must throw; reaching FAIL means a malformed file was accepted.
    SafetensorsFile::open(file);
    FAIL() << "opened";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
    // Every refusal also names the file it came from.
    EXPECT_NE(std::string(error.what()).find("weights.safetensors"), std::string::npos);
  }
}

// Each case breaks one rule. Three bytes cannot hold the 8-byte length. A declared length of 1000
// runs past a 2-byte header. The range [0, 8) needs 8 data bytes where only 4 exist. "b" starting
// at 4 meets "a" ending at 8. 2^32 × 2^32 × 4 elements overflow the count. Shape [3] of F32 needs
// 12 bytes against an 8-byte range.
INSTANTIATE_TEST_SUITE_P(
    SafetensorsFile, HostileWeights,
    ::testing::Values(
        HostileCase{"ShorterThanTheLength", "\x04\0\0", "too short"},
        HostileCase{"HeaderPastTheEnd", weightsFile("{}", 0, 1000), "past the end"},
        HostileCase{"OversizedHeader", weightsFile("{}", 0, std::uint64_t{1} << 40), "larger"},
        HostileCase{"NotJson", weightsFile("{\"a\": ", 0), ""},
        HostileCase{"RangeOutsideTheData",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
                    "outside"},
        HostileCase{"ReversedRange",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", 8),
                    "outside"},
        HostileCase{"OverlappingTensors",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                                R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                                12),
                    "overlap"},
        // An empty tensor between two ranges does not hide their overlap.
        HostileCase{"OverlapBehindAnEmptyTensor",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},)"
                                R"("e":{"dtype":"F32","shape":[0],"data_offsets":[4,4]},)"
                                R"("b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})",
                                16),
                    "overlap"},
        HostileCase{"CountOverflows",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4],)"
                                R"("data_offsets":[0,0]}})",
                                0),
                    "overflows"},
        HostileCase{"ByteLengthOverflows",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[4611686018427387904],)"
                                R"("data_offsets":[0,0]}})",
                                0),
                    "overflows"},
        HostileCase{"ShapeDisagreesWithTheRange",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
                    "needs 12 bytes"},
        HostileCase{"UnknownDataType",
                    weightsFile(R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,1]}})", 1),
                    "\"Q4\""},
        HostileCase{"NegativeExtent",
                    weightsFile(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,0]}})", 0),
                    "non-negative"},
        HostileCase{
            "UnknownKey",
            weightsFile(R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4],"x":1}})", 4), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SafetensorsFile, ReadsWhatItWroteAsFloats) {
  TemporaryModelFolder folder;
  const std::vector<float> singles = {1.5f, -2.0f, 0.25f, 3.0f, 7.0f, -0.5f};
  std::vector<std::uint16_t> halves;
  for (const float value : {0.5f, -1.0f, 65504.0f}) halves.push_back(Half(value).bits());
  // Holds a 2 × 3 float32 matrix, three halves stored as their bit patterns, and a 0 × 4 tensor
  // with no bytes at all.
  const SafetensorsEntry entries[] = {
      {"matrix", SafetensorsFile::DType::f32, {2, 3}, std::as_bytes(std::span(singles))},
      {"halves", SafetensorsFile::DType::f16, {3}, std::as_bytes(std::span(halves))},
      {"empty", SafetensorsFile::DType::f32, {0, 4}, {}}};
  const auto file = folder.path() / "weights.safetensors";
  writeSafetensors(file, entries);

  const auto weights = SafetensorsFile::open(file);
  EXPECT_EQ(weights.tensors().size(), 3u);
  EXPECT_EQ(weights.find("matrix")->shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(weights.floats("matrix"), singles);
  // float16 tensors come back widened. 65504, the largest finite half, survives exactly.
  EXPECT_EQ(weights.floats("halves"), (std::vector<float>{0.5f, -1.0f, 65504.0f}));
  // A tensor with a zero extent reads as an empty vector.
  EXPECT_TRUE(weights.floats("empty").empty());
  // A name absent from the header throws instead of returning nothing.
  EXPECT_THROW(weights.floats("missing"), ModelError);
}
