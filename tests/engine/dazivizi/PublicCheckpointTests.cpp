/*
 * Drives PublicCheckpoints end to end against a FixtureHub that serves a small random checkpoint
 * from one temporary folder, with a second temporary folder as the local download base. Each
 * fixture test calls prepare() directly, or ModelLifecycle::setupModels through setUp(). It then
 * checks what the set-up left behind: which files the hub was asked for (fetched()), the sequence
 * of phases reported (phases()) and what exists under the checkpoint and variant folders. Hub
 * switches inject server errors, proxy pages, stalls, truncation and dropped connections, while
 * the freeBytes and writeFault options simulate a full disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "ModelManagementFixtures.h"
#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelLifecycle.h"
#include "engine/dazivizi/core/PublicCheckpoints.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "platform/ml/whisper/SafetensorsFile.h"
#include "tools/fixture-hub/FixtureHub.h"

using namespace dazivizi;
using namespace dazivizi::testing;
using deriviz::ModelState;
using platform::testing::TemporaryFolder;
using quorvane::tools::FixtureHub;
namespace fs = std::filesystem;
using Phase = ModelSetupProgress::Phase;

namespace {

constexpr const char* kCheckpointRepo = "openai/whisper-base";
constexpr const char* kVariant = "openai_whisper-base";

// A random checkpoint of the public layout (d = 16, one layer each, the full vocabulary) with a
// tokenizer whose special tokens sit at their usual ids.
void writeRandomCheckpoint(const fs::path& folder) {
  // Runs the reference script to write a width-16, one-layer, two-head checkpoint into folder. A
  // non-zero exit fails the test, but ASSERT only returns from this helper, so callers carry on
  // with whatever was written.
  const std::string command =
      fmt::format("'{}' '{}' checkpoint '{}' --width 16 --layers 1 --heads 2", QV_PYTHON3,
                  QV_WHISPER_REFERENCE, folder.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  writeFullVocabularyTokenizer(folder);
  writeFile(folder / "tokenizer_config.json", R"({"tokenizer_class":"WhisperTokenizer"})");
  writeFile(folder / "preprocessor_config.json", R"({"feature_size":80})");
}

// Runs action and returns the message of the VuvezurOrovo it throws. A normal return records a
// failure and yields an empty string, and any other exception type propagates to the test.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const VuvezurOrovo& error) {
    return error.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The fixture hub serving the base checkpoint, with files the road must never take.
class PublicCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeRandomCheckpoint(served_ / kCheckpointRepo);
    // The pickled and msgpack weight files are served next to the real checkpoint so the fetched()
    // checks can show they are never requested.
    writeFile(served_ / kCheckpointRepo / "pytorch_model.bin", "pickled");
    writeFile(served_ / kCheckpointRepo / "flax_model.msgpack", "other");
    hub_.start();
  }

  PublicCheckpoints::Options options() {
    return {.downloadBase = local_.path(),
            .endpoint = hub_.endpoint(),
            .progress = [this](const ModelSetupProgress& step) { progress_.push_back(step); }};
  }
  // Sets up through the engine's ModelLifecycle, with the local folder as both tokenizer folder
  // and download base, pointed at the hub. Progress is collected into progress_ just as options()
  // does.
  std::shared_ptr<ModelLifecycle> setUp(std::shared_ptr<FakeStages> stages) {
    auto models = std::make_shared<ModelLifecycle>(std::move(stages));
    models->setTokenizerFolder(local_.path());
    models->setSetupProgressCallback(
        [this](const ModelSetupProgress& step) { progress_.push_back(step); });
    models->setupModels(kVariant, local_.path(), std::string(ModelLifecycle::defaultModelRepo),
                        std::nullopt, std::nullopt, true, "config.json", hub_.endpoint());
    return models;
  }
  // Keeps request paths under the repository's resolve/main prefix, reduced to file names and
  // sorted. Repeated requests stay in the list, so a file fetched twice shows up twice and raises
  // the count.
  std::vector<std::string> fetched() const {
    std::vector<std::string> files;
    const std::string prefix = fmt::format("/{}/resolve/main/", kCheckpointRepo);
    for (const auto& request : hub_.requests()) {
      if (request.path.starts_with(prefix)) files.push_back(request.path.substr(prefix.size()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> seen;
    for (const auto& step : progress_) {
      // Folds runs of equal phases, so many downloading reports count once; a phase that comes
      // back after a different one appears again.
      if (seen.empty() || seen.back() != step.phase) seen.push_back(step.phase);
    }
    return seen;
  }
  // The variant is converted into a folder inside the local checkpoint folder, which itself sits
  // under models/ in the download base.
  fs::path checkpoint() const { return local_ / "models" / kCheckpointRepo; }
  fs::path variant() const { return checkpoint() / kVariant; }

  TemporaryFolder served_;
  TemporaryFolder local_;
  FixtureHub hub_{served_.path()};
  std::vector<ModelSetupProgress> progress_;
};

}  // namespace

TEST(PublicCheckpoints, VariantsMapToTheirCheckpointRepositories) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"openai_whisper-tiny", "openai/whisper-tiny"},
      {"openai_whisper-base.en", "openai/whisper-base.en"},
      {"openai_whisper-medium", "openai/whisper-medium"},
      {"openai_whisper-large-v3", "openai/whisper-large-v3"},
      {"openai_whisper-large-v3_947MB", std::nullopt},
      {"openai_whisper-large-v3-v20240930_626MB", std::nullopt},
      {"distil-whisper_distil-large-v3", std::nullopt},
      {"whisper-base", std::nullopt},
      {"openai_whisper-base/../x", std::nullopt},
  };
  for (const auto& [variant, repository] : cases) {
    // Only the plain variant names map to a repository. Sized or dated builds, another publisher's
    // name, a name without the publisher prefix and a name carrying /.. all give nullopt.
    EXPECT_EQ(PublicCheckpoints::repositoryOf(variant), repository) << variant;
  }
  // The Linux row offers only variants that can be made here.
  const auto& linuxRow = Constants::fallbackModelSupportConfig().deviceSupports.back();
  // The last device row is taken to be the Linux one. Every model it offers, the default included,
  // must have a public checkpoint to convert.
  ASSERT_TRUE(linuxRow.chips->starts_with("Linux"));
  EXPECT_TRUE(PublicCheckpoints::repositoryOf(linuxRow.models.defaultModel).has_value());
  for (const auto& variant : linuxRow.models.supported) {
    EXPECT_TRUE(PublicCheckpoints::repositoryOf(variant).has_value()) << variant;
  }
  // Byte counts round to the nearest million: 290,403,936 gives 290 and 120,499,999 stays 120. The
  // uint64 maximum, about 18,446,744,073,709.55 million, must round up to 18446744073710 rather
  // than wrap.
  EXPECT_EQ(PublicCheckpoints::megabytes(290'403'936), "290");
  EXPECT_EQ(PublicCheckpoints::megabytes(120'499'999), "120");
  EXPECT_EQ(PublicCheckpoints::megabytes(std::numeric_limits<std::uint64_t>::max()),
            "18446744073710");
}

TEST_F(PublicCheckpointTest, FirstStartDownloadsConvertsAndLoadsThenLoadsWithoutTheHub) {
  auto stages = std::make_shared<FakeStages>();
  auto models = setUp(stages);
  EXPECT_EQ(models->modelFolder(), variant());
  models->loadModels();
  EXPECT_EQ(models->modelState(), ModelState::loaded);
  ASSERT_TRUE(stages->tokenizer.has_value());

  // Only the public format's files, never the pickled weights.
  EXPECT_EQ(fetched(), (std::vector<std::string>{"config.json", "generation_config.json",
                                                 "model.safetensors", "preprocessor_config.json",
                                                 "tokenizer.json", "tokenizer_config.json"}));
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::downloading, Phase::converting, Phase::loading}));
  std::int64_t total = 0;
  for (const auto& name : PublicCheckpoints::checkpointFiles()) {
    total += static_cast<std::int64_t>(fs::file_size(served_ / kCheckpointRepo / name));
  }
  // The first report already carries the full byte total of the checkpoint files with nothing
  // done, and the last downloading report reaches that total exactly.
  EXPECT_EQ(progress_.front().totalBytes, total);
  EXPECT_EQ(progress_.front().completedBytes, 0);
  const auto lastDownload = std::find_if(progress_.rbegin(), progress_.rend(), [](const auto& s) {
    return s.phase == Phase::downloading;
  });
  EXPECT_EQ(lastDownload->completedBytes, total);
  EXPECT_EQ(progress_.back().checkpointFolder, checkpoint());

  // The variant's weights are float16, staged folders are gone.
  const auto weights =
      platform::ml::SafetensorsFile::open(variant() / "TextDecoder.mlmodelc/weights.safetensors");
  for (const auto& [name, tensor] : weights.tensors()) {
    EXPECT_EQ(tensor.dtype, platform::ml::SafetensorsFile::DType::f16) << name;
  }
  // Any name still containing .converting- would mean a staging folder was left behind after
  // conversion.
  for (const auto& entry : fs::directory_iterator(checkpoint())) {
    EXPECT_EQ(entry.path().filename().string().find(".converting-"), std::string::npos);
  }

  // Second start: the converted variant loads with the hub stopped.
  hub_.stop();
  // With the hub stopped, a second start must find the converted variant and report only the
  // loading phase, so no download or conversion was attempted.
  progress_.clear();
  auto again = std::make_shared<FakeStages>();
  auto second = setUp(again);
  second->loadModels();
  EXPECT_EQ(second->modelState(), ModelState::loaded);
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::loading}));
}

TEST_F(PublicCheckpointTest, ACompleteCheckpointIsConvertedWhileTheHubAnswersErrors) {
  // This first successful prepare leaves a complete checkpoint. Only the variant is removed before
  // each failing round, so conversion alone is left to do.
  PublicCheckpoints::prepare(kVariant, options());
  fs::remove_all(variant());
  const auto fetchedBefore = fetched();
  for (const FixtureHub::Switches& failure :
       {FixtureHub::Switches{.serverError = true}, FixtureHub::Switches{.errorStatus = 429}}) {
    hub_.setSwitches(failure);
    EXPECT_EQ(PublicCheckpoints::prepare(kVariant, options()), variant());
    fs::remove_all(variant());
  }
  // No file was requested while the hub failed: a complete local checkpoint is converted without
  // downloading again.
  EXPECT_EQ(fetched(), fetchedBefore);

  // An incomplete one cannot be made while the hub fails, and the text says where to put one.
  fs::remove(checkpoint() / "tokenizer.json");
  // Removing tokenizer.json above made the checkpoint incomplete. The hub still answers 429 from
  // the last loop round, so 429 is the status in the final report.
  progress_.clear();
  const auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, options()); });
  EXPECT_TRUE(text.starts_with("The model hub gave no usable answer for openai/whisper-base"))
      << text;
  EXPECT_NE(text.find("put the checkpoint folder of openai/whisper-base (config.json, "
                      "model.safetensors, tokenizer.json) at " +
                      checkpoint().string()),
            std::string::npos)
      << text;
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().phase, Phase::hubFailed);
  EXPECT_EQ(progress_.back().httpStatus, 429);
  EXPECT_FALSE(fs::exists(variant()));
}

TEST_F(PublicCheckpointTest, ACheckpointFolderPutByHandIsUsedOffline) {
  hub_.stop();
  // Nothing is local and the hub is down, so prepare can only say that the first set-up needs the
  // network.
  const auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, options()); });
  EXPECT_NE(text.find("needs the network once"), std::string::npos) << text;

  // No listing was ever remembered: the required files are enough.
  writeRandomCheckpoint(checkpoint());
  // A checkpoint written straight into the local folder, with no listing ever fetched from the
  // hub, is enough for prepare to convert offline.
  EXPECT_EQ(PublicCheckpoints::prepare(kVariant, options()), variant());
  EXPECT_TRUE(fs::exists(variant() / "AudioEncoder.mlmodelc/weights.safetensors"));
}

TEST_F(PublicCheckpointTest, RefusalsAreClearAndFetchNothing) {
  // Only pickled weights.
  fs::remove(served_ / kCheckpointRepo / "model.safetensors");
  // With model.safetensors removed, the repository has weights only in the pickled and msgpack
  // files. Prepare refuses before requesting any file; fetched() counts only file requests under
  // resolve/main.
  auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, options()); });
  EXPECT_EQ(text,
            "openai/whisper-base publishes its weights only as pytorch_model.bin, a pickled file "
            "that could run code when loaded; only model.safetensors is taken");
  EXPECT_TRUE(fetched().empty());
  // Restores the safetensors weights for the checks that follow.
  writeRandomCheckpoint(served_ / kCheckpointRepo);

  // Short of disk space for the checkpoint and the variant.
  auto short_ = options();
  fs::path askedFolder;
  // Records which folder the free-space query was made for; the test expects the models folder.
  // The 1,000,000 bytes reported free appear as 1 MB in the text.
  short_.freeBytes = [&](const fs::path& folder) -> std::optional<std::uintmax_t> {
    askedFolder = folder;
    return 1'000'000;
  };
  text = messageOf([&] { PublicCheckpoints::prepare(kVariant, short_); });
  EXPECT_TRUE(text.starts_with("Not enough free disk space for the speech model: it needs "))
      << text;
  EXPECT_TRUE(text.ends_with(", and 1 MB are free")) << text;
  EXPECT_EQ(askedFolder, local_ / "models");
  EXPECT_TRUE(fetched().empty());

  // A variant with no public checkpoint is not offered.
  text = messageOf([&] { PublicCheckpoints::prepare("openai_whisper-large-v3_947MB", options()); });
  EXPECT_TRUE(text.starts_with("openai_whisper-large-v3_947MB is not offered on Linux")) << text;
}

TEST_F(PublicCheckpointTest, CancellingTheDownloadLeavesNoVariant) {
  std::stop_source stop;
  auto cancelling = options();
  // During the weights, after the configuration (fetched first) arrived.
  const auto configBytes =
      static_cast<std::int64_t>(fs::file_size(served_ / kCheckpointRepo / "config.json"));
  // Progress past the configuration's size means at least one file has fully arrived, so the stop
  // lands with part of the checkpoint already on disk.
  cancelling.progress = [&](const ModelSetupProgress& step) {
    if (step.phase == Phase::downloading && step.completedBytes > configBytes) stop.request_stop();
  };
  EXPECT_THROW(PublicCheckpoints::prepare(kVariant, cancelling, stop.get_token()),
               platform::CancellationError);
  EXPECT_FALSE(fs::exists(variant()));
  // The files that did arrive are kept; the next start fetches only the rest.
  const auto before = fetched().size();
  PublicCheckpoints::prepare(kVariant, options());
  EXPECT_LT(fetched().size() - before, PublicCheckpoints::checkpointFiles().size());
}

TEST_F(PublicCheckpointTest, SetUpFailuresSayWhatHappened) {
  struct Case {
    const char* name;
    FixtureHub::Switches switches;
    std::optional<std::uintmax_t> free;
    Phase phase;
    std::optional<long> status;
    const char* textStart;
  };
  // Each row names a hub fault or a disk limit, the phase and HTTP status the last report must
  // carry, and how the message begins. A proxy page yields no status, unlike the 500 of a server
  // error.
  const Case cases[] = {
      {"server error",
       {.serverError = true},
       std::nullopt,
       Phase::hubFailed,
       500,
       "The model hub gave no usable answer for openai/whisper-base"},
      {"proxy page",
       {.proxyPage = true},
       std::nullopt,
       Phase::hubFailed,
       std::nullopt,
       "The model hub gave no usable answer for openai/whisper-base"},
      {"cut off",
       {.truncate = true},
       std::nullopt,
       Phase::transferFailed,
       std::nullopt,
       "The download of openai/whisper-base was cut off"},
      {"no space",
       {},
       1'000'000,
       Phase::notEnoughSpace,
       std::nullopt,
       "Not enough free disk space for the speech model: it needs "},
  };
  for (const auto& c : cases) {
    // Each round starts with no local models folder, so every failure is met on a fresh download.
    fs::remove_all(local_.path() / "models");
    hub_.setSwitches(c.switches);
    progress_.clear();
    auto failing = options();
    if (c.free) failing.freeBytes = [&c](const fs::path&) { return c.free; };
    const auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, failing); });
    EXPECT_TRUE(text.starts_with(c.textStart)) << c.name << ": " << text;
    // A hub that is reachable but answers badly must never be described with the offline network
    // text.
    EXPECT_EQ(text.find("needs the network"), std::string::npos) << c.name << ": " << text;
    ASSERT_FALSE(progress_.empty()) << c.name;
    EXPECT_EQ(progress_.back().phase, c.phase) << c.name;
    EXPECT_EQ(progress_.back().httpStatus, c.status) << c.name;
    EXPECT_EQ(progress_.back().checkpointFolder, checkpoint()) << c.name;
    if (c.phase == Phase::notEnoughSpace) {
      EXPECT_EQ(progress_.back().freeBytes, 1'000'000u);
      // The needed amount must exceed the 1,000,000 free bytes for the refusal to be consistent.
      EXPECT_GT(progress_.back().neededBytes, 1'000'000u);
    }
  }

  // Through the engine's set-up the text reaches the user as it is, not as "Model not found".
  hub_.setSwitches({.serverError = true});
  // Through ModelLifecycle the hub error text reaches the caller unchanged. With the hub stopped,
  // the offline text appears along with the needsNetwork phase.
  auto text = messageOf([&] { setUp(std::make_shared<FakeStages>()); });
  EXPECT_TRUE(text.starts_with("The model hub gave no usable answer")) << text;
  hub_.stop();
  text = messageOf([&] { setUp(std::make_shared<FakeStages>()); });
  EXPECT_TRUE(text.starts_with("The speech model downloads on first use and needs the network"))
      << text;
  EXPECT_EQ(progress_.back().phase, Phase::needsNetwork);
}

TEST_F(PublicCheckpointTest, AConnectionDroppedMidDownloadIsACutOffDownload) {
  // The files fetched before the weights, which are smaller than where bodies stall.
  std::int64_t beforeWeights = 0;
  // The configuration files fetched before the weights total under 1000 bytes, so a body stall at
  // 1000 bytes can only fall inside the weights.
  for (const char* name : {"config.json", "generation_config.json"}) {
    beforeWeights += static_cast<std::int64_t>(fs::file_size(served_ / kCheckpointRepo / name));
  }
  ASSERT_LT(beforeWeights, 1000);
  // The weights' first bytes arrive, then the network drops the connection.
  hub_.setSwitches({.stallAfter = 1000});
  auto dropping = options();
  dropping.progress = [&](const ModelSetupProgress& step) {
    progress_.push_back(step);
    if (step.phase == Phase::downloading && step.completedBytes > beforeWeights) {
      // Once progress passes those files, weights bytes are flowing, and from then on the switch
      // drops the stalled connection instead of merely holding it.
      hub_.setSwitches({.stallAfter = 1000, .dropConnection = true});
    }
  };
  const auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, dropping); });
  EXPECT_TRUE(text.starts_with("The download of openai/whisper-base was cut off")) << text;
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().phase, Phase::transferFailed);
  EXPECT_FALSE(fs::exists(variant()));
}

TEST_F(PublicCheckpointTest, AWriteRefusedForLackOfSpaceGivesTheFreeSpaceText) {
  const auto weights = fs::file_size(served_ / kCheckpointRepo / "model.safetensors");
  // What is not in the local checkpoint yet, and room for the variant.
  const auto stillNeeded = [&] {
    std::uint64_t bytes = weights;
    for (const auto& name : PublicCheckpoints::checkpointFiles()) {
      if (!fs::exists(checkpoint() / name))
        bytes += fs::file_size(served_ / kCheckpointRepo / name);
    }
    return bytes;
  };
  // Writes to files whose names start with these prefixes fail with ENOSPC: a file named
  // main.json, the variant's setup lock and a partial weights download.
  const char* refusedFiles[] = {"main.json", ".openai_whisper-base.setup-lock",
                                ".model.safetensors.part-"};
  for (const std::string refused : refusedFiles) {
    fs::remove_all(local_.path() / "models");
    progress_.clear();
    auto full = options();
    full.writeFault = [&](const fs::path& file) {
      return file.filename().string().starts_with(refused)
                 ? std::make_error_code(std::errc::no_space_on_device)
                 : std::error_code();
    };
    std::string text;
    try {
      PublicCheckpoints::prepare(kVariant, full);
      ADD_FAILURE() << refused << ": no error";
    } catch (const std::exception& error) {
      text = error.what();
      if (const auto* engine = dynamic_cast<const VuvezurOrovo*>(&error)) text = engine->message();
    }
    EXPECT_TRUE(text.starts_with("Not enough free disk space for the speech model: it needs "))
        << refused << ": " << text;
    if (progress_.empty()) {
      ADD_FAILURE() << refused << ": nothing reported";
      continue;
    }
    EXPECT_EQ(progress_.back().phase, Phase::notEnoughSpace) << refused;
    EXPECT_EQ(progress_.back().neededBytes, stillNeeded()) << refused;
    EXPECT_EQ(progress_.back().checkpointFolder, checkpoint()) << refused;
    EXPECT_FALSE(fs::exists(variant())) << refused;
  }

  // Offline, a local checkpoint is converted only where the variant fits.
  hub_.stop();
  fs::remove_all(local_.path() / "models");
  writeRandomCheckpoint(checkpoint());
  progress_.clear();
  auto short_ = options();
  // The checkpoint is complete and only 1,000 bytes are free, so the refusal must ask only for the
  // variant's room, one weights size, since nothing is left to download.
  short_.freeBytes = [](const fs::path&) -> std::optional<std::uintmax_t> { return 1'000; };
  const auto text = messageOf([&] { PublicCheckpoints::prepare(kVariant, short_); });
  EXPECT_TRUE(text.starts_with("Not enough free disk space for the speech model: it needs "))
      << text;
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().neededBytes, fs::file_size(checkpoint() / "model.safetensors"));
}

TEST_F(PublicCheckpointTest, FreeSpaceIsComparedOverTheWholeRangeOfSizes) {
  std::uint64_t files = 0;
  for (const auto& name : PublicCheckpoints::checkpointFiles()) {
    files += fs::file_size(served_ / kCheckpointRepo / name);
  }
  const std::uint64_t weights = fs::file_size(served_ / kCheckpointRepo / "model.safetensors");
  // files already includes the weights once; the added weights size is the room for the variant.
  const std::uint64_t needed = files + weights;
  constexpr std::uint64_t kHugeWeights = 5'000'000'000'000'000'000;
  // When the listing claims 5e18 bytes of weights, the need becomes the other files plus 1e19.
  // That is below the uint64 maximum of about 1.8e19, so the sum does not wrap.
  const std::uint64_t hugeNeeded = files - weights + 2 * kHugeWeights;
  constexpr auto kLargest = std::numeric_limits<std::uintmax_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> listedWeights;
    std::uintmax_t free;
    std::optional<std::uint64_t> refusedNeeding;  // none: no refusal for space
  };
  // Free space of 2^63 + 1 lies beyond the signed 64-bit range and must still count as plenty.
  // Half the disk, 2^63 or about 9.22e18 bytes, falls short of the roughly 1e19 needed for huge
  // weights, so that row is refused for space.
  const Case cases[] = {
      {"exactly enough", std::nullopt, needed, std::nullopt},
      {"one byte short", std::nullopt, needed - 1, needed},
      {"more free than the signed range", std::nullopt, (std::uintmax_t{1} << 63) + 1,
       std::nullopt},
      {"huge weights, huge disk", kHugeWeights, kLargest, std::nullopt},
      {"huge weights, half the disk", kHugeWeights, std::uintmax_t{1} << 63, hugeNeeded},
  };
  for (const auto& c : cases) {
    fs::remove_all(local_.path() / "models");
    FixtureHub::Switches switches;
    if (c.listedWeights) switches.listedSizes["model.safetensors"] = *c.listedWeights;
    hub_.setSwitches(switches);
    progress_.clear();
    auto withFree = options();
    withFree.freeBytes = [&c](const fs::path&) -> std::optional<std::uintmax_t> { return c.free; };
    // Weights listed larger than served pass the space check and then fail as a transfer, so an
    // exception is accepted for those rows too.
    try {
      EXPECT_EQ(PublicCheckpoints::prepare(kVariant, withFree), variant()) << c.name;
    } catch (const VuvezurOrovo& error) {
      // Weights listed larger than served are refused as a transfer, after the space check.
      EXPECT_TRUE(c.refusedNeeding.has_value() || c.listedWeights.has_value())
          << c.name << ": " << error.message();
    }
    const bool refused = !progress_.empty() && progress_.back().phase == Phase::notEnoughSpace;
    EXPECT_EQ(refused, c.refusedNeeding.has_value()) << c.name;
    if (refused) {
      EXPECT_EQ(progress_.back().neededBytes, *c.refusedNeeding) << c.name;
    }
  }
}

TEST_F(PublicCheckpointTest, RemnantsOfInterruptedSetUpsAreRemovedAndNothingElse) {
  // These remnants must be removed: partial downloads of known checkpoint files with a
  // six-character suffix, and this variant's staging folder with an eight-digit lowercase hex
  // suffix.
  const std::vector<std::string> remnants = {".model.safetensors.part-a1B2c3",
                                             ".config.json.part-XyZ789",
                                             "openai_whisper-base.converting-0a1b2c3d"};
  // These near misses must survive: a longer suffix, an unknown file's partial, another variant's
  // staging folder, uppercase hex and an unrelated file.
  const std::vector<std::string> kept = {
      "notes.txt", ".model.safetensors.part-toolong7", ".unknown.bin.part-a1B2c3",
      "openai_whisper-tiny.converting-0a1b2c3d", "openai_whisper-base.converting-0A1B2C3D"};
  for (const auto& name : remnants) {
    // Staging remnants are folders, so a file is written inside each one; partial downloads are
    // plain files.
    writeFile(name.find("converting") != std::string::npos ? checkpoint() / name / "x"
                                                           : checkpoint() / name,
              "partial");
  }
  for (const auto& name : kept) writeFile(checkpoint() / name, "mine");
  // Also when the checkpoint is complete already and only the conversion is left to do.
  EXPECT_EQ(PublicCheckpoints::prepare(kVariant, options()), variant());
  for (const auto& name : remnants) EXPECT_FALSE(fs::exists(checkpoint() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(checkpoint() / name)) << name;

  fs::remove_all(variant());
  writeFile(checkpoint() / remnants[0], "partial");
  writeFile(checkpoint() / remnants[2] / "x", "partial");
  // The cleanup also runs offline, when the checkpoint is complete and only conversion remains.
  hub_.stop();
  EXPECT_EQ(PublicCheckpoints::prepare(kVariant, options()), variant());
  EXPECT_FALSE(fs::exists(checkpoint() / remnants[0]));
  EXPECT_FALSE(fs::exists(checkpoint() / remnants[2]));
}

TEST_F(PublicCheckpointTest, TwoSetUpsAtOnceBothSucceedAndTheSecondWaits) {
  // The first set-up holds its download until the second waits for it.
  hub_.setSwitches({.stallAfter = 100});
  // Bodies stall after 100 bytes, which holds the first set-up inside its download while the
  // others start.
  std::promise<void> firstDownloading;
  std::promise<void> secondWaiting;
  std::promise<void> thirdWaiting;
  auto first = options();
  bool told = false;
  first.progress = [&](const ModelSetupProgress& step) {
    // std::exchange sets told on the first report with bytes, so the promise is fulfilled once; a
    // second set_value would throw.
    if (step.phase == Phase::downloading && step.completedBytes > 0 && !std::exchange(told, true))
      firstDownloading.set_value();
  };
  auto second = options();
  second.progress = {};
  second.waitingForAnotherSetUp = [&] { secondWaiting.set_value(); };
  // third copies second's options, including the empty progress callback, and replaces only the
  // waiting notification.
  auto third = second;
  third.waitingForAnotherSetUp = [&] { thirdWaiting.set_value(); };

  auto firstDone =
      std::async(std::launch::async, [&] { return PublicCheckpoints::prepare(kVariant, first); });
  ASSERT_EQ(firstDownloading.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  auto secondDone =
      std::async(std::launch::async, [&] { return PublicCheckpoints::prepare(kVariant, second); });
  ASSERT_EQ(secondWaiting.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  // A set-up waiting for the lock gives up when stopped.
  std::stop_source stop;
  auto thirdDone = std::async(std::launch::async, [&] {
    return PublicCheckpoints::prepare(kVariant, third, stop.get_token());
  });
  ASSERT_EQ(thirdWaiting.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  // Stopping third while it waits for the lock ends it with CancellationError and leaves the first
  // download running.
  stop.request_stop();
  EXPECT_THROW(thirdDone.get(), platform::CancellationError);

  // The running download's partial file was left alone by the waiting ones.
  bool partial = false;
  // A .part- file still present shows that the waiting set-ups did not remove the running
  // download's partial file as a remnant.
  for (const auto& entry : fs::directory_iterator(checkpoint())) {
    partial = partial || entry.path().filename().string().find(".part-") != std::string::npos;
  }
  EXPECT_TRUE(partial);

  // Lifting the stall lets both set-ups finish. One request per checkpoint file shows the second
  // reused the first one's download.
  hub_.setSwitches({});
  EXPECT_EQ(firstDone.get(), variant());
  EXPECT_EQ(secondDone.get(), variant());
  EXPECT_EQ(fetched().size(), PublicCheckpoints::checkpointFiles().size()) << "fetched once";
}
