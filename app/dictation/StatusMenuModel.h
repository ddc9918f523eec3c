#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The rows of the tray menu, their titles and enabled states, and the tray icon, as the
// dictation core keeps them. The tray adapter rebuilds its menu from items() each time the menu
// is about to show. Rows inserted later keep the place they were inserted at, as a native menu
// would. Pure data on the main thread.
class StatusMenuModel final {
 public:
  enum class Row {
    status,
    openInputMonitoringSettings,
    openMicrophoneSettings,
    lastRecording,
    lastTranscript,
    transcriber,
    retryModelLoad,
    output,
    handsFree,
    cancelDictation,
    handsFreeStatus,
    history,
    settings,
    quit,
    separator,
  };
  enum class Icon { idle, listening, warning };

  // One row as the menu shows it. Rows without a command are informational and shown disabled.
  struct Item {
    Row row;
    std::string title;
    bool hasCommand = false;
    bool enabled = false;
    std::string key;  // with the platform's command modifier (Ctrl here)
    friend bool operator==(const Item&, const Item&) = default;
  };

  static constexpr std::string_view idleTitle = "Quorvane (idle)";
  static constexpr std::string_view listeningTitle = "Quorvane (listening…)";
  static constexpr std::string_view inputMonitoringNeededTitle =
      "Quorvane (needs Input Monitoring)";
  static constexpr std::string_view microphoneNeededTitle = "Quorvane (needs Microphone)";
  static constexpr std::string_view openInputMonitoringSettingsTitle =
      "Open Input Monitoring settings…";
  static constexpr std::string_view openMicrophoneSettingsTitle = "Open Microphone settings…";
  static constexpr std::string_view transcriberLoadingTitle = "Transcription: loading model…";
  static constexpr std::string_view transcriberReadyTitle = "Transcription: ready";
  static constexpr std::string_view transcriberTranscribingTitle = "Transcription: transcribing…";
  static constexpr std::string_view transcriberFailedTitle = "Transcription: model unavailable";
  // Linux keeps the details in the log: standard error, or the user's journal for a program the
  // desktop started.
  static constexpr std::string_view transcriberInferenceFailedTitle =
      "Transcription failed — see the log (standard error or journalctl --user)";
  static constexpr std::string_view transcriberNoSpeechTitle = "Transcription: no speech detected";
  static constexpr std::string_view startHandsFreeTitle = "Start Hands-Free Dictation";
  static constexpr std::string_view stopHandsFreeTitle = "Stop and Transcribe";
  static constexpr std::string_view cancelStartingTitle = "Cancel Starting Dictation";

  // The freedesktop icon theme names of the tray icon (symbolic: the panel gives them its own
  // colours), and the accessible description.
  static std::string_view iconThemeName(Icon icon);
  static std::string_view iconDescription(Icon icon);

  // The rows the menu starts with, "Retry Model Load" hidden.
  StatusMenuModel();

  // "Copy last transcript: "…"" with at most 60 characters of `text` on one line: every line
  // break, of whatever kind, shows as one space.
  static std::string lastTranscriptMenuTitle(std::string_view text);
  static constexpr std::string_view hiddenTranscriptTitle = "Copy last transcript (hidden)";
  // `text` on one line: each line break of any kind, and each run of them, as one space. The
  // informational rows show statuses this way; the tray cuts them to its width.
  static std::string oneLine(std::string_view text);
  // "Last recording: 12.3s — Reveal in File Manager".
  static std::string lastRecordingMenuTitle(double duration);

  // The tray icon's tool tip: the status row and the transcription row, one line each.
  std::string toolTip() const;

  // The rows to show, top to bottom, hidden rows left out.
  std::vector<Item> items() const;

  Icon icon = Icon::idle;
  std::string statusTitle{idleTitle};
  std::string transcriberTitle{transcriberLoadingTitle};
  bool retryVisible = false;
  bool retryEnabled = false;
  std::string outputTitle = "Output: ready";
  std::string handsFreeTitle{startHandsFreeTitle};
  bool handsFreeEnabled = false;
  bool cancelEnabled = false;
  std::string handsFreeStatusTitle = "Hands-free shortcut: off";

  // The last recording's row: made at index 1 by the first call, retitled by later ones.
  void showLastRecording(double duration, std::filesystem::path file);
  const std::optional<std::filesystem::path>& lastRecordingFile() const { return lastRecording_; }
  // The last transcript's row: made just above the last-recording row (or near the end when
  // there is none), retitled by later calls.
  void showLastTranscript(std::string text);
  const std::optional<std::string>& lastTranscript() const { return lastTranscript_; }
  // A transcript meant for a secure field is never shown: its row reads hiddenTranscriptTitle,
  // and choosing it still copies the text.
  void setLastTranscriptHidden(bool hidden) { lastTranscriptHidden_ = hidden; }
  bool isLastTranscriptHidden() const { return lastTranscriptHidden_; }

  // A permission row at index 1, or its removal. `microphoneTitle` is the row's title.
  void setInputMonitoringRow(bool shown);
  void setMicrophoneRow(std::optional<std::string> title);
  const std::optional<std::string>& microphoneRowTitle() const { return microphoneRow_; }

 private:
  std::optional<std::size_t> indexOf(Row row) const;
  void insert(std::size_t index, Row row);
  void remove(Row row);

  std::vector<Row> order_;
  std::optional<std::filesystem::path> lastRecording_;
  double lastRecordingDuration_ = 0;
  std::optional<std::string> lastTranscript_;
  bool lastTranscriptHidden_ = false;
  std::optional<std::string> microphoneRow_;
};

}  // namespace quorvane
