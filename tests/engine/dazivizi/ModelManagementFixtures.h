/*
 * Fixtures shared by the model management tests: a log collector, fake loading stages, and writers
 * that lay out model and tokenizer folders on disk. FakeStages implements ModelLoadingStages with
 * plain model holders, records what the loader sets on it, and reads the decoder vocabulary and
 * encoder width from whatever has been loaded into its holders, so variant detection sees the
 * shapes writeVariantFolder wrote. CapturedLog takes over the global logger while it lives and
 * turns logging off when destroyed, so only one should live at a time.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/dazivizi/core/ModelLifecycle.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/ModelUtilities.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "platform/tokenizers/testing/TokenizerFixtures.h"

namespace dazivizi::testing {

// Collects every engine log line at debug level and above while it lives.
class CapturedLog {
 public:
  // The callback may be called from other threads, so each append takes the lock.
  CapturedLog() {
    deriviz::Logging::shared().setLogLevel(deriviz::Logging::LogLevel::debug);
    deriviz::Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Clears the callback before `this` goes away and turns logging off, so later tests start quiet.
  ~CapturedLog() {
    deriviz::Logging::shared().setLoggingCallback({});
    deriviz::Logging::shared().setLogLevel(deriviz::Logging::LogLevel::none);
  }
  // Returns a copy taken under the lock, so callers can iterate while lines still arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    for (const auto& each : lines()) {
      if (each == line) return true;
    }
    return false;
  }
  // The lines that start with `prefix`, in order.
  std::vector<std::string> startingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& each : lines()) {
      if (each.starts_with(prefix)) found.push_back(each);
    }
    return found;
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An empty subclass used as a plain model holder in the fake stages.
class Stage : public WhisperMLModel {};

// Stages as the facade would give them: plain model holders; sizes read from the loaded models.
class FakeStages : public ModelLoadingStages {
 public:
  std::shared_ptr<Stage> featureExtractor = std::make_shared<Stage>();
  std::shared_ptr<Stage> audioEncoder = std::make_shared<Stage>();
  std::shared_ptr<Stage> textDecoder = std::make_shared<Stage>();
  // Null until installNewDecoderPrefill makes one; each call replaces it with a fresh holder.
  std::shared_ptr<Stage> prefill;
  // This and tokenizer stay empty until the code under test sets them, so tests can see what was
  // set.
  std::optional<bool> multilingual;
  std::optional<LoadedTokenizer> tokenizer;
  // Counts the stopRecording calls made by the code under test.
  int stopRecordingCalls = 0;
  // When false, the three model getters return null, as if the stages had no models.
  bool modelBacked = true;

  std::shared_ptr<WhisperMLModel> featureExtractorModel() override {
    return modelBacked ? featureExtractor : nullptr;
  }
  std::shared_ptr<WhisperMLModel> audioEncoderModel() override {
    return modelBacked ? audioEncoder : nullptr;
  }
  std::shared_ptr<WhisperMLModel> textDecoderModel() override {
    return modelBacked ? textDecoder : nullptr;
  }
  std::shared_ptr<WhisperMLModel> installNewDecoderPrefill() override {
    prefill = std::make_shared<Stage>();
    return prefill;
  }
  // Dimension 2 of the logits output is the vocabulary in the {1, 1, vocabulary} shape that
  // writeVariantFolder writes.
  std::optional<std::int64_t> decoderLogitsSize() const override {
    return deriviz::ModelUtilities::getModelOutputDimension(textDecoder->model(), "logits", 2);
  }
  // Dimension 1 of the encoder output is the width in the {1, width, 1, 1500} shape.
  std::optional<std::int64_t> encoderEmbedSize() const override {
    return deriviz::ModelUtilities::getModelOutputDimension(audioEncoder->model(),
                                                            "encoder_output_embeds", 1);
  }
  void setDecoderMultilingual(bool value) override { multilingual = value; }
  bool hasTokenizer() const override { return tokenizer.has_value(); }
  void setTokenizer(LoadedTokenizer loaded) override { tokenizer = std::move(loaded); }
  void stopRecording() override { ++stopRecordingCalls; }
};

// A scripted model folder's manifest with one output of `shape`.
inline nlohmann::json scriptedModel(const std::string& output, std::vector<std::int64_t> shape) {
  using namespace platform::ml::testing;
  // No inputs and one float16 output; the scripted section marks that output to be filled with 0.
  auto document =
      manifest("scripted", nlohmann::json::array(),
               nlohmann::json::array({arrayFeature(output, "float16", std::move(shape))}));
  document["scripted"] = {{"outputs", {{output, {{"fill", 0}}}}}};
  return document;
}

// Creates missing parent folders first, then writes the contents as given in binary mode,
// replacing any existing file.
inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// The model files of one variant folder: mel, encoder of `encoderWidth`, decoder of
// `vocabulary`, and the prefill model when asked.
inline void writeVariantFolder(const std::filesystem::path& folder, std::int64_t vocabulary = 51865,
                               std::int64_t encoderWidth = 512, bool withPrefill = true) {
  // Each model lives in <name>.mlmodelc/model.json under the folder. The defaults 51865 and 512
  // map to base in the variant table, and withPrefill false leaves the prefill model out.
  const auto write = [&](const std::string& name, const nlohmann::json& document) {
    writeFile(folder / (name + ".mlmodelc") / "model.json", document.dump(2));
  };
  write("MelSpectrogram", scriptedModel("melspectrogram_features", {1, 80, 1, 3000}));
  write("AudioEncoder", scriptedModel("encoder_output_embeds", {1, encoderWidth, 1, 1500}));
  write("TextDecoder", scriptedModel("logits", {1, 1, vocabulary}));
  if (withPrefill)
    write("TextDecoderContextPrefill", scriptedModel("key_cache_prefill", {1, 4, 1, 3}));
}

// "tokenizer.json" and "tokenizer_config.json" of a small byte-level tokenizer.
inline void writeTokenizerFolder(const std::filesystem::path& folder, bool withConfig = true) {
  // Builds the tokenizer JSON from the given text, with the end-of-text and English tokens marked
  // as special; withConfig false leaves the config file out.
  writeFile(folder / "tokenizer.json",
            platform::tokenizers::testing::makeTokenizerJson(
                {"hello hello world world"}, 20, {{"<|endoftext|>", true}, {"<|en|>", true}}));
  if (withConfig) {
    writeFile(folder / "tokenizer_config.json",
              R"({"tokenizer_class":"WhisperTokenizer","eos_token":"<|endoftext|>"})");
  }
}

}  // namespace dazivizi::testing
