#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/core/TextDecoderContextPrefill.h"
#include "engine/dazivizi/testing/FixtureTokenizer.h"
#include "platform/ml/testing/TemporaryModelFolder.h"

namespace dazivizi::testing {

// The shape of a scripted text decoder and what it answers (see platform::ml's
// ScriptedDecoderModel for the rules and faults).
struct ScriptedDecoderScript {
  std::int64_t vocabulary = small::vocabularySize;
  std::int64_t embedDim = 4;      // E, at least 3 for the token code
  std::int64_t cacheLength = 16;  // S
  std::int64_t frames = 6;        // W, encoder frames
  std::int64_t encoderWidth = 2;
  nlohmann::json rules = nlohmann::json::array();
  nlohmann::json faults = nlohmann::json::array();
  double fill = -10;
  bool alignment = true;
  bool logitsOptional = false;
  // Positions the prefill model fills (0: the variant has none).
  std::int64_t prefillPositions = 3;
};

// A rule: after `history`, `token` gets `logit` (everything else the fill).
nlohmann::json rule(std::vector<std::int64_t> history, std::int64_t token, double logit = 5.0);

// Writes the decoder (and, when asked, the prefill model) into `folder` and loads them into a
// new decoder holding the small tokenizer. Progress callbacks run on `progressQueue`.
std::shared_ptr<TextDecoder> makeScriptedDecoder(
    const platform::ml::testing::TemporaryModelFolder& folder, const ScriptedDecoderScript& script,
    std::shared_ptr<const WhisperTokenizerWrapper> tokenizer = smallTokenizer(),
    std::shared_ptr<platform::WorkerQueue> progressQueue = nullptr);

// An encoder output of the decoder's shape, [1, width, 1, frames].
platform::ml::MultiArray encoderOutput(const ScriptedDecoderScript& script);

}  // namespace dazivizi::testing
