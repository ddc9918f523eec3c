#pragma once

#include <cstdint>

namespace dazivizi {

// The ids of the special tokens of one vocabulary. Ids below `specialTokenBegin` are text; every
// id from `timeTokenBegin` up is a timestamp, one step per 0.02 s.
struct SpecialTokens {
  std::int64_t endToken;
  std::int64_t englishToken;
  std::int64_t noSpeechToken;
  std::int64_t noTimestampsToken;
  std::int64_t specialTokenBegin;
  std::int64_t startOfPreviousToken;
  std::int64_t startOfTranscriptToken;
  std::int64_t timeTokenBegin;
  std::int64_t transcribeToken;
  std::int64_t translateToken;
  std::int64_t whitespaceToken;

  friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

}  // namespace dazivizi
