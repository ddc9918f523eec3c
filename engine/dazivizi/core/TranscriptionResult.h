#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/dazivizi/core/WordTiming.h"
#include "engine/deriviz-core/JsonCoding.h"
#include "engine/deriviz-core/PropertyLock.h"

namespace dazivizi {

// What one transcription run hands back. Shared by whoever holds it (std::shared_ptr); each of
// its five properties sits behind its own lock, so they can be read and replaced from any
// thread. Reads copy the value out; in-place changes go through modify...(), which holds that
// property's lock for the whole change.
class TranscriptionResult {
 public:
  TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                      std::string language, TranscriptionTimings timings,
                      std::optional<float> seekTime);
  TranscriptionResult(const TranscriptionResult&) = delete;
  TranscriptionResult& operator=(const TranscriptionResult&) = delete;

  std::string text() const { return text_.get(); }
  void setText(std::string value) { text_.set(std::move(value)); }
  template <class Change>
  void modifyText(Change&& change) {
    text_.modify(std::forward<Change>(change));
  }

  std::vector<TranscriptionSegment> segments() const { return segments_.get(); }
  void setSegments(std::vector<TranscriptionSegment> value) { segments_.set(std::move(value)); }
  template <class Change>
  void modifySegments(Change&& change) {
    segments_.modify(std::forward<Change>(change));
  }

  std::string language() const { return language_.get(); }
  void setLanguage(std::string value) { language_.set(std::move(value)); }
  template <class Change>
  void modifyLanguage(Change&& change) {
    language_.modify(std::forward<Change>(change));
  }

  TranscriptionTimings timings() const { return timings_.get(); }
  void setTimings(TranscriptionTimings value) { timings_.set(std::move(value)); }
  template <class Change>
  void modifyTimings(Change&& change) {
    timings_.modify(std::forward<Change>(change));
  }

  std::optional<float> seekTime() const { return seekTime_.get(); }
  void setSeekTime(std::optional<float> value) { seekTime_.set(value); }
  template <class Change>
  void modifySeekTime(Change&& change) {
    seekTime_.modify(std::forward<Change>(change));
  }

  // The words of all segments in segment order; segments without words add nothing.
  std::vector<WordTiming> allWords() const;

  // One debug line per segment: "[Segment i] [start --> end] text".
  void logSegments() const;
  // Logs timingsReport() once at info level.
  void logTimings() const;
  // The timing report that begins "---- Transcription Timings ----".
  std::string timingsReport() const;

  // "seekTime" is always written, null when empty; every key is required when read.
  deriviz::Json encode() const;
  static std::shared_ptr<TranscriptionResult> decode(const deriviz::Json& json,
                                                     std::string_view where = "");

 private:
  deriviz::PropertyLock<std::string> text_;
  deriviz::PropertyLock<std::vector<TranscriptionSegment>> segments_;
  deriviz::PropertyLock<std::string> language_;
  deriviz::PropertyLock<TranscriptionTimings> timings_;
  deriviz::PropertyLock<std::optional<float>> seekTime_;
};

}  // namespace dazivizi
