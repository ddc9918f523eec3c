#pragma once

// A base-sized Whisper variant with random weights (d = 512, 6 + 6 layers, 8 heads, the full
// vocabulary), converted as a user's checkpoint would be, and the ways the network benchmarks
// drive it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"

namespace platform::ml::bench {

inline constexpr int kWidth = 512;
inline constexpr int kLayers = 6;
inline constexpr int kHeads = 8;
inline constexpr int kMels = 80;
inline constexpr std::int64_t kVocabulary = 51865;

enum class Precision { half, single };

// Writes a random checkpoint of the public layout and converts it once per process and
// precision, with float16 weights (as the public half-precision checkpoints) or float32 ones.
const std::filesystem::path& baseVariant(Precision precision = Precision::half);

// The element type the variant's arrays have between the stages.
DataType storageOf(Precision precision);

MultiArray randomArray(std::vector<std::int64_t> shape, DataType type, unsigned seed);

// The machine's load average over the last minute.
double loadAverage();

// Monotonic seconds.
double seconds();

// The input of one decoder step: a token at position 20 of a window with a 224-row cache of
// random keys and values, over a random encoder output.
DictionaryFeatureProvider decoderStepInput(Precision precision);

// The input of the encoder: a random 30 s window of features.
DictionaryFeatureProvider encoderInput(Precision precision);

// The road of one window from audio to tokens as the engine's window loop walks it: the mel
// model over the padded 30 s window, the encoder, then the three forced tokens after the start
// of transcript and greedy tokens after them, each step's keys and values written back into
// the caches.
struct Road {
  std::shared_ptr<const Model> mel, encoder, decoder;
  DataType storage;

  // `threads` as the models' configuration takes it: 0 for the default.
  Road(Precision precision, int threads);

  // Decodes `speechSeconds` of a tone padded to the window into `tokens` tokens.
  std::vector<std::int32_t> transcribe(double speechSeconds, int tokens) const;
};

}  // namespace platform::ml::bench
