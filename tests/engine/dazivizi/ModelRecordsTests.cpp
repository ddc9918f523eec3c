/*
 * Tests the typed records that wrap model features. Each input record exposes exactly its own
 * model's feature names and returns the arrays it was built with. Output records read named arrays
 * either from their constructor arguments or from a prediction's feature provider. Optional
 * outputs are reported as absent, while a required output that is missing throws. The last test
 * loads a scripted model from a temporary folder, predicts with a decoder input record and reads
 * the scripted logits back through an output record.
 */
#include <gtest/gtest.h>

#include "engine/dazivizi/core/AudioEncoderRecords.h"
#include "engine/dazivizi/core/MelSpectrogramRecords.h"
#include "engine/dazivizi/core/TextDecoderCachePrefillRecords.h"
#include "engine/dazivizi/core/TextDecoderRecords.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

using namespace dazivizi;
using platform::ml::DataType;
using platform::ml::MultiArray;
using Names = std::set<std::string>;

namespace {

// Builds a 1x2 array holding the given value in element 0, so each feature in a record can be told
// apart by reading that element; the type defaults to float16.
MultiArray array(double value, DataType type = DataType::float16) {
  MultiArray result({1, 2}, type);
  result.setDoubleValue(0, value);
  return result;
}

// Numbers the seven decoder features 1 through 7 in constructor order, with the first two as
// int32; the loop in the first test relies on feature i reading i + 1.
TextDecoderInput decoderInput() {
  return TextDecoderInput(array(1, DataType::int32), array(2, DataType::int32), array(3), array(4),
                          array(5), array(6), array(7));
}

}  // namespace

TEST(ModelRecords, InputRecordsExposeExactlyTheirFeatureNames) {
  const TextDecoderInput decoder = decoderInput();
  // The decoder model's input names, written out: the record must offer exactly these.
  const char* decoderNames[] = {"input_ids",
                                "cache_length",
                                "key_cache",
                                "value_cache",
                                "kv_cache_update_mask",
                                "encoder_output_embeds",
                                "decoder_key_padding_mask"};
  // The comparison is between sets, so order is ignored, but any extra or missing name fails.
  EXPECT_EQ(decoder.featureNames(), Names(std::begin(decoderNames), std::end(decoderNames)));
  for (std::size_t i = 0; i < std::size(decoderNames); ++i) {
    const auto value = decoder.featureValue(decoderNames[i]);
    ASSERT_TRUE(value.has_value()) << decoderNames[i];
    // This proves the constructor's argument order matches the name order; for example,
    // "key_cache" at index 2 must read 3.
    EXPECT_EQ(value->multiArrayValue()->doubleValue(0), static_cast<double>(i + 1));
  }
  // Names that belong to other records, such as the prefill's "task" or the decoder's output
  // "logits", are not answered by this input record.
  EXPECT_FALSE(decoder.featureValue("task").has_value());
  EXPECT_FALSE(decoder.featureValue("logits").has_value());

  const TextDecoderCachePrefillInput prefill(array(1, DataType::int32), array(2, DataType::int32));
  EXPECT_EQ(prefill.featureNames(), (Names{"task", "language"}));
  EXPECT_FALSE(prefill.featureValue("input_ids").has_value());

  EXPECT_EQ(MelSpectrogramInput(array(0)).featureNames(), Names{"audio"});
  EXPECT_EQ(AudioEncoderInput(array(0)).featureNames(), Names{"melspectrogram_features"});
  EXPECT_FALSE(AudioEncoderInput(array(0)).featureValue("audio").has_value());

  // Built from a ShapedArray<float> instead of a MultiArray, the audio field comes out as float32
  // rather than the helper's float16 default.
  const MelSpectrogramInput typed(platform::ml::ShapedArray<float>{{3}, {0.5f, 1, 2}});
  EXPECT_EQ(typed.audio().dataType(), DataType::float32);
}

TEST(ModelRecords, InputFieldsShareTheCallersArraysAndCanBeReplaced) {
  TextDecoderInput input = decoderInput();
  // The getter's array shares storage with the record, so writing 42 into it is seen through
  // featureValue.
  MultiArray ids = input.input_ids();
  ids.setDoubleValue(0, 42);
  EXPECT_EQ(input.featureValue("input_ids")->multiArrayValue()->doubleValue(0), 42);
  input.set_cache_length(array(9, DataType::int32));
  EXPECT_EQ(input.featureValue("cache_length")->multiArrayValue()->doubleValue(0), 9);
}

TEST(ModelRecords, OutputRecordsReadThePredictionsArrays) {
  // Built from three arrays and no alignment weights, both optional accessors return empty and
  // featureNames lists only the three arrays given.
  const TextDecoderOutput withoutWeights(array(1), array(2), array(3));
  EXPECT_EQ(withoutWeights.logits().doubleValue(0), 1);
  EXPECT_EQ(withoutWeights.key_cache_updates().doubleValue(0), 2);
  // The ShapedArray view holds float16 scalars, read here through toFloat.
  EXPECT_EQ(withoutWeights.value_cache_updatesShapedArray().scalars.front().toFloat(), 3.0f);
  EXPECT_FALSE(withoutWeights.alignment_heads_weights().has_value());
  EXPECT_FALSE(withoutWeights.alignment_heads_weightsShapedArray().has_value());
  EXPECT_EQ(withoutWeights.featureNames(),
            (Names{"logits", "key_cache_updates", "value_cache_updates"}));

  // A record built from a provider reports every name the provider holds, including "extra", which
  // no accessor reads.
  auto provider = std::make_shared<platform::ml::DictionaryFeatureProvider>();
  provider->set("logits", platform::ml::FeatureValue(array(1)));
  provider->set("alignment_heads_weights", platform::ml::FeatureValue(array(8)));
  provider->set("extra", platform::ml::FeatureValue(std::int64_t{1}));
  const TextDecoderOutput fromPrediction(provider);
  EXPECT_EQ(fromPrediction.featureNames(), (Names{"logits", "alignment_heads_weights", "extra"}));
  EXPECT_EQ(fromPrediction.alignment_heads_weights()->doubleValue(0), 8);
  // Unlike the optional alignment weights, a required output missing from the provider throws
  // ModelError instead of returning empty.
  EXPECT_THROW(fromPrediction.key_cache_updates(), platform::ml::ModelError);

  const TextDecoderCachePrefillOutput prefill(array(4), array(5));
  EXPECT_EQ(prefill.key_cache_prefill().doubleValue(0), 4);
  // The ShapedArray view keeps the 1x2 shape that array() gave, so it has two scalars.
  EXPECT_EQ(prefill.value_cache_prefillShapedArray().shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(MelSpectrogramOutput(array(6)).melspectrogramFeatures().doubleValue(0), 6);
  EXPECT_EQ(MelSpectrogramOutput(array(6)).melspectrogram_featuresShapedArray().scalars.size(), 2u);
  EXPECT_EQ(AudioEncoderOutput(array(7)).encoder_output_embeds().doubleValue(0), 7);
}

TEST(ModelRecords, ADecoderPredictionRunsThroughTheRecords) {
  using namespace platform::ml::testing;
  TemporaryModelFolder folder;
  // The manifest declares the seven decoder inputs and four outputs; only the fourth output is
  // passed the extra true argument.
  auto document = manifest(
      "scripted",
      nlohmann::json::array({arrayFeature("input_ids", "int32", {1, 2}),
                             arrayFeature("cache_length", "int32", {1, 2}),
                             arrayFeature("key_cache", "float16", {1, 2}),
                             arrayFeature("value_cache", "float16", {1, 2}),
                             arrayFeature("kv_cache_update_mask", "float16", {1, 2}),
                             arrayFeature("encoder_output_embeds", "float16", {1, 2}),
                             arrayFeature("decoder_key_padding_mask", "float16", {1, 2})}),
      nlohmann::json::array({arrayFeature("logits", "float16", {1, 1, 3}),
                             arrayFeature("key_cache_updates", "float16", {1, 2}),
                             arrayFeature("value_cache_updates", "float16", {1, 2}),
                             arrayFeature("alignment_heads_weights", "float16", {1, 2}, true)}));
  // Logits get explicit values and the cache updates get constant fills; the alignment weights get
  // no script, so the output record reports them as absent.
  document["scripted"] = {{"outputs",
                           {{"logits", {{"values", {0.5, 1.5, -1}}}},
                            {"key_cache_updates", {{"fill", 1}}},
                            {"value_cache_updates", {{"fill", 2}}}}}};
  const auto model = platform::ml::Model::load(folder.writeModel("TextDecoder", document));
  // The input record is passed straight to prediction, and the returned provider is wrapped by an
  // output record.
  const TextDecoderOutput output(model->prediction(decoderInput()));
  EXPECT_EQ(output.logits().doubleValues(), (std::vector<double>{0.5, 1.5, -1}));
  EXPECT_FALSE(output.alignment_heads_weights().has_value());
}
