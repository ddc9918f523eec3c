#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// What the Settings window shows beside the stored settings: permissions, input devices, the
// microphone level, the model, the last delivery, history, cleanup and the login item. The
// settings bridge and the dictation core write it; the window reads it and redraws when it
// changes. Every assignment announces, also of an equal value. Main-thread object.
class SettingsRuntimeModel final {
 private:
  // First, so that it outlives the properties that announce on it.
  platform::Signal<> objectWillChange_;

 public:
  // A status with the text the window shows for it.
  struct ServiceStatus {
    enum class Case { ready, working, unavailable, error };
    Case kind = Case::ready;
    std::string text;

    static ServiceStatus ready(std::string text) { return {Case::ready, std::move(text)}; }
    static ServiceStatus working(std::string text) { return {Case::working, std::move(text)}; }
    static ServiceStatus unavailable(std::string text) {
      return {Case::unavailable, std::move(text)};
    }
    static ServiceStatus error(std::string text) { return {Case::error, std::move(text)}; }

    const std::string& summary() const { return text; }
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
  };

  // The state of the login item.
  struct LaunchAtLoginStatus {
    enum class Case { enabled, requiresApproval, notRegistered, error };
    Case kind = Case::notRegistered;
    std::string message;  // of `error`

    static LaunchAtLoginStatus enabled() { return {Case::enabled, {}}; }
    static LaunchAtLoginStatus requiresApproval() { return {Case::requiresApproval, {}}; }
    static LaunchAtLoginStatus notRegistered() { return {Case::notRegistered, {}}; }
    static LaunchAtLoginStatus error(std::string message) {
      return {Case::error, std::move(message)};
    }

    std::string summary() const;
    friend bool operator==(const LaunchAtLoginStatus&, const LaunchAtLoginStatus&) = default;
  };

  // One choice of the input-device picker; identified by `id`.
  struct AudioDevice {
    std::string id;
    std::string name;
    bool isAvailable = true;
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
  };

  SettingsRuntimeModel() = default;
  SettingsRuntimeModel(const SettingsRuntimeModel&) = delete;
  SettingsRuntimeModel& operator=(const SettingsRuntimeModel&) = delete;

  // Announced before any property takes its new value.
  platform::Signal<>& objectWillChange() { return objectWillChange_; }

  platform::Published<LaunchAtLoginStatus> launchAtLogin{LaunchAtLoginStatus::notRegistered(),
                                                         &objectWillChange_};
  platform::Published<std::optional<std::string>> launchAtLoginError{std::nullopt,
                                                                     &objectWillChange_};
  platform::Published<std::vector<AudioDevice>> audioDevices{{}, &objectWillChange_};
  platform::Published<double> inputLevel{0, &objectWillChange_};
  platform::Published<bool> isPreviewing{false, &objectWillChange_};
  platform::Published<ServiceStatus> inputMonitoringStatus{
      ServiceStatus::unavailable("Checking Input Monitoring access…"), &objectWillChange_};
  platform::Published<ServiceStatus> microphoneStatus{
      ServiceStatus::unavailable("Checking microphone access…"), &objectWillChange_};
  platform::Published<std::string> modelName{"Whisper base", &objectWillChange_};
  // The folder the speech model is downloaded to and converted in; absent when not known.
  platform::Published<std::optional<std::string>> modelFolder{std::nullopt, &objectWillChange_};
  platform::Published<ServiceStatus> modelStatus{ServiceStatus::working("Loading local model…"),
                                                 &objectWillChange_};
  platform::Published<ServiceStatus> accessibilityStatus{
      ServiceStatus::unavailable("Checking Accessibility access…"), &objectWillChange_};
  platform::Published<ServiceStatus> outputStatus{ServiceStatus::ready("Ready"),
                                                  &objectWillChange_};
  platform::Published<ServiceStatus> cleanupStatus{ServiceStatus::ready("No cleanup running"),
                                                   &objectWillChange_};
  platform::Published<bool> isBusy{false, &objectWillChange_};
  platform::Published<bool> canRetryModelLoad{false, &objectWillChange_};
  platform::Published<std::string> handsFreeStatus{"Hands-free shortcut: off", &objectWillChange_};
  platform::Published<std::string> historyStatus{"Ready", &objectWillChange_};
  // Why recordings cannot be written now; absent when they can.
  platform::Published<std::optional<std::string>> recordingsFolderProblem{std::nullopt,
                                                                          &objectWillChange_};
  // Why the last press of a button for the desktop's sound or accessibility settings opened
  // nothing; absent until then, and again once such a press opens its program.
  platform::Published<std::optional<std::string>> soundSettingsProblem{std::nullopt,
                                                                       &objectWillChange_};
  platform::Published<std::optional<std::string>> accessibilitySettingsProblem{std::nullopt,
                                                                               &objectWillChange_};
  // The Fn trigger's name in the shortcut picker: the key that serves as Fn on this keyboard.
  platform::Published<std::string> fnShortcutTitle{"Fn", &objectWillChange_};
  // The desktop shows no tray icon, so the status menu cannot be reached.
  platform::Published<bool> statusMenuUnavailable{false, &objectWillChange_};
};

// The sections of the Settings window, in sidebar order.
enum class SettingsWindowSection {
  general,
  audio,
  transcription,
  dictionary,
  snippets,
  output,
  privacy
};

inline constexpr std::array<SettingsWindowSection, 7> allSettingsWindowSections{
    SettingsWindowSection::general,       SettingsWindowSection::audio,
    SettingsWindowSection::transcription, SettingsWindowSection::dictionary,
    SettingsWindowSection::snippets,      SettingsWindowSection::output,
    SettingsWindowSection::privacy};

// The title in the sidebar and above the section.
std::string_view rawValue(SettingsWindowSection section);
// The exact title, letter case included, gives its section.
std::optional<SettingsWindowSection> settingsWindowSection(std::string_view title);
// The name of the icon shown beside the title.
std::string_view symbol(SettingsWindowSection section);

// Every command the Settings window issues; each does nothing until the settings bridge fills it.
struct SettingsWindowActions {
  std::function<void(bool)> setLaunchAtLogin = [](bool) {};
  std::function<void()> openLoginItemsSettings = [] {};
  std::function<void()> refreshPermissions = [] {};
  std::function<void()> openInputMonitoringSettings = [] {};
  std::function<void()> openMicrophoneSettings = [] {};
  std::function<void()> openAccessibilitySettings = [] {};
  std::function<void()> startInputPreview = [] {};
  std::function<void()> stopInputPreview = [] {};
  std::function<void()> revealRecordings = [] {};
  std::function<void()> deleteAllRecordings = [] {};
  std::function<void()> retryModelLoad = [] {};
  std::function<void()> showHistory = [] {};
  std::function<void()> quit = [] {};
  std::function<void(SettingsWindowSection)> sectionChanged = [](SettingsWindowSection) {};
  std::function<void()> close = [] {};
};

}  // namespace quorvane
