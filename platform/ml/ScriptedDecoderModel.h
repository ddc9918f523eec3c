#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "platform/ml/ModelKinds.h"

namespace platform::ml {

// Test stand-ins for a Whisper text decoder and its context-prefill model that, like the real
// ones, keep no state between predictions. Each step writes a code of (token, position) into its
// key and value update slices, and rebuilds the tokens it has seen from the caches and masks it
// is handed: every position the padding mask opens is read back from the caches (the position
// the update mask marks is the current input token). A cache written at the wrong place, or a
// stale position left open, therefore changes the history, and with it the answer.
//
// The code of token t at position p over the cache width: element 0 holds t mod 512, element 1
// t div 512, element 2 holds p + 1 (0 means never written); the value cache holds the negated
// key code. Positions that do not decode cleanly enter the history as negative markers: −1 never
// written, −2 written for another position, −3 key and value disagree, −4 the update mask and
// the cache length disagree.
class ScriptedDecoderModel final : public ModelImplementation {
 public:
  // "scriptedDecoder": { "fill": -10,
  //   "rules": [ { "history": [50258, 50259], "logits": { "50360": 5.0 } } ],
  //   "faults": [ { "position": 5, "fault": "missingLogits" | "error" | "cancel" } ] }
  // The rule whose history is the longest suffix of the rebuilt history answers; its logits
  // are set over a vocabulary filled with "fill". A fault fires at the step whose cache length
  // is its position: the logits left out (declare them optional), a prediction error, or a
  // cancellation.
  static constexpr std::string_view kKind = "scriptedDecoder";
  static ModelFactory factory();

  enum class Fault { missingLogits, error, cancel };
  struct Rule {
    std::vector<std::int64_t> history;
    std::map<std::int64_t, double> logits;
  };

  ScriptedDecoderModel(const ModelManifest& manifest, double fill, std::vector<Rule> rules,
                       std::map<std::int64_t, Fault> faults);

  FeatureMap predict(const FeatureProvider& input) const override;

  // The history the decoder sees for these inputs (exposed for tests of the code itself).
  static std::vector<std::int64_t> history(const FeatureProvider& input);

 private:
  ModelDescription description_;
  double fill_;
  std::vector<Rule> rules_;
  std::map<std::int64_t, Fault> faults_;
};

// "scriptedPrefill": { "startOfTranscript": 50258, "taskTokens": [50359, 50358] }: answers the
// codes of [start of transcript, language, task token] at positions 0, 1, 2, ... over as many
// positions as its declared "key_cache_prefill" holds.
class ScriptedPrefillModel final : public ModelImplementation {
 public:
  static constexpr std::string_view kKind = "scriptedPrefill";
  static ModelFactory factory();

  ScriptedPrefillModel(const ModelManifest& manifest, std::int64_t startOfTranscript,
                       std::vector<std::int64_t> taskTokens);
  FeatureMap predict(const FeatureProvider& input) const override;

 private:
  ModelDescription description_;
  std::int64_t startOfTranscript_;
  std::vector<std::int64_t> taskTokens_;
};

}  // namespace platform::ml
