/*
 * Builds the grouped rows of the Settings window's five form sections from the settings store, the
 * runtime model's current values and the window's actions. Each Row factory starts from a default
 * Row and fills only the fields its kind uses. Each section builder reads the runtime values it
 * needs once, derives `isBusy` and `isFree` from them, and pushes rows in drawing order.
 * Store-bound rows capture a raw pointer to the store and write through its setters when used, so
 * the store must outlive the returned form. A form is built fresh on each call, so its enabled
 * states and titles reflect only the moment it was built.
 */
#include "app/settings/SettingsSectionForms.h"

#include "modules/hotkey/ShortcutNames.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

using Row = SettingsFormRow;
using LaunchAtLoginStatus = SettingsRuntimeModel::LaunchAtLoginStatus;

// A picker over a stored choice: one choice per case, in the enumeration's order, titled by the
// case's title, or by `titles` where the choice has none of its own.
template <class E>
Row choicePicker(std::string label, E current, bool isEnabled, std::function<void(E)> assign,
                 const std::vector<std::string>& titles = {}) {
  // Each case becomes one choice whose value is the case's raw value. The choice's position among
  // the cases selects its override in `titles`: with {"Bottom", "Raised", "High"}, case 0 is
  // titled "Bottom" and case 1 "Raised". A case past the end of `titles` keeps its own title, and
  // an empty `titles` leaves every case with its own.
  std::vector<SettingsFormChoice> choices;
  for (const auto& c : ChoiceTable<E>::cases) {
    // Taken before the push, so it equals the position of the choice being added.
    const std::size_t index = choices.size();
    choices.push_back(
        {std::string(c.rawValue), index < titles.size() ? titles[index] : std::string(c.title)});
  }
  // The selection is the raw value of `current`, which makePicker matches against the choices by
  // string.
  return Row::makePicker(std::move(label), std::move(choices), std::string(rawValue(current)),
                         isEnabled, [assign = std::move(assign)](const std::string& value) {
                           // A value that names no case is dropped, and `assign` is not called.
                           if (const auto chosen = choiceFromRawValue<E>(value)) assign(*chosen);
                         });
}

// A button that calls one of the window's actions.
SettingsFormButton button(std::string title, std::function<void()> action,
                          bool isDestructive = false) {
  // Aggregate order is title, destructive flag, then action.
  return {std::move(title), isDestructive, std::move(action)};
}

}  // namespace

// Only the toggle's fields are set; fields of the other kinds keep the Row's defaults.
Row Row::makeToggle(std::string label, bool isOn, bool isEnabled,
                    std::function<void(bool)> toggle) {
  Row row;
  row.kind = Kind::toggle;
  row.label = std::move(label);
  row.isOn = isOn;
  row.isEnabled = isEnabled;
  row.toggle = std::move(toggle);
  return row;
}

// `selected` becomes the index of the first choice whose value equals `selectedValue`. With
// choices {system, mic-a} and `selectedValue` "mic-a", it is 1. If nothing matches, `selected`
// keeps the Row's default.
Row Row::makePicker(std::string label, std::vector<SettingsFormChoice> choices,
                    const std::string& selectedValue, bool isEnabled,
                    std::function<void(const std::string&)> choose) {
  Row row;
  row.kind = Kind::picker;
  row.label = std::move(label);
  // The search must run before `choices` is moved into the row, because the loop reads the local
  // vector.
  for (std::size_t index = 0; index < choices.size(); ++index) {
    if (choices[index].value == selectedValue) {
      row.selected = index;
      break;
    }
  }
  row.choices = std::move(choices);
  row.isEnabled = isEnabled;
  row.choose = std::move(choose);
  return row;
}

// A label beside a read-only value, with no enabled flag or callback.
Row Row::makeValue(std::string label, std::string text) {
  Row row;
  row.kind = Kind::labelledValue;
  row.label = std::move(label);
  row.text = std::move(text);
  return row;
}

// Free text whose style marks it as a note, an error and so on; it has no label.
Row Row::makeText(std::string text, TextStyle style) {
  Row row;
  row.kind = Kind::text;
  row.text = std::move(text);
  row.style = style;
  return row;
}

// One enabled flag covers every button in the row.
Row Row::makeButtons(std::vector<SettingsFormButton> buttons, bool isEnabled) {
  Row row;
  row.kind = Kind::buttons;
  row.buttons = std::move(buttons);
  row.isEnabled = isEnabled;
  return row;
}

// The level is stored as given; no clamping is done here.
Row Row::makeLevelMeter(double level) {
  Row row;
  row.kind = Kind::levelMeter;
  row.level = level;
  return row;
}

// Builds the Startup, Hold to talk, Hands-free dictation and Dictation feedback groups. A Menu
// group is placed in front of them only when the runtime reports the status menu unavailable.
SettingsForm generalForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                         const SettingsWindowActions& actions) {
  // The setter lambdas capture this pointer, so they hold the store's address rather than a copy
  // of it.
  SettingsStore* settings = &store;
  const bool isBusy = runtime.isBusy.get();
  // Rows gated on `isFree` are disabled both while busy and while the microphone test runs. Rows
  // gated on `!isBusy` stay usable during the test.
  const bool isFree = !isBusy && !runtime.isPreviewing.get();
  const LaunchAtLoginStatus& login = runtime.launchAtLogin.get();

  SettingsFormGroup startup{"Startup", {}};
  // The toggle shows what the bridge reports; a refused change springs back.
  startup.rows.push_back(Row::makeToggle("Launch Quorvane at login",
                                         login.kind == LaunchAtLoginStatus::Case::enabled, !isBusy,
                                         actions.setLaunchAtLogin));
  startup.rows.push_back(Row::makeValue("Status", login.summary()));
  // The error row is added only when the runtime holds a message.
  if (const auto& error = runtime.launchAtLoginError.get()) {
    startup.rows.push_back(
        Row::makeText("Could not update launch at login: " + *error, Row::TextStyle::error));
  }
  // The folder button appears only for the approval case, and it stays enabled even while busy.
  if (login.kind == LaunchAtLoginStatus::Case::requiresApproval) {
    startup.rows.push_back(
        Row::makeButtons({button("Open Autostart Folder", actions.openLoginItemsSettings)}, true));
  }
  startup.rows.push_back(Row::makeNote(
      "Launch at login adds an autostart entry; your desktop's startup applications settings "
      "can turn it off."));

  SettingsFormGroup holdToTalk{"Hold to talk", {}};
  // Only the first preset's title is overridden, with the runtime's fn shortcut title; later
  // presets keep their own titles.
  holdToTalk.rows.push_back(choicePicker<SettingsStore::ShortcutPreset>(
      "Shortcut", store.shortcut(), !isBusy,
      [settings](SettingsStore::ShortcutPreset value) { settings->setShortcut(value); },
      {runtime.fnShortcutTitle.get()}));
  holdToTalk.rows.push_back(
      Row::makeNote("Hold the shortcut while speaking, then release it to transcribe."));

  SettingsFormGroup handsFree{"Hands-free dictation", {}};
  handsFree.rows.push_back(
      Row::makeToggle("Enable hands-free shortcut", store.handsFreeEnabled(), isFree,
                      [settings](bool on) { settings->setHandsFreeEnabled(on); }));
  // The hands-free shortcut is fixed, so it is shown as a value rather than a picker.
  handsFree.rows.push_back(Row::makeValue("Shortcut", std::string(handsFreeShortcutName)));
  // Shows the runtime's current hands-free status line as a note.
  handsFree.rows.push_back(Row::makeNote(runtime.handsFreeStatus.get()));
  handsFree.rows.push_back(
      Row::makeNote("Press once to start, again to transcribe. Escape cancels. Menu commands "
                    "remain available when the shortcut is off."));

  SettingsFormGroup feedback{"Dictation feedback", {}};
  feedback.rows.push_back(
      Row::makeToggle("Interaction sounds", store.interactionSoundsEnabled(), isFree,
                      [settings](bool on) { settings->setInteractionSoundsEnabled(on); }));
  // The three titles replace the titles of the first three cases, in the enumeration's order.
  feedback.rows.push_back(choicePicker<SettingsStore::OverlayPosition>(
      "Overlay position", store.overlayPosition(), isFree,
      [settings](SettingsStore::OverlayPosition value) { settings->setOverlayPosition(value); },
      {"Bottom", "Raised", "High"}));

  // The order of the groups here is the order in which they are drawn.
  SettingsForm form{
      {std::move(startup), std::move(holdToTalk), std::move(handsFree), std::move(feedback)}};
  if (runtime.statusMenuUnavailable.get()) {
    SettingsFormGroup menu{"Menu", {}};
    menu.rows.push_back(Row::makeNote(
        "Your desktop shows no system tray, so Quorvane's menu is not visible. Quorvane keeps "
        "running when this window closes; start Quorvane again to open it."));
    // These buttons stay enabled while busy, because without the tray this group is where history
    // and quit are reached.
    menu.rows.push_back(Row::makeButtons(
        {button("Open History…", actions.showHistory), button("Quit Quorvane", actions.quit)},
        true));
    // Inserted at the front, so the fallback commands come first and the other groups keep their
    // order.
    form.groups.insert(form.groups.begin(), std::move(menu));
  }
  return form;
}

// Lists the system default input first, then each reported device. An unavailable device stays in
// the list with a marked title, so a stored choice of that device still matches and stays
// selected.
SettingsForm audioForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                       const SettingsWindowActions& actions) {
  SettingsStore* settings = &store;
  const bool isBusy = runtime.isBusy.get();
  const bool isFree = !isBusy && !runtime.isPreviewing.get();

  // The system default entry is always present, even when the runtime reports no devices.
  std::vector<SettingsFormChoice> inputs{
      {std::string(SettingsStore::systemInputUID), "System default"}};
  for (const auto& device : runtime.audioDevices.get()) {
    inputs.push_back(
        {device.id, device.isAvailable ? device.name : device.name + " — unavailable"});
  }
  SettingsFormGroup microphone{"Microphone", {}};
  microphone.rows.push_back(
      Row::makePicker("Input", std::move(inputs), store.inputDeviceUID(), isFree,
                      [settings](const std::string& uid) { settings->setInputDeviceUID(uid); }));
  // The same microphone status also appears in the Privacy section's Permissions group.
  microphone.rows.push_back(Row::makeValue("Access", runtime.microphoneStatus.get().summary()));

  SettingsFormGroup test{"Input level test", {}};
  // Shows the level read at build time; a newer level appears only when the form is rebuilt.
  test.rows.push_back(Row::makeLevelMeter(runtime.inputLevel.get()));
  // The click decides by the state at that moment, not by the title drawn before it.
  const SettingsRuntimeModel* model = &runtime;
  test.rows.push_back(Row::makeButtons(
      {button(runtime.isPreviewing.get() ? "Stop test" : "Test microphone",
              [model, start = actions.startInputPreview, stop = actions.stopInputPreview] {
                if (model->isPreviewing.get()) {
                  stop();
                } else {
                  start();
                }
              })},
      !isBusy));
  // Static text; the time limit itself is not applied in this form.
  test.rows.push_back(Row::makeNote("The test is time-limited and does not save audio."));

  return {{std::move(microphone), std::move(test)}};
}

// This section has no `isFree` gate: the retry button and the language picker are disabled only
// while busy.
SettingsForm transcriptionForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                               const SettingsWindowActions& actions) {
  SettingsStore* settings = &store;
  const bool isBusy = runtime.isBusy.get();

  SettingsFormGroup model{"Local model", {}};
  model.rows.push_back(Row::makeValue("Model", runtime.modelName.get()));
  model.rows.push_back(Row::makeValue("Status", runtime.modelStatus.get().summary()));
  // The retry button appears only when the runtime says a retry is possible.
  if (runtime.canRetryModelLoad.get()) {
    model.rows.push_back(
        Row::makeButtons({button("Retry Model Load", actions.retryModelLoad)}, !isBusy));
  }
  // When the runtime has no model folder, the note falls back to a generic phrase.
  model.rows.push_back(Row::makeNote(
      "The model is the public checkpoint openai/whisper-base from the model hub, downloaded on "
      "first use and converted once on this computer. It is kept in " +
      runtime.modelFolder.get().value_or("Quorvane's data folder") + "."));

  SettingsFormGroup language{"Language", {}};
  language.rows.push_back(choicePicker<SettingsStore::Language>(
      "Spoken language", store.language(), !isBusy,
      [settings](SettingsStore::Language value) { settings->setLanguage(value); }));
  language.rows.push_back(
      Row::makeNote("Automatic works across languages. Selecting one can improve consistency."));

  return {{std::move(model), std::move(language)}};
}

SettingsForm outputForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                        const SettingsWindowActions& actions) {
  SettingsStore* settings = &store;
  const bool isBusy = runtime.isBusy.get();

  // Output mode picker, followed by a note on how the chosen mode is carried out.
  SettingsFormGroup after{"After transcription", {}};
  after.rows.push_back(choicePicker<SettingsStore::OutputMode>(
      "Output", store.outputMode(), !isBusy,
      [settings](SettingsStore::OutputMode value) { settings->setOutputMode(value); }));
  after.rows.push_back(
      Row::makeNote("Automatic insertion uses Accessibility when the original field is still "
                    "focused. Otherwise the transcript remains on the clipboard."));

  SettingsFormGroup accessibility{"Accessibility", {}};
  accessibility.rows.push_back(
      Row::makeValue("Permission", runtime.accessibilityStatus.get().summary()));
  // Shows the summary of the last output attempt.
  accessibility.rows.push_back(Row::makeValue("Last result", runtime.outputStatus.get().summary()));
  accessibility.rows.push_back(
      Row::makeButtons({button("Open Accessibility Settings", actions.openAccessibilitySettings),
                        button("Refresh", actions.refreshPermissions)},
                       !isBusy));
  // The problem row goes under the buttons and appears only when a message is present.
  if (const auto& problem = runtime.accessibilitySettingsProblem.get()) {
    accessibility.rows.push_back(Row::makeText(*problem, Row::TextStyle::error));
  }

  return {{std::move(after), std::move(accessibility)}};
}

// Only the history toggle and the Open History button stay enabled while busy. The retention,
// stored-audio and permission controls follow `isBusy`.
SettingsForm privacyForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                         const SettingsWindowActions& actions,
                         std::function<void()> requestDeleteConfirmation) {
  SettingsStore* settings = &store;
  const bool isBusy = runtime.isBusy.get();

  SettingsFormGroup history{"Transcript history", {}};
  history.rows.push_back(
      Row::makeToggle("Save transcript history", store.saveTranscriptHistory(), true,
                      [settings](bool on) { settings->setSaveTranscriptHistory(on); }));
  // With saving on, the note shows the runtime's history status; with it off, it shows a fixed
  // text.
  history.rows.push_back(Row::makeNote(store.saveTranscriptHistory()
                                           ? runtime.historyStatus.get()
                                           : "Saving history is off. Existing entries are kept."));
  history.rows.push_back(Row::makeButtons({button("Open History…", actions.showHistory)}, true));
  history.rows.push_back(
      Row::makeNote("Transcript history and audio retention are independent. History is stored "
                    "locally and is not encrypted separately from your user account and disk "
                    "protection."));

  SettingsFormGroup retention{"Recording retention", {}};
  retention.rows.push_back(choicePicker<SettingsStore::RetentionPolicy>(
      "Recordings", store.retention(), !isBusy,
      [settings](SettingsStore::RetentionPolicy value) { settings->setRetention(value); }));
  retention.rows.push_back(
      Row::makeNote("Existing recordings are kept unless you choose a cleanup policy."));

  SettingsFormGroup stored{"Stored audio", {}};
  // A recordings-folder problem, if any, leads the Stored audio group.
  if (const auto& problem = runtime.recordingsFolderProblem.get()) {
    stored.rows.push_back(Row::makeText(*problem, Row::TextStyle::error));
  }
  stored.rows.push_back(Row::makeValue("Cleanup", runtime.cleanupStatus.get().summary()));
  // `requestDeleteConfirmation` is moved into the destructive button, so the form holds the only
  // copy.
  stored.rows.push_back(
      Row::makeButtons({button("Show Recordings", actions.revealRecordings),
                        button("Delete All…", std::move(requestDeleteConfirmation), true)},
                       !isBusy));

  // X11 grants keyboard monitoring with the display: there is no pane to open for it, and the
  // row names what stands behind it here, the X input extension the shortcuts read keys through.
  SettingsFormGroup permissions{"Permissions", {}};
  // Each permission row shows only a status summary; the buttons below are shared by all three
  // rows.
  permissions.rows.push_back(Row::makeValue("Input Monitoring (X input extension)",
                                            runtime.inputMonitoringStatus.get().summary()));
  permissions.rows.push_back(
      Row::makeValue("Microphone", runtime.microphoneStatus.get().summary()));
  permissions.rows.push_back(
      Row::makeValue("Accessibility", runtime.accessibilityStatus.get().summary()));
  permissions.rows.push_back(
      Row::makeButtons({button("Sound Settings…", actions.openMicrophoneSettings),
                        button("Accessibility Settings…", actions.openAccessibilitySettings),
                        button("Refresh", actions.refreshPermissions)},
                       !isBusy));
  // Under the buttons, so that nothing above them moves when a press opens nothing.
  for (const auto* problem :
       {&runtime.soundSettingsProblem.get(), &runtime.accessibilitySettingsProblem.get()}) {
    // The loop takes the optionals' addresses so they are not copied. It adds one error row per
    // message present, with the sound settings problem first.
    if (*problem) permissions.rows.push_back(Row::makeText(**problem, Row::TextStyle::error));
  }

  // The group order here is the order in which they are drawn.
  return {{std::move(history), std::move(retention), std::move(stored), std::move(permissions)}};
}

}  // namespace quorvane
