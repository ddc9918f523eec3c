#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <vector>

#include "engine/dazivizi/core/TranscriptionResult.h"

namespace dazivizi {

// What one input of a batch came to: the results of its transcription, or the error it raised.
using TranscriptionOutcome =
    std::expected<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

}  // namespace dazivizi
