/*
 * Tests the support table that maps a device identifier to its default and supported models. It
 * covers the built-in fallback table's rows and lookups, and the fallback for a device that
 * matches no row. It also checks how a fetched document is merged with the built-in rows only when
 * its repository name is the built-in one. Strict JSON decoding and encoding round out the tests.
 */
#include <gtest/gtest.h>

#include "ModelManagementFixtures.h"
#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelSupport.h"
#include "engine/dazivizi/utilities/ModelUtilities.h"

using namespace dazivizi;
using dazivizi::testing::CapturedLog;

TEST(ModelSupportConfig, TheBuiltInTableChoosesTheLongestMatchingIdentifier) {
  const auto& table = Constants::fallbackModelSupportConfig();
  ASSERT_EQ(table.deviceSupports.size(), 7u);
  EXPECT_EQ(table.repoName, "dazivizi-coreml-fallback");
  ASSERT_EQ(Constants::knownModels().size(), 22u);
  EXPECT_EQ(Constants::knownModels().front(), "openai_whisper-base");
  EXPECT_EQ(Constants::knownModels().back(), "openai_whisper-large-v3-v20240930_turbo");

  struct Case {
    const char* device;
    std::size_t row;
  };
  // Each case pairs a device string with the row whose models it must get; a device matching
  // identifiers in two rows goes to the row whose matching identifier is longer.
  const Case cases[] = {{"iPad13,16", 2}, {"iPad13,18", 4},  {"iPad15,7", 1},
                        {"Mac14,2", 3},   {"iPhone11,8", 0}, {"iPad13,1", 4}};
  for (const auto& [device, row] : cases) {
    EXPECT_EQ(table.modelSupport(device), table.deviceSupports[row].models) << device;
  }

  CapturedLog log;
  // A device that matches no row gets openai_whisper-base as its default, every known model as
  // supported, and a log line saying so.
  const auto fallback = ModelUtilities::modelSupport("Standard PC", std::nullopt);
  EXPECT_EQ(fallback.defaultModel, "openai_whisper-base");
  EXPECT_EQ(fallback.supported, Constants::knownModels());
  EXPECT_TRUE(log.contains("No device support found for Standard PC, using default"));
  // This call is made only for its log line, which lists every identifier of the matched row,
  // including "Mac13", the one that matched.
  table.modelSupport("Mac13,1");
  EXPECT_EQ(log.startingWith("Matched Mac13,1 to devices: ").front(),
            R"(Matched Mac13,1 to devices: ["MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", )"
            R"("MacBookPro18,3", "MacBookPro18,4", "MacBookAir10,1", "Macmini9,1", "iMac21,1", )"
            R"("iMac21,2", "Mac13", "iPad13,4", "iPad13,5", "iPad13,6", "iPad13,7", "iPad13,8", )"
            R"("iPad13,9", "iPad13,10", "iPad13,11", "iPad13,16", "iPad13,17"])");
  // Row 1 (A12) supports only four models; the rest of the known models are its disabled ones.
  EXPECT_EQ(table.deviceSupports[0].models.disabled.size(), 18u);
}

TEST(ModelSupportConfig, ADocumentOfTheBuiltInRepositoryIsMergedWithTheBuiltInRows) {
  const std::string rows = R"([{"chips":"Mine","identifiers":["iPhone13","Linux"],
      "models":{"default":"m","supported":["m","openai_whisper-tiny"]}}])";
  // The document uses the built-in repository name, so its row is merged with the built-in rows
  // rather than replacing them.
  const auto merged = ModelSupportConfig::fromJson(
      R"({"name":"dazivizi-coreml","version":"1","device_support":)" + rows + "}");
  // The remote row first, with its own chips, identifiers and default, then the built-in rows
  // except A14, which shares "iPhone13".
  ASSERT_EQ(merged.deviceSupports.size(), 7u);
  const auto& first = merged.deviceSupports.front();
  EXPECT_EQ(first.chips, "Mine");
  EXPECT_EQ(first.identifiers, (std::vector<std::string>{"iPhone13", "Linux"}));
  EXPECT_EQ(first.models.defaultModel, "m");
  // The merged row's supported list keeps the document's two entries first, then adds five more
  // known models.
  EXPECT_EQ(first.models.supported,
            (std::vector<std::string>{"m", "openai_whisper-tiny", "openai_whisper-tiny.en",
                                      "openai_whisper-base", "openai_whisper-base.en",
                                      "openai_whisper-small", "openai_whisper-small.en"}));
  for (const auto& device : merged.deviceSupports) EXPECT_NE(device.chips, "A14");
  // The document's default becomes the first known model.
  EXPECT_EQ(merged.knownModels.front(), "m");

  // Under a different repository name nothing is merged; a device matching no row gets
  // openai_whisper-base as default, with the document's supported list.
  const auto own = ModelSupportConfig::fromJson(
      R"({"name":"rizezariru/dazivizi-coreml","version":"1","device_support":)" + rows + "}");
  ASSERT_EQ(own.deviceSupports.size(), 1u);
  EXPECT_EQ(own.modelSupport("Linux-x86").defaultModel, "m");
  EXPECT_EQ(own.modelSupport("Other").defaultModel, "openai_whisper-base");
  EXPECT_EQ(own.modelSupport("Other").supported,
            (std::vector<std::string>{"m", "openai_whisper-tiny"}));
}

TEST(ModelSupportConfig, CodingIsStrictAndWritesChipsOnlyWhenPresent) {
  const auto config = ModelSupportConfig::fromJson(
      R"({"name":"x","version":"2","device_support":[{"identifiers":["a"],)"
      R"("models":{"default":"m","supported":["m"]},"extra":1}]})");
  // A row without chips decodes to nullopt, and the unknown "extra" key is ignored.
  EXPECT_EQ(config.deviceSupports.front().chips, std::nullopt);
  // Encoding leaves out both the absent chips and the ignored "extra" key.
  EXPECT_EQ(config.encode().dump(),
            R"({"name":"x","version":"2","device_support":[{"identifiers":["a"],)"
            R"("models":{"default":"m","supported":["m"]}}]})");

  // In order, these lack a name, give the version as a number, make device_support an object, make
  // identifiers a string, omit the default, put a number in supported, repeat a key, and are not
  // JSON at all.
  const char* broken[] = {
      R"({"version":"2","device_support":[]})",
      R"({"name":"x","version":2,"device_support":[]})",
      R"({"name":"x","version":"2","device_support":{}})",
      R"({"name":"x","version":"2","device_support":[{"identifiers":"a","models":{"default":"m","supported":[]}}]})",
      R"({"name":"x","version":"2","device_support":[{"identifiers":["a"],"models":{"supported":[]}}]})",
      R"({"name":"x","version":"2","device_support":[{"identifiers":["a"],"models":{"default":"m","supported":[1]}}]})",
      R"({"name":"x","name":"y","version":"2","device_support":[]})",
      "not json",
  };
  for (const char* document : broken) {
    // Every one of them must be refused with DecodingError, not silently defaulted.
    EXPECT_THROW(ModelSupportConfig::fromJson(document), deriviz::DecodingError) << document;
  }
}
