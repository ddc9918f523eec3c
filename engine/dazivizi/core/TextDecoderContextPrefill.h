#pragma once

#include "engine/dazivizi/core/WhisperMLModel.h"

namespace dazivizi {

// Holds the context-prefill model, which turns a task and a language token into the first
// positions of the decoder's key and value caches.
class TextDecoderContextPrefill : public WhisperMLModel {};

}  // namespace dazivizi
