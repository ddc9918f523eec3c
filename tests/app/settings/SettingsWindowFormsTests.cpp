/*
 * Drives the settings window's section forms as a user would: each test builds a form from a
 * SettingsWindowModel over the fixture's store, runtime model and window actions, finds rows by
 * kind and name, reads their texts, enabled flags and selections, and presses buttons, flips
 * toggles or chooses picker entries. The form is built anew on each call to form(), so tests fetch
 * a fresh one after every change; a few tests act through an older copy to show that its callbacks
 * still reach the live state. The fixture's fakes record what the forms ask of the desktop, the
 * core and the store, and the tests compare those records.
 */
#include "app/settings/SettingsSectionForms.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/SettingsWindowModel.h"
#include "tests/app/TestSupport.h"
#include "tests/app/settings/SettingsBridgeFixture.h"

namespace quorvane {
namespace {

using Row = SettingsFormRow;
using Kind = SettingsFormRow::Kind;
using Section = SettingsWindowSection;
using ServiceStatus = SettingsRuntimeModel::ServiceStatus;

// The first row of `kind` whose label, text or one of whose buttons reads `name`; none when
// the form has no such row.
std::optional<Row> find(const SettingsForm& form, Kind kind, std::string_view name) {
  for (const SettingsFormGroup& group : form.groups) {
    for (const Row& row : group.rows) {
      if (row.kind != kind) continue;
      if (row.label == name || row.text == name) return row;
      for (const SettingsFormButton& button : row.buttons) {
        if (button.title == name) return row;
      }
    }
  }
  return std::nullopt;
}

// Presses the first button titled `title` and stops there, so a duplicate title is pressed once; a
// missing button fails the test rather than passing without effect.
void press(const Row& row, std::string_view title) {
  for (const SettingsFormButton& button : row.buttons) {
    if (button.title == title) return button.press();
  }
  ADD_FAILURE() << "no button " << title;
}

// The picker's entry titles in their order, so a picker can be compared with one expected list.
std::vector<std::string> titles(const Row& row) {
  std::vector<std::string> result;
  for (const SettingsFormChoice& choice : row.choices) result.push_back(choice.title);
  return result;
}

// The group headers in their order, so a form's layout can be checked as a single vector.
std::vector<std::string> headers(const SettingsForm& form) {
  std::vector<std::string> result;
  for (const SettingsFormGroup& group : form.groups) result.push_back(group.header);
  return result;
}

// The window's forms over the settings bridge, its store and runtime model, and the actions
// the bridge gives the window.
class SettingsWindowFormsTest : public testing::SettingsBridgeFixture {
 protected:
  // The window model is built only after the fixture's own SetUp, which creates the store and the
  // bridge that supplies the runtime model and window actions.
  void SetUp() override {
    SettingsBridgeFixture::SetUp();
    window =
        std::make_unique<SettingsWindowModel>(*store, bridge->runtime(), bridge->windowActions());
  }

  // Dereferences the optional unchecked, so only sections that have a form may be passed;
  // dictionary and snippets return none.
  SettingsForm form(Section section) { return *window->form(section); }
  SettingsRuntimeModel& runtime() { return bridge->runtime(); }

  std::unique_ptr<SettingsWindowModel> window;
};

// The first preset takes its title from the runtime's fnShortcutTitle, here Right Control, while
// the other presets keep fixed names. The hands-free row also reads Shortcut, but it is a
// labelledValue, so the kind passed to find tells the two rows apart.
TEST_F(SettingsWindowFormsTest, ShortcutsAreNamedByTheKeysOfThisKeyboard) {
  runtime().fnShortcutTitle.set("Right Control");
  const SettingsForm general = form(Section::general);
  const auto picker = find(general, Kind::picker, "Shortcut");
  ASSERT_TRUE(picker);
  EXPECT_EQ(titles(*picker),
            (std::vector<std::string>{"Right Control", "Alt + Space", "Control + Shift + Space"}));
  const auto handsFree = find(general, Kind::labelledValue, "Shortcut");
  ASSERT_TRUE(handsFree);
  EXPECT_EQ(handsFree->text, "Control + Alt + Space");
}

// With the tray working there is no Quit button. Once statusMenuUnavailable is set, a Menu group
// comes first with an explanation and two buttons that reach the bridge's showHistory and
// quitApplication hooks, each counted once.
TEST_F(SettingsWindowFormsTest, WithoutATrayGeneralSaysHowToReachHistoryAndQuit) {
  int quits = 0;
  int histories = 0;
  bridge->quitApplication = [&] { ++quits; };
  bridge->showHistory = [&] { ++histories; };
  EXPECT_FALSE(find(form(Section::general), Kind::buttons, "Quit Quorvane"));

  runtime().statusMenuUnavailable.set(true);
  const SettingsForm general = form(Section::general);
  ASSERT_EQ(headers(general).front(), "Menu");
  EXPECT_EQ(general.groups.front().rows.front().text,
            "Your desktop shows no system tray, so Quorvane's menu is not visible. Quorvane keeps "
            "running when this window closes; start Quorvane again to open it.");
  const auto buttons = find(general, Kind::buttons, "Quit Quorvane");
  ASSERT_TRUE(buttons);
  EXPECT_TRUE(buttons->isEnabled);
  press(*buttons, "Open History…");
  press(*buttons, "Quit Quorvane");
  EXPECT_EQ(histories, 1);
  EXPECT_EQ(quits, 1);
}

// Each form's groups are compared in order. The dictionary and snippets sections have no form
// here, so form() returns none for them.
TEST_F(SettingsWindowFormsTest, EachFormHasItsGroupsInOrder) {
  EXPECT_EQ(headers(form(Section::general)),
            (std::vector<std::string>{"Startup", "Hold to talk", "Hands-free dictation",
                                      "Dictation feedback"}));
  EXPECT_EQ(headers(form(Section::audio)),
            (std::vector<std::string>{"Microphone", "Input level test"}));
  EXPECT_EQ(headers(form(Section::transcription)),
            (std::vector<std::string>{"Local model", "Language"}));
  EXPECT_EQ(headers(form(Section::output)),
            (std::vector<std::string>{"After transcription", "Accessibility"}));
  EXPECT_EQ(headers(form(Section::privacy)),
            (std::vector<std::string>{"Transcript history", "Recording retention", "Stored audio",
                                      "Permissions"}));
  EXPECT_EQ(window->form(Section::dictionary), std::nullopt);
  EXPECT_EQ(window->form(Section::snippets), std::nullopt);
}

// Each control is checked in all four combinations of busy and testing. A busy control is disabled
// only while busy, a busyOrTest control while either flag is set, and a never control stays
// enabled. For example, Interaction sounds with isBusy false and isTesting true is disabled, while
// Test microphone is then found as Stop test and stays enabled.
TEST_F(SettingsWindowFormsTest, ControlsAreDisabledWhileBusyAndSomeWhileTheMicrophoneTestRuns) {
  enum class Rule { busy, busyOrTest, never };
  struct Control {
    Section section;
    Kind kind;
    const char* name;
    Rule rule;
  };
  const Control controls[] = {
      {Section::general, Kind::toggle, "Launch Quorvane at login", Rule::busy},
      {Section::general, Kind::picker, "Shortcut", Rule::busy},
      {Section::general, Kind::buttons, "Open Autostart Folder", Rule::never},
      {Section::general, Kind::toggle, "Enable hands-free shortcut", Rule::busyOrTest},
      {Section::general, Kind::toggle, "Interaction sounds", Rule::busyOrTest},
      {Section::general, Kind::picker, "Overlay position", Rule::busyOrTest},
      {Section::audio, Kind::picker, "Input", Rule::busyOrTest},
      {Section::audio, Kind::buttons, "Test microphone", Rule::busy},
      {Section::transcription, Kind::buttons, "Retry Model Load", Rule::busy},
      {Section::transcription, Kind::picker, "Spoken language", Rule::busy},
      {Section::output, Kind::picker, "Output", Rule::busy},
      {Section::output, Kind::buttons, "Open Accessibility Settings", Rule::busy},
      {Section::privacy, Kind::toggle, "Save transcript history", Rule::never},
      {Section::privacy, Kind::buttons, "Open History…", Rule::never},
      {Section::privacy, Kind::picker, "Recordings", Rule::busy},
      {Section::privacy, Kind::buttons, "Delete All…", Rule::busy},
      {Section::privacy, Kind::buttons, "Sound Settings…", Rule::busy},
  };
  // The optional rows are there.
  loginStatus = LoginItemServiceStatus::requiresApproval;
  // The refresh reads the requires-approval status into the runtime, which adds the Open Autostart
  // Folder row that the table expects.
  bridge->refresh();
  for (const bool isBusy : {false, true}) {
    for (const bool isTesting : {false, true}) {
      runtime().isBusy.set(isBusy);
      runtime().isPreviewing.set(isTesting);
      for (const Control& control : controls) {
        SCOPED_TRACE(std::string(control.name) + (isBusy ? " busy" : "") +
                     (isTesting ? " testing" : ""));
        // The form is rebuilt for each control so that it reflects the two flags just set.
        const SettingsForm shown = form(control.section);
        // The test button is titled by the test's state.
        const char* name = control.name == std::string_view("Test microphone") && isTesting
                               ? "Stop test"
                               : control.name;
        const std::optional<Row> row = find(shown, control.kind, name);
        ASSERT_TRUE(row);
        // A worked case: rule busyOrTest with isBusy false and isTesting true gives disabled true,
        // so isEnabled must be false.
        const bool disabled = control.rule == Rule::busy         ? isBusy
                              : control.rule == Rule::busyOrTest ? isBusy || isTesting
                                                                 : false;
        EXPECT_EQ(row->isEnabled, !disabled);
      }
    }
  }
}

// Each login item status maps to a toggle state, a status text and whether the Open Autostart
// Folder button appears; 9 is not a known status and shows as Unavailable. Then the folder button
// opens the login items pane, turning the toggle on succeeds, and turning it off is refused by the
// fixture, so the toggle springs back on and an error row appears.
TEST_F(SettingsWindowFormsTest, TheLoginRowsFollowTheLoginItemAndARefusedChangeSpringsBack) {
  struct Case {
    int service;
    bool isOn;
    std::string status;
    bool offersAutostartFolder;
  };
  for (const Case& c : {
           Case{LoginItemServiceStatus::notRegistered, false, "Off", false},
           Case{LoginItemServiceStatus::enabled, true, "Enabled", false},
           Case{LoginItemServiceStatus::requiresApproval, false,
                "Turned off in the desktop's startup applications", true},
           Case{9, false, "Unavailable: Unknown login item status", false},
       }) {
    SCOPED_TRACE(c.status);
    loginStatus = c.service;
    bridge->refresh();
    const SettingsForm shown = form(Section::general);
    EXPECT_EQ(find(shown, Kind::toggle, "Launch Quorvane at login")->isOn, c.isOn);
    EXPECT_EQ(find(shown, Kind::labelledValue, "Status")->text, c.status);
    EXPECT_EQ(find(shown, Kind::buttons, "Open Autostart Folder").has_value(),
              c.offersAutostartFolder);
    // The Startup group has three rows, or four with the folder button; the counts show that no
    // error row is present before any change has failed.
    EXPECT_EQ(shown.groups[0].rows.size(), c.offersAutostartFolder ? 4u : 3u)
        << "no error row without a failed change";
  }

  loginStatus = LoginItemServiceStatus::requiresApproval;
  bridge->refresh();
  press(*find(form(Section::general), Kind::buttons, "Open Autostart Folder"),
        "Open Autostart Folder");
  EXPECT_EQ(panes, std::vector<testing::Pane>{testing::Pane::loginItems});

  loginStatus = LoginItemServiceStatus::notRegistered;
  bridge->refresh();
  // With the item not registered, turning the toggle on registers it, so the rebuilt form shows it
  // on.
  find(form(Section::general), Kind::toggle, "Launch Quorvane at login")->toggle(true);
  EXPECT_TRUE(find(form(Section::general), Kind::toggle, "Launch Quorvane at login")->isOn);

  // Removing the entry fails: the toggle stays on and the failure is shown in red.
  find(form(Section::general), Kind::toggle, "Launch Quorvane at login")->toggle(false);
  const SettingsForm refused = form(Section::general);
  EXPECT_TRUE(find(refused, Kind::toggle, "Launch Quorvane at login")->isOn);
  const std::optional<Row> error = find(
      refused, Kind::text, "Could not update launch at login: The entry could not be removed.");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->style, Row::TextStyle::error);
}

// Every picker starts at its first entry and is chosen by an entry's value, not its title: "ja" is
// stored as Language::japanese. The rebuilt form then selects the entry carrying the chosen value.
TEST_F(SettingsWindowFormsTest, PickersOfferTheChoicesAndWriteTheStore) {
  struct Case {
    Section section;
    const char* label;
    std::vector<std::string> titles;
    const char* chosen;
    std::function<bool(const SettingsStore&)> stored;
  };
  using S = SettingsStore;
  const Case cases[] = {
      {Section::general,
       "Shortcut",
       {"Fn", "Alt + Space", "Control + Shift + Space"},
       "controlShiftSpace",
       [](const S& s) { return s.shortcut() == S::ShortcutPreset::controlShiftSpace; }},
      {Section::general,
       "Overlay position",
       {"Bottom", "Raised", "High"},
       "high",
       [](const S& s) { return s.overlayPosition() == S::OverlayPosition::high; }},
      {Section::transcription,
       "Spoken language",
       {"Automatic", "English", "Tagalog", "Spanish", "Japanese", "Chinese"},
       "ja",
       [](const S& s) { return s.language() == S::Language::japanese; }},
      {Section::output,
       "Output",
       {"Automatic insertion", "Clipboard only"},
       "clipboardOnly",
       [](const S& s) { return s.outputMode() == S::OutputMode::clipboardOnly; }},
      {Section::privacy,
       "Recordings",
       {"Keep recordings", "Delete after transcription", "Delete after 7 days"},
       "sevenDays",
       [](const S& s) { return s.retention() == S::RetentionPolicy::sevenDays; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<Row> picker = find(form(c.section), Kind::picker, c.label);
    ASSERT_TRUE(picker);
    EXPECT_EQ(titles(*picker), c.titles);
    EXPECT_EQ(picker->selected, 0u);
    picker->choose(c.chosen);
    EXPECT_TRUE(c.stored(*store));
    const std::optional<Row> after = find(form(c.section), Kind::picker, c.label);
    ASSERT_TRUE(after->selected);
    EXPECT_EQ(after->choices[*after->selected].value, c.chosen);
  }
  // Configuration changes reach the core through the executor, so they are counted only after it
  // runs: one per case, five in all.
  executor->runUntilIdle();
  EXPECT_EQ(configurationChanges.size(), std::size(cases)) << "the core hears of every change";
}

TEST_F(SettingsWindowFormsTest, TheInputPickerKeepsAnUnpluggedDeviceSelectable) {
  // A stored input that the driver does not list adds a fourth entry, Selected microphone —
  // unavailable, which is selected at index 3; choosing usb-mic writes that UID to the store.
  store->setInputDeviceUID("gone-mic");
  bridge->refresh();
  const std::optional<Row> input = find(form(Section::audio), Kind::picker, "Input");
  EXPECT_EQ(titles(*input),
            (std::vector<std::string>{"System default", "USB Microphone", "Built-in",
                                      "Selected microphone — unavailable"}));
  EXPECT_EQ(input->selected, 3u);
  input->choose("usb-mic");
  EXPECT_EQ(store->inputDeviceUID(), "usb-mic");

  // With no devices and the system input stored, only System default remains at index 0, and the
  // Access row still reads Granted.
  driver->devices.clear();
  store->setInputDeviceUID(std::string(SettingsStore::systemInputUID));
  bridge->refresh();
  const std::optional<Row> none = find(form(Section::audio), Kind::picker, "Input");
  EXPECT_EQ(titles(*none), std::vector<std::string>{"System default"});
  EXPECT_EQ(none->selected, 0u);
  EXPECT_EQ(find(form(Section::audio), Kind::labelledValue, "Access")->text, "Granted");
}

TEST_F(SettingsWindowFormsTest, TheTestButtonFollowsTheStateAtTheClickAndTheMeterTheLevel) {
  // The test button starts the preview; frames delivered at level 0.25 and run through the
  // executor give the meter a level above zero that equals the runtime's inputLevel.
  bridge->refresh();
  const SettingsForm before = form(Section::audio);
  press(*find(before, Kind::buttons, "Test microphone"), "Test microphone");
  ASSERT_TRUE(recorder->isPreviewing());

  driver->deliverFrames(4096, 0.25f);
  executor->runUntilIdle();
  const SettingsForm testing = form(Section::audio);
  EXPECT_NE(find(testing, Kind::buttons, "Stop test"), std::nullopt);
  const std::optional<Row> meter = find(testing, Kind::levelMeter, "");
  ASSERT_TRUE(meter);
  EXPECT_GT(meter->level, 0.0);
  EXPECT_EQ(meter->level, runtime().inputLevel.get());

  // The button drawn before the test started stops it now.
  press(*find(before, Kind::buttons, "Test microphone"), "Test microphone");
  EXPECT_FALSE(recorder->isPreviewing());
  EXPECT_EQ(find(form(Section::audio), Kind::levelMeter, "")->level, 0.0);
  EXPECT_NE(find(form(Section::audio), Kind::buttons, "Test microphone"), std::nullopt);

  // Without a microphone the test says why instead of starting.
  permission->setStatus(MicrophonePermissionStatus::denied);
  // With the microphone denied, pressing Test microphone leaves the preview off, and the Access
  // row explains what to check.
  press(*find(form(Section::audio), Kind::buttons, "Test microphone"), "Test microphone");
  EXPECT_FALSE(recorder->isPreviewing());
  EXPECT_EQ(find(form(Section::audio), Kind::labelledValue, "Access")->text,
            "Check that PulseAudio or PipeWire has an input before testing");
}

// Retry Model Load appears while the fixture's canRetry is set and reaches the core's retry,
// counted once. When canRetry is false the button row is gone, leaving three rows in the Local
// model group.
TEST_F(SettingsWindowFormsTest, ModelStatusOffersRetryOnlyWhileTheCoreAllowsIt) {
  runtime().modelStatus.set(ServiceStatus::error("The model could not be loaded."));
  bridge->refresh();
  SettingsForm shown = form(Section::transcription);
  EXPECT_EQ(find(shown, Kind::labelledValue, "Model")->text, "Whisper base");
  EXPECT_EQ(find(shown, Kind::labelledValue, "Status")->text, "The model could not be loaded.");
  press(*find(shown, Kind::buttons, "Retry Model Load"), "Retry Model Load");
  EXPECT_EQ(retries, 1);

  canRetry = false;
  bridge->refresh();
  shown = form(Section::transcription);
  EXPECT_EQ(find(shown, Kind::buttons, "Retry Model Load"), std::nullopt);
  EXPECT_EQ(shown.groups[0].rows.size(), 3u);
}

// The note ends with the runtime's modelFolder once it is set; while it is unset, the note names
// Quorvane's data folder. Either way a period follows.
TEST_F(SettingsWindowFormsTest, TheModelNoteSaysWhereTheModelComesFromAndWhereItIsKept) {
  const std::string lead =
      "The model is the public checkpoint openai/whisper-base from the model hub, downloaded on "
      "first use and converted once on this computer. It is kept in ";
  EXPECT_EQ(form(Section::transcription).groups[0].rows.back().text,
            lead + "Quorvane's data folder.");
  runtime().modelFolder.set("/home/someone/.local/share/Quorvane/models/openai/whisper-base");
  EXPECT_EQ(form(Section::transcription).groups[0].rows.back().text,
            lead + "/home/someone/.local/share/Quorvane/models/openai/whisper-base.");
}

// Output and Privacy both show accessibilityStatus's summary, and the last result text joins the
// copy outcome with its detail. The settings buttons record their panes in press order. Both
// Refresh buttons call refreshPermissionFlow.
TEST_F(SettingsWindowFormsTest, OutputAndPrivacyShowTheSamePermissionAndRefreshThroughTheCore) {
  outputSystem->accessibilityTrusted = false;
  int permissionChecks = 0;
  bridge->refreshPermissionFlow = [&] {
    ++permissionChecks;
    outputSystem->accessibilityTrusted = true;
  };
  bridge->refresh();
  bridge->showOutput(TextOutput::Result::copiedToClipboard("The field is secure."));
  const SettingsForm output = form(Section::output);
  const SettingsForm privacy = form(Section::privacy);
  EXPECT_EQ(find(output, Kind::labelledValue, "Permission")->text,
            runtime().accessibilityStatus.get().summary());
  EXPECT_EQ(find(privacy, Kind::labelledValue, "Accessibility")->text,
            runtime().accessibilityStatus.get().summary());
  EXPECT_EQ(find(output, Kind::labelledValue, "Last result")->text,
            "Copied to clipboard. The field is secure.");

  press(*find(output, Kind::buttons, "Open Accessibility Settings"), "Open Accessibility Settings");
  press(*find(privacy, Kind::buttons, "Sound Settings…"), "Sound Settings…");
  press(*find(privacy, Kind::buttons, "Accessibility Settings…"), "Accessibility Settings…");
  EXPECT_EQ(panes,
            (std::vector<testing::Pane>{testing::Pane::accessibility, testing::Pane::microphone,
                                        testing::Pane::accessibility}));

  // The hook sets the fake to trusted, so the rebuilt Output form reads Granted. The Privacy form
  // built earlier still reaches the same hook, bringing the count to 2.
  press(*find(output, Kind::buttons, "Refresh"), "Refresh");
  EXPECT_EQ(permissionChecks, 1);
  EXPECT_EQ(find(form(Section::output), Kind::labelledValue, "Permission")->text, "Granted");
  press(*find(privacy, Kind::buttons, "Refresh"), "Refresh");
  EXPECT_EQ(permissionChecks, 2);
}

// With no settings programs on the desktop, a pressed settings button adds an error-styled text
// row under the buttons. lastRows lists the last group's rows, showing button rows as their
// bracketed first title and checking that every text row has the error style.
TEST_F(SettingsWindowFormsTest, ASettingsButtonThatOpensNothingSaysWhyUnderItsButtons) {
  desktopHasPrograms = false;
  const auto lastRows = [this](Section section) {
    const SettingsForm shown = form(section);
    std::vector<std::string> texts;
    for (const Row& row : shown.groups.back().rows) {
      texts.push_back(row.kind == Kind::buttons ? "[" + row.buttons.front().title + "]" : row.text);
      if (row.kind == Kind::text) {
        EXPECT_EQ(row.style, Row::TextStyle::error) << row.text;
      }
    }
    // The std::min keeps the start at or after begin when the group has fewer than three rows.
    return std::vector<std::string>(texts.end() - std::min<std::size_t>(texts.size(), 3),
                                    texts.end());
  };
  press(*find(form(Section::output), Kind::buttons, "Open Accessibility Settings"),
        "Open Accessibility Settings");
  // The Output form lists its status summary, the button and then the failure message.
  EXPECT_EQ(lastRows(Section::output),
            (std::vector<std::string>{runtime().outputStatus.get().summary(),
                                      "[Open Accessibility Settings]",
                                      "No accessibility settings program was found."}));

  press(*find(form(Section::privacy), Kind::buttons, "Sound Settings…"), "Sound Settings…");
  // Privacy shows its own sound failure and also the accessibility failure from the earlier Output
  // press, while the sound failure stays out of the Output form.
  EXPECT_EQ(lastRows(Section::privacy),
            (std::vector<std::string>{"[Sound Settings…]", "No sound settings program was found.",
                                      "No accessibility settings program was found."}));
  // The sound settings are not the Output form's concern.
  EXPECT_EQ(find(form(Section::output), Kind::text, "No sound settings program was found."),
            std::nullopt);
}

// The history status line shows only while saving is on. Turning saving off hides it, shows that
// existing entries are kept, and leaves Open History enabled; turning saving back on brings the
// stored status line back.
TEST_F(SettingsWindowFormsTest, TheHistoryLineFollowsTheSavingSwitch) {
  int historyOpened = 0;
  bridge->showHistory = [&] { ++historyOpened; };
  runtime().historyStatus.set("History unavailable: the database is locked.");
  EXPECT_NE(
      find(form(Section::privacy), Kind::text, "History unavailable: the database is locked."),
      std::nullopt);

  find(form(Section::privacy), Kind::toggle, "Save transcript history")->toggle(false);
  EXPECT_FALSE(store->saveTranscriptHistory());
  const SettingsForm off = form(Section::privacy);
  EXPECT_NE(find(off, Kind::text, "Saving history is off. Existing entries are kept."),
            std::nullopt);
  EXPECT_EQ(find(off, Kind::text, "History unavailable: the database is locked."), std::nullopt);
  const std::optional<Row> open = find(off, Kind::buttons, "Open History…");
  EXPECT_TRUE(open->isEnabled);
  press(*open, "Open History…");
  EXPECT_EQ(historyOpened, 1);

  // The toggle is flipped through the form built while saving was off, and it still writes the
  // store.
  find(off, Kind::toggle, "Save transcript history")->toggle(true);
  EXPECT_NE(
      find(form(Section::privacy), Kind::text, "History unavailable: the database is locked."),
      std::nullopt);
}

// Delete All only asks for confirmation; dismissing deletes nothing. Confirming removes both
// recordings and reports the count in the Cleanup row, and Show Recordings reveals the recordings
// folder.
TEST_F(SettingsWindowFormsTest, DeleteAllAsksFirstAndDeletesOnlyWhenConfirmed) {
  const auto first = recording(1);
  const auto second = recording(2);
  press(*find(form(Section::privacy), Kind::buttons, "Delete All…"), "Delete All…");
  EXPECT_TRUE(window->confirmsDelete());
  EXPECT_TRUE(std::filesystem::exists(first));

  window->dismissDeleteAll();
  EXPECT_FALSE(window->confirmsDelete());
  EXPECT_TRUE(std::filesystem::exists(first)) << "Cancel deletes nothing";

  press(*find(form(Section::privacy), Kind::buttons, "Delete All…"), "Delete All…");
  window->confirmDeleteAll();
  EXPECT_FALSE(window->confirmsDelete());
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(find(form(Section::privacy), Kind::labelledValue, "Cleanup")->text,
            "Deleted 2 recording(s)");

  press(*find(form(Section::privacy), Kind::buttons, "Show Recordings"), "Show Recordings");
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{folder / "recordings"});
}

// The shell's reactions, recorded from a bare actions record.
TEST(SettingsWindowModelTest, SelectionChangesAndClosingReportThroughTheActions) {
  // Built without the fixture: a store over in-memory defaults and an actions record with only
  // three members set, so the test can see exactly what the window model calls.
  SettingsStore store(std::make_shared<platform::InMemoryDefaults>());
  SettingsRuntimeModel runtime;
  std::vector<std::string> calls;
  SettingsWindowActions actions;
  actions.stopInputPreview = [&] { calls.push_back("stop"); };
  actions.close = [&] { calls.push_back("close"); };
  actions.sectionChanged = [&](Section section) {
    calls.push_back("changed " + std::string(rawValue(section)));
  };
  SettingsWindowModel window(store, runtime, actions);
  EXPECT_EQ(window.section(), Section::general);
  EXPECT_FALSE(window.confirmsDelete());

  struct Step {
    Section selected;
    std::vector<std::string> calls;
  };
  // Selecting the current section reports nothing. Leaving Audio calls stopInputPreview before
  // sectionChanged, and other moves report only the change: audio to privacy gives stop then
  // changed Privacy, while privacy to dictionary gives only changed Dictionary.
  for (const Step& step : {
           Step{Section::general, {}},
           Step{Section::audio, {"changed Audio"}},
           Step{Section::audio, {}},
           Step{Section::privacy, {"stop", "changed Privacy"}},
           Step{Section::dictionary, {"changed Dictionary"}},
       }) {
    calls.clear();
    window.select(step.selected);
    EXPECT_EQ(window.section(), step.selected);
    EXPECT_EQ(calls, step.calls) << rawValue(step.selected);
  }

  calls.clear();
  // contentDisappeared stops the preview and then closes, in that order.
  window.contentDisappeared();
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "close"}));
  EXPECT_EQ(window.section(), Section::dictionary) << "the selection stays for the next showing";
}

// The first show builds and presents the window; the second only presents it again. Each show
// refreshes the statuses first: two driver devices, then one after pop_back. The window receives
// the fixture's store, the runtime model and the bridge's dictionary and snippet models.
TEST_F(SettingsWindowFormsTest, ShowBuildsTheWindowOnceAndRefreshesEveryTime) {
  bridge->show();
  EXPECT_EQ(windowsBuilt, 1);
  EXPECT_EQ(presents, 1);
  EXPECT_EQ(runtime().audioDevices.get().size(), 2u) << "statuses are refreshed first";
  ASSERT_TRUE(windowInputs);
  EXPECT_EQ(windowInputs->store, store);
  EXPECT_EQ(windowInputs->runtime, &runtime());
  EXPECT_EQ(windowInputs->dictionary, bridge->dictionaryModel());
  EXPECT_EQ(windowInputs->snippets, bridge->snippetModel());

  driver->devices.pop_back();
  bridge->show();
  EXPECT_EQ(windowsBuilt, 1);
  EXPECT_EQ(presents, 2);
  EXPECT_EQ(runtime().audioDevices.get().size(), 1u);
}

TEST_F(SettingsWindowFormsTest, ClosingStopsTheTestAndEndsDeletionsAndTheirUndo) {
  bridge->show();
  auto dictionary = bridge->dictionaryModel();
  // The dictionary is loaded and each save is run through the executor before the next step, so
  // both items exist before the deletions.
  dictionary->load();
  executor->runUntilIdle();
  DictionaryStore::Item enabled{.preferred = "Quorvane"};
  DictionaryStore::Item disabled{.preferred = "Kilimanjaro", .isEnabled = false};
  dictionary->save(enabled);
  executor->runUntilIdle();
  dictionary->save(disabled);
  executor->runUntilIdle();
  ASSERT_EQ(dictionary->items().size(), 2u);

  dictionary->requestDelete(disabled.id);  // goes at once, with undo
  executor->runUntilIdle();
  ASSERT_TRUE(dictionary->canUndo());
  dictionary->requestDelete(enabled.id);  // waits for confirmation
  ASSERT_TRUE(dictionary->pendingDeletion());
  bridge->startPreview();
  ASSERT_TRUE(runtime().isPreviewing.get());

  // Closing the window stops the preview, zeroes the level, drops the deletion that awaited
  // confirmation and ends the undo; one of the two items remains.
  windowInputs->windowWillClose();
  EXPECT_FALSE(recorder->isPreviewing());
  EXPECT_FALSE(runtime().isPreviewing.get());
  EXPECT_EQ(runtime().inputLevel.get(), 0);
  EXPECT_EQ(dictionary->pendingDeletion(), std::nullopt);
  EXPECT_FALSE(dictionary->canUndo());
  EXPECT_EQ(dictionary->items().size(), 1u);
}

}  // namespace
}  // namespace quorvane
