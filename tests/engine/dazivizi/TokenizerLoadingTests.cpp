/*
 * Checks where ModelUtilities::loadTokenizer looks for tokenizer.json and what it logs. It looks
 * in the variant's folder under models/openai inside the base folder, then in the base folder
 * itself, then in each extra folder in the order given, logging one "Checking" line per folder and
 * stopping at the first found. A local tokenizer missing its configuration, broken or oversize is
 * logged and passed over; the tests expect the hub download then to land in the variant's folder
 * under the base. A FixtureHub serves files from a temporary folder, and kNoHub makes any fetch
 * fail.
 */
#include <gtest/gtest.h>

#include "ModelManagementFixtures.h"
#include "engine/dazivizi/utilities/ModelUtilities.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/hub/HubError.h"
#include "platform/tokenizers/BpeTokenizer.h"
#include "tools/fixture-hub/FixtureHub.h"

using namespace dazivizi;
using namespace dazivizi::testing;
using platform::testing::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// An endpoint where nothing listens: any hub access fails at once.
constexpr const char* kNoHub = "http://127.0.0.1:1";

// Builds the exact log line expected for one folder check, found or not.
std::string checked(const fs::path& folder, bool found) {
  return "Checking for local tokenizer at " + (folder / "tokenizer.json").string() + " - " +
         (found ? "found" : "not found");
}

}  // namespace

TEST(TokenizerLoading, TheHubFolderIsSearchedFirstWithoutNetwork) {
  TemporaryFolder base;
  const fs::path hubFolder = base / "models/openai/whisper-base";
  writeTokenizerFolder(hubFolder);
  CapturedLog log;
  const auto loaded =
      ModelUtilities::loadTokenizer(ModelVariant::base, base.path(), {}, false, kNoHub);
  EXPECT_EQ(loaded.folder, hubFolder);
  ASSERT_TRUE(loaded.tokenizer);
  EXPECT_TRUE(loaded.tokenizer->tokenToId("<|en|>").has_value());
  // A single check line shows the search stopped at the first folder, which held the tokenizer.
  EXPECT_EQ(log.startingWith("Checking for local tokenizer at "),
            (std::vector<std::string>{checked(hubFolder, true)}));
  EXPECT_TRUE(log.contains("Loading tokenizer from " + hubFolder.string()));
}

TEST(TokenizerLoading, SearchesTheFoldersInOrder) {
  TemporaryFolder base;
  TemporaryFolder first;
  TemporaryFolder second;
  writeTokenizerFolder(second.path());
  CapturedLog log;
  // tinyEn maps to the folder whisper-tiny.en under models/openai.
  const auto loaded = ModelUtilities::loadTokenizer(ModelVariant::tinyEn, base.path(),
                                                    {first.path(), second.path()}, false, kNoHub);
  EXPECT_EQ(loaded.folder, second.path());
  // The expected order: variant folder under base, base itself, then the extra folders as passed.
  EXPECT_EQ(log.startingWith("Checking for local tokenizer at "),
            (std::vector<std::string>{checked(base / "models/openai/whisper-tiny.en", false),
                                      checked(base.path(), false), checked(first.path(), false),
                                      checked(second.path(), true)}));
  EXPECT_TRUE(log.contains("Found local tokenizer at " + second.path().string()));
}

TEST(TokenizerLoading, AnUnusableLocalTokenizerFallsBackToTheHub) {
  TemporaryFolder served;
  writeTokenizerFolder(served / "openai/whisper-base");
  // Serves the tokenizer that the fallback downloads, under openai/whisper-base.
  quorvane::tools::FixtureHub hub(served.path());
  hub.start();

  struct Case {
    const char* name;
    bool withConfig;
    const char* tokenizerJson;
    const char* logLine;
  };
  const Case cases[] = {
      {"no configuration", false, nullptr, "Tokenizer configuration not found in local config"},
      {"broken tokenizer", true, "{\"model\": 3}", "Error loading local tokenizer: "},
  };
  for (const auto& testCase : cases) {
    TemporaryFolder base;
    TemporaryFolder local;
    // The first case writes the folder without its configuration; the second overwrites
    // tokenizer.json with JSON the tokenizer cannot load.
    writeTokenizerFolder(local.path(), testCase.withConfig);
    if (testCase.tokenizerJson) writeFile(local / "tokenizer.json", testCase.tokenizerJson);
    CapturedLog log;
    const auto loaded = ModelUtilities::loadTokenizer(ModelVariant::base, base.path(),
                                                      {local.path()}, false, hub.endpoint());
    // The download lands in the base's variant folder, not in the unusable local one.
    EXPECT_EQ(loaded.folder, base / "models/openai/whisper-base") << testCase.name;
    EXPECT_TRUE(fs::exists(base / "models/openai/whisper-base/tokenizer.json")) << testCase.name;
    EXPECT_FALSE(log.startingWith(testCase.logLine).empty()) << testCase.name;
    EXPECT_TRUE(log.contains("Downloading tokenizer from Hub at file://" +
                             (base / "models/openai/whisper-base").string() + "/"))
        << testCase.name;
  }

  // A local tokenizer larger than any is not read: the log says why.
  {
    TemporaryFolder base;
    const fs::path hubFolder = base / "models/openai/whisper-base";
    writeTokenizerFolder(hubFolder);
    // One byte past kMaxDocumentBytes is enough to be refused; with no hub reachable the call then
    // throws, and exactly one error line names the size.
    fs::resize_file(hubFolder / "tokenizer.json",
                    platform::tokenizers::BpeTokenizer::kMaxDocumentBytes + 1);
    CapturedLog log;
    EXPECT_ANY_THROW(
        ModelUtilities::loadTokenizer(ModelVariant::base, base.path(), {}, false, kNoHub));
    const auto errors = log.startingWith("Error loading local tokenizer: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("tokenizer.json is too large"), std::string::npos) << errors[0];
  }

  // Nothing local and no hub: the fetch's error reaches the caller.
  TemporaryFolder empty;
  // An empty base folder and an unreachable hub leave only the fetch, whose HubError is thrown as
  // is.
  EXPECT_THROW(ModelUtilities::loadTokenizer(ModelVariant::base, empty.path(), {}, false, kNoHub),
               platform::hub::HubError);
}
