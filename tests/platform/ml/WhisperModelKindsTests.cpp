#include <gtest/gtest.h>

#include <string>

#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using namespace platform::ml;
using platform::ml::testing::arrayFeature;
using platform::ml::testing::manifest;
using platform::ml::testing::TemporaryModelFolder;

namespace {

nlohmann::json encoderManifest(nlohmann::json parameters) {
  auto document = manifest("whisper-encoder",
                           {arrayFeature("melspectrogram_features", "float32", {1, 4, 1, 8})},
                           {arrayFeature("encoder_output_embeds", "float32", {1, 8, 1, 4})});
  document["whisper-encoder"] = std::move(parameters);
  return document;
}

struct ParameterCase {
  const char* name;
  nlohmann::json parameters;
  const char* message;
};
void PrintTo(const ParameterCase& value, std::ostream* out) {
  *out << value.name;
}

class EncoderParameters : public ::testing::TestWithParam<ParameterCase> {};

}  // namespace

TEST_P(EncoderParameters, AreRefusedWithTheManifestNamed) {
  TemporaryModelFolder folder;
  folder.writeFile("outside.safetensors", "");
  const auto url = folder.writeModel("AudioEncoder", encoderManifest(GetParam().parameters));
  try {
    Model::load(url);
    FAIL() << "loaded";
  } catch (const ModelError& error) {
    EXPECT_EQ(error.code(), ModelError::Code::invalidManifest);
    EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhisperKinds, EncoderParameters,
    ::testing::Values(
        ParameterCase{"WeightsOutsideTheFolder",
                      {{"weights", "../outside.safetensors"}, {"layers", 1}, {"heads", 2}},
                      "a file name inside the model folder"},
        ParameterCase{"NoLayers", {{"weights", "w.safetensors"}, {"heads", 2}}, "layers"},
        ParameterCase{"ZeroHeads",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 0}},
                      "from 1 to 4096"},
        ParameterCase{"WidthNotAMultipleOfTheHeads",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 3}},
                      "multiple of the heads"},
        ParameterCase{"MissingWeightsFile",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 2}},
                      "w.safetensors"},
        ParameterCase{"UnknownParameter",
                      {{"weights", "w.safetensors"}, {"layers", 1}, {"heads", 2}, {"x", 1}},
                      "x"}),
    [](const auto& info) { return std::string(info.param.name); });
