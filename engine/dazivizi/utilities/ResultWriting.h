#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dazivizi/core/TranscriptionResult.h"

namespace dazivizi {

// Why a result file was not written; nothing was created or changed then.
struct ResultWriteError {
  std::string description;
  friend bool operator==(const ResultWriteError&, const ResultWriteError&) = default;
};

// A writer of one result file in `outputDir`. `write` answers the written file's "file://" URL,
// or the failure. Files are replaced whole or not at all.
class ResultWriting {
 public:
  using Options = std::map<std::string, std::any>;
  using Outcome = std::expected<std::string, ResultWriteError>;

  virtual ~ResultWriting() = default;

  virtual const std::string& outputDir() const = 0;
  // `baseName` is the file name without extension; one with a path separator or ".." is
  // refused, so a file never lands outside `outputDir`. `options` are accepted and not read.
  virtual Outcome write(const TranscriptionResult& result, const std::string& baseName,
                        const std::optional<Options>& options = std::nullopt) = 0;
  // "HH:MM:SS<marker>mmm", or "MM:SS<marker>mmm" when the hours are 0 and not asked for; each
  // part truncated, in single precision.
  virtual std::string formatTime(float seconds, bool alwaysIncludeHours,
                                 std::string_view decimalMarker) const;

  // One SubRip cue: index, times with hours and ",", text, blank line.
  std::string formatSegment(std::int64_t index, float start, float end,
                            std::string_view text) const;
  // One WebVTT cue: times with hours only when needed and ".", text, blank line.
  std::string formatTiming(float start, float end, std::string_view text) const;

 protected:
  // The output file `<outputDir>/<baseName><extension>` as an absolute path, or the refusal.
  std::expected<std::filesystem::path, ResultWriteError> outputLocation(
      const std::string& baseName, std::string_view extension) const;
  // Writes atomically and answers the file URL, or the failure.
  static Outcome writeContent(const std::filesystem::path& location, std::string_view content);
  // The SubRip or WebVTT body: word cues where a segment has words, else one segment cue.
  std::string cues(const TranscriptionResult& result, bool subRip) const;
};

// The result's JSON form, pretty-printed, as "<base>.json".
class WriteJSON : public ResultWriting {
 public:
  explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  const std::string& outputDir() const override { return outputDir_; }
  Outcome write(const TranscriptionResult& result, const std::string& baseName,
                const std::optional<Options>& options = std::nullopt) override;

 private:
  std::string outputDir_;
};

// A SubRip subtitle file, "<base>.srt".
class WriteSRT : public ResultWriting {
 public:
  explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  const std::string& outputDir() const override { return outputDir_; }
  Outcome write(const TranscriptionResult& result, const std::string& baseName,
                const std::optional<Options>& options = std::nullopt) override;

 private:
  std::string outputDir_;
};

// A WebVTT subtitle file, "<base>.vtt".
class WriteVTT : public ResultWriting {
 public:
  explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  const std::string& outputDir() const override { return outputDir_; }
  Outcome write(const TranscriptionResult& result, const std::string& baseName,
                const std::optional<Options>& options = std::nullopt) override;

 private:
  std::string outputDir_;
};

// "file://" and the absolute path, each byte outside the URL path characters percent-encoded.
std::string fileURLString(const std::filesystem::path& absolutePath);

}  // namespace dazivizi
