/*
 * Checks that ScriptedDecoderModel::history reads back the tokens a decoder's caches hold. The
 * helpers build the inputs of one decoder step and encode each written token in three key
 * channels, with the value cache holding their negation. history returns one entry per column:
 * cached tokens, the input token at the cache length, and negative codes where a column is stale,
 * inconsistent or never written.
 */
#include <gtest/gtest.h>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/ScriptedDecoderModel.h"

using namespace platform::ml;

namespace {

// Decoder inputs over a cache of 6 positions, 3 wide; position `current` is being written.
DictionaryFeatureProvider inputs(std::int64_t token, std::int64_t current, std::int64_t updateAt,
                                 std::int64_t openUpTo) {
  MultiArray keys({1, 3, 1, 6}, DataType::float16);
  MultiArray values({1, 3, 1, 6}, DataType::float16);
  MultiArray padding({1, 6}, DataType::float16);
  MultiArray update({1, 6}, DataType::int32);
  for (std::int64_t p = 0; p < 6; ++p) {
    // Columns up to openUpTo get 0 in the padding mask and the rest get −10000. The update mask is
    // 1 only at updateAt.
    padding.setDoubleValue(p, p <= openUpTo ? 0 : -10000);
    update.setDoubleValue(p, p == updateAt ? 1 : 0);
  }
  DictionaryFeatureProvider provider;
  provider.set("key_cache", FeatureValue(keys));
  provider.set("value_cache", FeatureValue(values));
  provider.set("decoder_key_padding_mask", FeatureValue(padding));
  provider.set("kv_cache_update_mask", FeatureValue(update));
  MultiArray ids({1}, DataType::int32);
  ids.setDoubleValue(0, static_cast<double>(token));
  MultiArray length({1}, DataType::int32);
  length.setDoubleValue(0, static_cast<double>(current));
  provider.set("input_ids", FeatureValue(ids));
  provider.set("cache_length", FeatureValue(length));
  return provider;
}

// Writes the code of `token` for `position` at cache column `column`.
void write(DictionaryFeatureProvider& provider, std::int64_t column, std::int64_t token,
           std::int64_t position, bool agree = true) {
  // MultiArray copies share storage, so writing through these copies changes the caches held by
  // the provider.
  auto keys = *provider.featureValue("key_cache")->multiArrayValue();
  auto values = *provider.featureValue("value_cache")->multiArrayValue();
  // A token is split into token % 512 and token / 512, followed by position + 1. For example,
  // 50258 at position 0 gives 82, 98 and 1.
  const double parts[3] = {static_cast<double>(token % 512), static_cast<double>(token / 512),
                           static_cast<double>(position + 1)};
  for (std::int64_t e = 0; e < 3; ++e) {
    keys.setValue<Half>({0, e, 0, column}, Half(static_cast<float>(parts[e])));
    // The value cache holds the negated parts. With agree false it holds zeros, so key and value
    // no longer match.
    values.setValue<Half>({0, e, 0, column}, Half(static_cast<float>(agree ? -parts[e] : 0)));
  }
}

TEST(ScriptedDecoderModelTest, RebuildsItsHistoryFromCachesAndMasks) {
  auto clean = inputs(700, 2, 2, 2);
  write(clean, 0, 50258, 0);
  write(clean, 1, 600, 1);
  // Column 2 is the cache length, so its entry is the input token 700 rather than anything cached.
  EXPECT_EQ(ScriptedDecoderModel::history(clean), (std::vector<std::int64_t>{50258, 600, 700}));

  // Here cache_length is 4, the update mask marks 3, and positions up to 5 are open.
  auto faults = inputs(700, 4, 3, 5);
  write(faults, 0, 50258, 0);
  write(faults, 1, 600, 2);                   // written for another position
  write(faults, 2, 600, 2, /*agree=*/false);  // key and value disagree
  // 3: the update mask marks a position that is not the cache length; 4, 5: never written.
  EXPECT_EQ(ScriptedDecoderModel::history(faults),
            (std::vector<std::int64_t>{50258, -2, -3, -4, -1, -1}));
}

}  // namespace
