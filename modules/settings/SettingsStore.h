#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "modules/settings/SettingsChoices.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// The user's nine settings, each kept in the defaults under a fixed key from the moment it is
// assigned, and announced to observers. Values are read once at construction; from then on the
// values in memory are the truth. Main-thread object.
class SettingsStore final {
 public:
  enum class OutputMode { automatic, clipboardOnly };
  enum class ShortcutPreset { fn, optionSpace, controlShiftSpace };
  enum class Language { automatic, english, tagalog, spanish, japanese, chinese };
  enum class RetentionPolicy { keep, deleteAfterTranscription, sevenDays };
  enum class OverlayPosition { bottom, raised, high };

  // The defaults keys, one per setting.
  struct Keys {
    static constexpr std::string_view outputMode = "outputMode";
    static constexpr std::string_view shortcut = "shortcut";
    static constexpr std::string_view inputDeviceUID = "inputDeviceUID";
    static constexpr std::string_view language = "language";
    static constexpr std::string_view retention = "retention";
    static constexpr std::string_view saveTranscriptHistory = "saveTranscriptHistory";
    static constexpr std::string_view handsFreeEnabled = "handsFreeEnabled";
    static constexpr std::string_view interactionSoundsEnabled = "interactionSoundsEnabled";
    static constexpr std::string_view overlayPosition = "overlayPosition";
  };

  // The device identifier that stands for the system's default input device.
  static constexpr std::string_view systemInputUID = "system-default";

  // The recordings that one retention operation actually deleted.
  struct CleanupResult {
    std::vector<std::filesystem::path> deleted;
    friend bool operator==(const CleanupResult&, const CleanupResult&) = default;
  };

  // A retention operation's refusal.
  class RetentionError : public std::exception {
   public:
    enum class Case { unsafeRecording, invalidRecordingsDirectory };

    static RetentionError unsafeRecording(std::filesystem::path recording);
    static RetentionError invalidRecordingsDirectory();

    Case kind() const { return case_; }
    // The recording of `unsafeRecording`; empty otherwise.
    const std::filesystem::path& recording() const { return recording_; }
    // The user-facing description.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const RetentionError& a, const RetentionError& b) {
      return a.case_ == b.case_ && a.recording_ == b.recording_;
    }

   private:
    RetentionError(Case kind, std::filesystem::path recording);
    Case case_;
    std::filesystem::path recording_;
    std::string description_;
  };

  // Reads the nine settings from `defaults` and writes nothing. Without defaults, the user's
  // standard defaults file (standardDefaults()).
  explicit SettingsStore(std::shared_ptr<platform::KeyValueDefaults> defaults = nullptr);

  // The application's own defaults: the JSON defaults file in the user's config folder.
  static std::shared_ptr<platform::KeyValueDefaults> standardDefaults();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  OutputMode outputMode() const { return outputMode_.get(); }
  ShortcutPreset shortcut() const { return shortcut_.get(); }
  const std::string& inputDeviceUID() const { return storedInputDeviceUID_.get(); }
  Language language() const { return language_.get(); }
  RetentionPolicy retention() const { return retention_.get(); }
  bool saveTranscriptHistory() const { return saveTranscriptHistory_.get(); }
  bool handsFreeEnabled() const { return handsFreeEnabled_.get(); }
  bool interactionSoundsEnabled() const { return interactionSoundsEnabled_.get(); }
  OverlayPosition overlayPosition() const { return overlayPosition_.get(); }

  // Every assignment announces and writes its key, also when the value is unchanged.
  void setOutputMode(OutputMode value);
  void setShortcut(ShortcutPreset value);
  // Blank identifiers (empty once white space and line breaks are trimmed) become systemInputUID;
  // any other text is kept exactly, untrimmed. A text that is not UTF-8 holds for this session,
  // but the defaults file refuses to store it (with a log line) and keeps saving the others.
  void setInputDeviceUID(std::string value);
  void setLanguage(Language value);
  void setRetention(RetentionPolicy value);
  void setSaveTranscriptHistory(bool value);
  void setHandsFreeEnabled(bool value);
  void setInteractionSoundsEnabled(bool value);
  void setOverlayPosition(OverlayPosition value);

  // Sent immediately before any setting takes a new value; the store still holds the old one.
  platform::Signal<>& objectWillChange() { return objectWillChange_; }

  // Each setting's stream: a new subscriber gets the current value at once, then every assigned
  // value, before the store holds it.
  platform::PublishedView<OutputMode> outputModePublisher() {
    return platform::PublishedView(outputMode_);
  }
  platform::PublishedView<ShortcutPreset> shortcutPublisher() {
    return platform::PublishedView(shortcut_);
  }
  platform::PublishedView<std::string> inputDeviceUIDPublisher() {
    return platform::PublishedView(storedInputDeviceUID_);
  }
  platform::PublishedView<Language> languagePublisher() {
    return platform::PublishedView(language_);
  }
  platform::PublishedView<RetentionPolicy> retentionPublisher() {
    return platform::PublishedView(retention_);
  }
  platform::PublishedView<bool> saveTranscriptHistoryPublisher() {
    return platform::PublishedView(saveTranscriptHistory_);
  }
  platform::PublishedView<bool> handsFreeEnabledPublisher() {
    return platform::PublishedView(handsFreeEnabled_);
  }
  platform::PublishedView<bool> interactionSoundsEnabledPublisher() {
    return platform::PublishedView(interactionSoundsEnabled_);
  }
  platform::PublishedView<OverlayPosition> overlayPositionPublisher() {
    return platform::PublishedView(overlayPosition_);
  }

  // Recording retention (RecordingRetention on the live file system). An absent policy means
  // the current `retention`. Throw RetentionError or std::filesystem::filesystem_error.
  //
  // Whether `name` is a recording name of the recorder's form, ignoring letter case.
  static bool isOwnedRecordingName(std::string_view name);
  // Deletes the recording just transcribed, under deleteAfterTranscription only.
  CleanupResult applyRetention(const std::filesystem::path& file,
                               const std::filesystem::path& recordingsDirectory,
                               const std::set<std::filesystem::path>& protectedFileURLs = {},
                               std::optional<RetentionPolicy> policy = std::nullopt) const;
  // The seven-day sweep, under sevenDays only; `now` defaults to the time of the call.
  CleanupResult cleanup(const std::filesystem::path& recordingsDirectory,
                        const std::set<std::filesystem::path>& protectedFileURLs = {},
                        std::optional<platform::WallTime> now = std::nullopt,
                        std::optional<RetentionPolicy> policy = std::nullopt) const;
  // Every owned, unprotected recording, whatever the policy.
  CleanupResult deleteAllRecordings(
      const std::filesystem::path& recordingsDirectory,
      const std::set<std::filesystem::path>& protectedFileURLs = {}) const;

  // Absent, or blank once trimmed -> systemInputUID; anything else unchanged.
  static std::string validatedInputUID(const std::optional<std::string>& value);
  // The truth of a stored boolean; anything else (missing, numbers, texts) gives `fallback`.
  static bool validatedBoolean(const std::optional<platform::DefaultsValue>& value,
                               bool fallback = false);

 private:
  template <class E>
  E loadChoice(std::string_view key) const;
  template <class E>
  void assignChoice(platform::Published<E>& field, E value, std::string_view key);
  void assignSwitch(platform::Published<bool>& field, bool value, std::string_view key);
  void persist(platform::DefaultsValue value, std::string_view key);

  std::shared_ptr<platform::KeyValueDefaults> defaults_;
  platform::Signal<> objectWillChange_;
  platform::Published<OutputMode> outputMode_;
  platform::Published<ShortcutPreset> shortcut_;
  platform::Published<std::string> storedInputDeviceUID_;
  platform::Published<Language> language_;
  platform::Published<RetentionPolicy> retention_;
  platform::Published<bool> saveTranscriptHistory_;
  platform::Published<bool> handsFreeEnabled_;
  platform::Published<bool> interactionSoundsEnabled_;
  platform::Published<OverlayPosition> overlayPosition_;
};

template <>
struct ChoiceTable<SettingsStore::OutputMode> {
  using E = SettingsStore::OutputMode;
  static constexpr std::array<ChoiceCase<E>, 2> cases{{
      {E::automatic, "automatic", "Automatic insertion"},
      {E::clipboardOnly, "clipboardOnly", "Clipboard only"},
  }};
};

template <>
struct ChoiceTable<SettingsStore::ShortcutPreset> {
  using E = SettingsStore::ShortcutPreset;
  static constexpr std::array<ChoiceCase<E>, 3> cases{{
      {E::fn, "fn", "Fn"},
      {E::optionSpace, "optionSpace", "Alt + Space"},
      {E::controlShiftSpace, "controlShiftSpace", "Control + Shift + Space"},
  }};
};

template <>
struct ChoiceTable<SettingsStore::Language> {
  using E = SettingsStore::Language;
  static constexpr std::array<ChoiceCase<E>, 6> cases{{
      {E::automatic, "auto", "Automatic"},
      {E::english, "en", "English"},
      {E::tagalog, "tl", "Tagalog"},
      {E::spanish, "es", "Spanish"},
      {E::japanese, "ja", "Japanese"},
      {E::chinese, "zh", "Chinese"},
  }};
};

template <>
struct ChoiceTable<SettingsStore::RetentionPolicy> {
  using E = SettingsStore::RetentionPolicy;
  static constexpr std::array<ChoiceCase<E>, 3> cases{{
      {E::keep, "keep", "Keep recordings"},
      {E::deleteAfterTranscription, "deleteAfterTranscription", "Delete after transcription"},
      {E::sevenDays, "sevenDays", "Delete after 7 days"},
  }};
};

// The overlay position has no title: the Settings window labels its choices itself.
template <>
struct ChoiceTable<SettingsStore::OverlayPosition> {
  using E = SettingsStore::OverlayPosition;
  static constexpr std::array<ChoiceCase<E>, 3> cases{{
      {E::bottom, "bottom", ""},
      {E::raised, "raised", ""},
      {E::high, "high", ""},
  }};
};

// The language code handed to the transcriber and kept in history; none for `automatic`.
std::optional<std::string> languageCode(SettingsStore::Language language);

}  // namespace quorvane
