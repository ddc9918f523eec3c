#pragma once

#include <any>

namespace dazivizi {

// What the audio stage hands to the feature extractor, the feature extractor to the encoder,
// and the encoder to the text decoder. A stage supplied by the caller may hand on any value;
// the engine's own model-backed stages take only a platform::ml::MultiArray and refuse the rest.
using AudioProcessorOutputType = std::any;
using FeatureExtractorOutputType = std::any;
using AudioEncoderOutputType = std::any;

}  // namespace dazivizi
