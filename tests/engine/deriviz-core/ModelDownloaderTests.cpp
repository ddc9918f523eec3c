/*
 * Tests ModelInfo's path and pattern helpers and the ModelDownloader, which resolves models
 * against a FixtureHub serving a temporary folder. The fixture lays out one repository with two
 * variants and an unrelated file, then starts the hub. File fetches are counted as the requests
 * whose path holds "/resolve/". The tests check several rules: a model is fetched once into
 * local_/models/<repo> and then served from the local copy while that copy is complete. A
 * configured model folder is searched first. Repository patterns fetch only when a local match is
 * missing. Offline calls list only the local copy.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/ModelDownloader.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/hub/HubError.h"
#include "tools/fixture-hub/FixtureHub.h"

namespace deriviz {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::testing::TemporaryFolder;

constexpr const char* kRepo = "owner/models";

// Creates the parent folders first because the file cannot be opened inside a missing folder. The
// temporary ofstream flushes and closes at the end of the statement.
void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

const ModelInfo kEncoder{"v1", "base", "whisper", ComputeUnits::cpuAndNeuralEngine};

// Runs the action and returns the what() text of an Error it throws, or "no failure" when it
// returns normally. Exceptions of any other type pass through to the test.
template <class Error>
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "no failure";
}

TEST(ModelInfoTest, PatternsDescriptionsAndFolders) {
  // Each missing version or variant becomes a * in the download pattern and is left out of the
  // description and the model folder.
  const ModelInfo bare{std::nullopt, std::nullopt, "m", ComputeUnits::all};
  const ModelInfo variantOnly{std::nullopt, "base", "m", ComputeUnits::cpuOnly};
  EXPECT_EQ(bare.downloadPattern(), "m/*/*/*");
  EXPECT_EQ(bare.description(), "m");
  EXPECT_EQ(bare.modelURL("/models"), fs::path("/models/m"));
  EXPECT_EQ(variantOnly.downloadPattern(), "m/*/base/*");
  EXPECT_EQ(variantOnly.modelURL("/models"), fs::path("/models/m/base"));
  EXPECT_EQ(kEncoder.description(), "whisper/v1/base");
  EXPECT_EQ(variantOnly.debugDescription(),
            "ModelInfo(name: m, version: nil, variant: base, computeUnit: cpuOnly)");

  // As these cases show, the result is the part of the path before the m/base pieces. /a/m/base/x
  // gives /a, /a/b has no such pieces and gives nullopt, and /m/base gives the root.
  EXPECT_EQ(variantOnly.findBaseFolder("/a/m/base/x"), fs::path("/a"));
  EXPECT_EQ(variantOnly.findBaseFolder("/a/b"), std::nullopt);
  EXPECT_EQ(variantOnly.findBaseFolder("/m/base"), fs::path("/"));
}

class ModelDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the served repository the base variant holds the encoder with two files and the tiny
    // variant holds only a decoder. other/readme.txt lies outside every whisper pattern.
    const fs::path variant = served_ / kRepo / "whisper/v1/base";
    writeFile(variant / "AudioEncoder.mlmodelc/model.json", "{}");
    writeFile(variant / "AudioEncoder.mlmodelc/weights.bin", "0123456789");
    writeFile(served_ / kRepo / "whisper/v1/tiny/TextDecoder.mlmodelc/model.json", "{}");
    writeFile(served_ / kRepo / "other/readme.txt", "hi");
    hub_.start();
  }

  // Builds a downloader from a fresh config on each call: local_ as the download base, the fixture
  // repo, an optional model folder and the hub endpoint. The other two arguments stay the same in
  // every test.
  ModelDownloader downloader(std::optional<std::string> modelFolder = std::nullopt) {
    return ModelDownloader(ModelDownloadConfig{local_.path().string(), kRepo, std::nullopt,
                                               std::move(modelFolder), false, hub_.endpoint()});
  }
  // Counts only file downloads. Requests without /resolve/ in their path are left out, so
  // answering from the local copy keeps this count at its last value.
  std::size_t fetches() const {
    std::size_t count = 0;
    for (const auto& request : hub_.requests()) {
      if (request.path.find("/resolve/") != std::string::npos) ++count;
    }
    return count;
  }
  // Where a fetched base variant lands: local_/models/<repo>/whisper/v1/base.
  fs::path localVariant() const { return local_ / "models" / kRepo / "whisper/v1/base"; }

  TemporaryFolder served_;
  TemporaryFolder local_;
  // Declared after served_ so the folder it serves is built first, because members initialize in
  // declaration order.
  quorvane::tools::FixtureHub hub_{served_.path()};
};

TEST_F(ModelDownloaderTest, AModelIsFetchedOnceAndThenServedFromTheCompleteLocalCopy) {
  auto models = downloader();
  std::vector<ModelState> states;
  const auto record = [&](ModelState state) { states.push_back(state); };

  // The true allows download, and the callback sees downloading and then downloaded.
  const auto fetched =
      models.resolveModel("AudioEncoder", kEncoder, std::nullopt, std::nullopt, true, record);
  EXPECT_EQ(fetched, localVariant() / "AudioEncoder.mlmodelc");
  EXPECT_EQ(states, (std::vector{ModelState::downloading, ModelState::downloaded}));
  // Two fetches, for model.json and weights.bin; neither the tiny variant nor other/readme.txt is
  // downloaded.
  EXPECT_EQ(fetches(), 2u);  // the variant's two files only

  states.clear();
  EXPECT_EQ(
      models.resolveModelPath("AudioEncoder", kEncoder, std::nullopt, std::nullopt, false, record),
      fetched.string());
  // A complete local copy reports only downloaded and fetches nothing, even with download
  // disabled.
  EXPECT_EQ(states, std::vector{ModelState::downloaded});
  EXPECT_EQ(fetches(), 2u);

  // A copy that lost a file is not complete: it is fetched again, or refused without download.
  fs::remove(localVariant() / "AudioEncoder.mlmodelc/weights.bin");
  states.clear();
  // With download disabled, the incomplete copy raises ModelDownloaderError before any state is
  // reported.
  EXPECT_EQ(failure<ModelDownloaderError>([&] {
              models.resolveModel("AudioEncoder", kEncoder, std::nullopt, std::nullopt, false,
                                  record);
            }),
            "No model found for AudioEncoder (download disabled)");
  EXPECT_TRUE(states.empty());
  // The default arguments allow download, so the missing weights file is fetched again.
  models.resolveModel("AudioEncoder", kEncoder, std::nullopt, std::nullopt);
  EXPECT_TRUE(fs::exists(localVariant() / "AudioEncoder.mlmodelc/weights.bin"));
}

TEST_F(ModelDownloaderTest, AModelFolderComesFirstAndAMissingModelIsReported) {
  TemporaryFolder own;
  // own holds only the encoder, laid out in the same name/version/variant folders as the
  // repository.
  writeFile(own / "whisper/v1/base/AudioEncoder.mlmodelc/model.json", "{}");
  auto models = downloader(own.path().string());
  std::vector<ModelState> states;
  EXPECT_EQ(models.resolveModel("AudioEncoder", kEncoder, std::nullopt, std::nullopt, true,
                                [&](ModelState state) { states.push_back(state); }),
            own / "whisper/v1/base/AudioEncoder.mlmodelc");
  // A model found in the model folder reports no state and sends no request to the hub.
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(fetches(), 0u);

  // The folder lacks the decoder: local copy, then the hub, which has none for this variant.
  EXPECT_EQ(failure<ModelDownloaderError>([&] {
              models.resolveModel("TextDecoder", kEncoder, std::nullopt, std::nullopt, true,
                                  [&](ModelState state) { states.push_back(state); });
            }),
            "No model found for TextDecoder");
  // Downloading is reported before the hub is asked; the hub has no base TextDecoder, so the call
  // ends in the error without a downloaded state.
  EXPECT_EQ(states, std::vector{ModelState::downloading});

  // With the hub stopped, the tiny decoder, which is not stored locally, fails with the hub's own
  // HubError rather than ModelDownloaderError.
  hub_.stop();
  EXPECT_THROW(
      models.resolveModel("TextDecoder", {"v1", "tiny", "whisper"}, std::nullopt, std::nullopt),
      platform::hub::HubError);
}

TEST_F(ModelDownloaderTest, RepositoryPatternsAreFetchedUnlessEveryFileIsAlreadyThere) {
  auto models = downloader();
  // With no patterns, the call returns the local repo folder without sending any request.
  EXPECT_EQ(models.resolveRepo({}, std::nullopt), local_ / "models" / kRepo);
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(failure<ModelDownloaderError>(
                [&] { models.resolveRepo({"whisper/*"}, std::nullopt, false); }),
            "No local models found for repo 'owner/models' and download is disabled.");

  EXPECT_EQ(models.resolveRepo({"whisper/*"}, std::nullopt), local_ / "models" / kRepo);
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(models.resolveRepo({"whisper/*"}, std::nullopt, false), local_ / "models" / kRepo);
  EXPECT_EQ(fetches(), 3u);
  // A wildcard in the first piece never counts as present; a file is no folder.
  EXPECT_THROW(models.resolveRepo({"*/v1/*"}, std::nullopt, false), ModelDownloaderError);
  EXPECT_THROW(
      models.resolveRepo({"whisper/v1/base/AudioEncoder.mlmodelc/model.json"}, std::nullopt, false),
      ModelDownloaderError);

  // fetchFilenames returns the matching repository paths, and *tiny* matches only the decoder's
  // file.
  EXPECT_EQ(models.fetchFilenames({"*tiny*"}, std::nullopt),
            std::vector<std::string>{"whisper/v1/tiny/TextDecoder.mlmodelc/model.json"});
}

TEST_F(ModelDownloaderTest, OfflineDownloadsListTheLocalCopyOnly) {
  std::vector<std::string> lines;
  // The debug level and a capturing callback record the downloader's log lines. Both are reset
  // before the assertions so later tests log nothing.
  Logging::shared().setLogLevel(Logging::LogLevel::debug);
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  auto models = downloader();
  // The third argument true asks for offline mode. With nothing stored locally, the call fails
  // without a fetch.
  EXPECT_EQ(
      failure<ModelDownloaderError>([&] { models.downloadModel(kEncoder, std::nullopt, true); }),
      "No models found matching \"whisper/v1/base/*\" in owner/models");
  EXPECT_EQ(fetches(), 0u);
  // A nullopt offline argument runs online, as the second log line shows with offline mode false.
  models.downloadModel(kEncoder, std::nullopt, std::nullopt);
  Logging::shared().setLoggingCallback({});
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[ModelDownloader] Searching for models matching \"whisper/v1/base/*\" in "
                       "owner/models",
                       "[ModelDownloader] Downloading model whisper/v1/base/* with offline mode: "
                       "false"}));
  // Once the hub is stopped, offline mode finds the downloaded copy and returns the repo folder.
  hub_.stop();
  EXPECT_EQ(models.downloadModel(kEncoder, std::nullopt, true), local_ / "models" / kRepo);
}

}  // namespace
}  // namespace deriviz
