/*
 * Drives a real SettingsWindow through the Qt event loop and checks what it shows, what it writes
 * to the settings store and which actions it calls. The fixture builds the window over an
 * in-memory store, a runtime model the tests set, and action callbacks that each append a short
 * word to `calls`. A test can therefore compare the order of side effects against one vector.
 * Tests change the runtime model or click, wheel and press keys on widgets, then poll with
 * waitUntil because the window redraws after posted events. Widgets are found by visible text or
 * accessible name, so a renamed label breaks the lookups.
 */
#include "app/qt/SettingsWindow.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>

#include "app/qt/PersonalizationSectionWidget.h"
#include "app/qt/SettingsFormView.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::pressKey;
using testing::turnWheel;
using testing::visibleWithText;
using testing::waitUntil;
using Section = SettingsWindowSection;

// Returns the first visible combo box under root with this accessible name, or null. Pickers on
// hidden pages are skipped, so the same name on another section cannot match.
QComboBox* pickerNamed(QWidget& root, const QString& name) {
  for (QComboBox* picker : root.findChildren<QComboBox*>()) {
    if (picker->isVisible() && picker->accessibleName() == name) return picker;
  }
  return nullptr;
}

// Looks a button up by its shown text and returns null when none matches; callers click the result
// without a check.
QAbstractButton* dialogButton(QMessageBox& dialog, const QString& title) {
  for (QAbstractButton* button : dialog.buttons()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

// The window over a store in memory, a runtime model the test writes, actions that record
// their calls, and editor models over documents in a temporary folder.
class SettingsWindowTest : public ::testing::Test {
 protected:
  // Each action pushes a fixed word into calls, so a test checks both which callbacks ran and
  // their order. sectionChanged adds the section's raw value, e.g. "changed Audio" for
  // Section::audio.
  void SetUp() override {
    actions.setLaunchAtLogin = [this](bool on) {
      calls.push_back(on ? "launch on" : "launch off");
    };
    actions.stopInputPreview = [this] { calls.push_back("stop"); };
    actions.sectionChanged = [this](Section section) {
      calls.push_back("changed " + std::string(rawValue(section)));
    };
    actions.close = [this] { calls.push_back("close"); };
    actions.deleteAllRecordings = [this] { calls.push_back("delete all"); };
    // Both editor models get the same executor pair and editing session; their factories capture
    // only a path, and the store is built when the model calls the factory.
    auto dictionaryPath = folder / "dictionary.json";
    auto snippetsPath = folder / "snippets.json";
    window = std::make_unique<SettingsWindow>(SettingsWindowInputs{
        .store = store,
        .runtime = &runtime,
        .actions = actions,
        .dictionary = makeDictionaryEditorModel(
            {executor, background}, session,
            [dictionaryPath] { return std::make_shared<DictionaryStore>(dictionaryPath); }),
        .snippets = makeSnippetEditorModel(
            {executor, background}, session,
            [snippetsPath] { return std::make_shared<SnippetStore>(snippetsPath); }),
        .windowWillClose = [this] { calls.push_back("will close"); },
    });
  }

  // Selects through the sidebar as a user would; the cast assumes sidebar rows follow the Section
  // order. ASSERT_TRUE here returns only from this helper, so a section that never arrives records
  // a failure while the calling test goes on.
  void select(Section section) {
    window->sidebar()->setCurrentRow(static_cast<int>(section));
    ASSERT_TRUE(waitUntil([&] { return window->model().section() == section; }));
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::QtMainExecutor> executor = std::make_shared<platform::QtMainExecutor>();
  std::shared_ptr<platform::ThreadPoolQueue> background =
      std::make_shared<platform::ThreadPoolQueue>(1);
  std::shared_ptr<PersonalizationEditingSession> session =
      std::make_shared<PersonalizationEditingSession>();
  // Settings sit in an in-memory defaults object, so each test starts from fresh default values.
  std::shared_ptr<SettingsStore> store =
      std::make_shared<SettingsStore>(std::make_shared<platform::InMemoryDefaults>());
  SettingsRuntimeModel runtime;
  SettingsWindowActions actions;
  std::vector<std::string> calls;
  // Declared last so it is destroyed first, before the runtime, actions and store it was built
  // over, by the reverse order of member destruction.
  std::unique_ptr<SettingsWindow> window;
};

// Presenting must not report the initial General selection: sectionChanged stays silent until the
// user picks a row.
TEST_F(SettingsWindowTest, ANewWindowShowsGeneralAtItsSizeAndCallsNothing) {
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->windowTitle(), "Quorvane Settings");
  EXPECT_EQ(window->minimumSize(), QSize(720, 500));
  EXPECT_EQ(window->size(), QSize(760, 540));
  EXPECT_EQ(window->sidebar()->minimumWidth(), 155);
  // The splitter's first pane is the sidebar, opened at 170 pixels, wider than its 155-pixel
  // minimum.
  EXPECT_EQ(window->splitter()->sizes().front(), 170);

  QStringList titles;
  for (int row = 0; row < window->sidebar()->count(); ++row) {
    titles << window->sidebar()->item(row)->text();
  }
  EXPECT_EQ(titles, (QStringList{"General", "Audio", "Transcription", "Dictionary", "Snippets",
                                 "Output", "Privacy"}));
  EXPECT_EQ(window->sidebar()->currentRow(), 0);
  for (const char* header :
       {"General", "Startup", "Hold to talk", "Hands-free dictation", "Dictation feedback"}) {
    EXPECT_TRUE(visibleWithText<QLabel>(*window, header)) << header;
  }
  EXPECT_TRUE(calls.empty());
}

// Leaving Audio stops the input preview before the change is reported, so the second switch yields
// "stop" then "changed Dictionary".
TEST_F(SettingsWindowTest, SelectingSectionsSwitchesTheDetailAndReportsTheChange) {
  window->present();
  select(Section::audio);
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Input level test"); }));
  EXPECT_EQ(calls, std::vector<std::string>{"changed Audio"});

  calls.clear();
  select(Section::dictionary);
  ASSERT_TRUE(waitUntil([&] { return window->dictionaryView()->isVisible(); }));
  EXPECT_TRUE(visibleWithText<QLabel>(*window, "Dictionary"));
  EXPECT_FALSE(visibleWithText<QLabel>(*window, "Input level test"));
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "changed Dictionary"}));

  // The sidebar never ends up without a selection.
  window->sidebar()->clearSelection();
  // Row 3 is Dictionary in the sidebar order checked in the first test; the wait passes once the
  // window puts the selection back on it.
  ASSERT_TRUE(waitUntil([&] { return window->sidebar()->item(3)->isSelected(); }));
  EXPECT_EQ(window->model().section(), Section::dictionary);
}

// Takes a visible StyledPanel frame on the General page as a form group, then checks that the
// dictionary search field spans the same horizontal edges.
TEST_F(SettingsWindowTest, TheEditorsLineUpWithTheGroupsOfTheForms) {
  window->present();
  QFrame* group = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QFrame* frame : window->currentPage()->findChildren<QFrame*>()) {
      // The loop keeps overwriting group, so it ends on the last matching frame in findChildren
      // order.
      if (frame->isVisible() && frame->frameShape() == QFrame::StyledPanel) group = frame;
    }
    return group != nullptr;
  }));
  // Mapping to window coordinates makes the two rectangles comparable although they sit on
  // different pages.
  const QRect groupEdges(group->mapTo(window.get(), QPoint()), group->size());
  select(Section::dictionary);
  QLineEdit* search = window->dictionaryView()->section()->searchField();
  ASSERT_TRUE(waitUntil([&] { return search->isVisible(); }));
  const QRect searchEdges(search->mapTo(window.get(), QPoint()), search->size());
  EXPECT_EQ(searchEdges.left(), groupEdges.left());
  EXPECT_EQ(searchEdges.right(), groupEdges.right());
}

// Closing stops the preview, calls the close action, then windowWillClose, in that order.
TEST_F(SettingsWindowTest, ClosingReportsAndTheWindowComesBackWithItsSection) {
  window->present();
  select(Section::transcription);
  calls.clear();
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "close", "will close"}));

  // What changed while the window was hidden is there when it comes back.
  runtime.modelStatus.set(SettingsRuntimeModel::ServiceStatus::ready("Ready"));
  calls.clear();
  // Presenting again reports no section change, since calls stays empty, and keeps Transcription
  // rather than returning to General.
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->model().section(), Section::transcription);
  EXPECT_TRUE(visibleWithText<QLabel>(*window, "Ready"));
  EXPECT_FALSE(visibleWithText<QLabel>(*window, "Loading local model…"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsWindowTest, ControlsWriteTheStoreAndShowWhatTheModelsHold) {
  window->present();
  QCheckBox* handsFree = visibleWithText<QCheckBox>(*window, "Enable hands-free shortcut");
  ASSERT_NE(handsFree, nullptr);
  handsFree->click();
  // The click writes the store at once, but the checkbox's checked state is read after a wait
  // because the view redraws it from the model.
  EXPECT_TRUE(store->handsFreeEnabled());
  ASSERT_TRUE(waitUntil([&] { return handsFree->isChecked(); }));

  QComboBox* position = pickerNamed(*window, "Overlay position");
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->currentText(), "Bottom");
  // setCurrentIndex alone does not emit activated, which Qt sends only for user choices; emitting
  // it by hand is what makes the window write the store. Index 2 is OverlayPosition::high.
  position->setCurrentIndex(2);
  Q_EMIT position->activated(2);
  EXPECT_EQ(store->overlayPosition(), SettingsStore::OverlayPosition::high);

  // Nothing changes the login item here: the toggle springs back.
  QCheckBox* launch = visibleWithText<QCheckBox>(*window, "Launch Quorvane at login");
  // The action records "launch on" but leaves runtime alone, so the redraw puts the checkbox back
  // to unchecked.
  launch->click();
  EXPECT_EQ(calls, std::vector<std::string>{"launch on"});
  EXPECT_FALSE(launch->isChecked());

  // While previewing, the hands-free toggle and overlay picker are disabled; the login toggle and
  // the Shortcut picker stay enabled.
  runtime.isPreviewing.set(true);
  ASSERT_TRUE(waitUntil([&] { return !handsFree->isEnabled(); }));
  EXPECT_FALSE(position->isEnabled());
  EXPECT_TRUE(launch->isEnabled());
  EXPECT_TRUE(pickerNamed(*window, "Shortcut")->isEnabled());
}

TEST_F(SettingsWindowTest, ARedrawOfTheSameShapeKeepsTheWidgetsAndANewRowRebuilds) {
  window->present();
  select(Section::audio);
  // One device gives the Input picker two entries, the extra one besides the USB microphone.
  runtime.audioDevices.set({{"usb-mic", "USB Microphone", true}});
  QComboBox* input = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    input = pickerNamed(*window, "Input");
    return input && input->count() == 2;
  }));
  auto* meter = window->findChild<QProgressBar*>();
  ASSERT_NE(meter, nullptr);

  // The meter maps 0.5 to 500, and the 7.0 below is clamped to the bar's maximum.
  runtime.inputLevel.set(0.5);
  runtime.audioDevices.set({{"usb-mic", "USB Microphone", true}, {"gone", "Old Mic", false}});
  ASSERT_TRUE(waitUntil([&] { return meter->value() == 500; }));
  // The picker keeps its identity while its list grows from two to three entries, the absent
  // device shown at index 2 with an unavailable suffix.
  EXPECT_EQ(pickerNamed(*window, "Input"), input) << "an open list stays open";
  EXPECT_EQ(input->itemText(2), "Old Mic — unavailable");
  runtime.inputLevel.set(7.0);
  ASSERT_TRUE(waitUntil([&] { return meter->value() == meter->maximum(); }));

  select(Section::transcription);
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Loading local model…"); }));
  EXPECT_FALSE(visibleWithText<QPushButton>(*window, "Retry Model Load"));
  // The Retry button appears only once canRetryModelLoad is set.
  runtime.canRetryModelLoad.set(true);
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QPushButton>(*window, "Retry Model Load"); }));
}

// A picker, where it is found, and the stored value it shows.
struct PickerCase {
  Section section;
  const char* name;
  // Renders the stored setting as a string, so enum settings and the device UID compare alike.
  std::function<std::string(const SettingsStore&)> stored;
};

TEST_F(SettingsWindowTest, TheWheelOverAPickerScrollsTheFormAndOnlyTheKeyboardChangesIt) {
  // With retention at keep, one Down key in Privacy moves it to deleteAfterTranscription, which
  // the last line checks.
  store->setRetention(SettingsStore::RetentionPolicy::keep);
  // At the smallest size, at least the last form is taller than its viewport and can scroll.
  window->resize(window->minimumSize());
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  const PickerCase cases[] = {
      {Section::general, "Shortcut",
       [](const SettingsStore& s) { return std::to_string(static_cast<int>(s.shortcut())); }},
      {Section::general, "Overlay position",
       [](const SettingsStore& s) {
         return std::to_string(static_cast<int>(s.overlayPosition()));
       }},
      {Section::audio, "Input", [](const SettingsStore& s) { return s.inputDeviceUID(); }},
      {Section::transcription, "Spoken language",
       [](const SettingsStore& s) { return std::to_string(static_cast<int>(s.language())); }},
      {Section::output, "Output",
       [](const SettingsStore& s) { return std::to_string(static_cast<int>(s.outputMode())); }},
      {Section::privacy, "Recordings",
       [](const SettingsStore& s) { return std::to_string(static_cast<int>(s.retention())); }},
  };
  // One device gives the Input picker more than one entry, so the Down key has something to
  // choose.
  runtime.audioDevices.set({{"usb-mic", "USB Microphone", true}});
  for (const PickerCase& c : cases) {
    SCOPED_TRACE(c.name);
    select(c.section);
    QComboBox* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      picker = pickerNamed(*window, c.name);
      return picker && picker->count() > 1;
    }));
    auto* scroll = window->currentPage()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QWidget* form = scroll->widget();
    // Waits for the form to reach its full height so the scroll range is known before the wheel
    // turns.
    ASSERT_TRUE(waitUntil([&] { return form->height() >= form->minimumSizeHint().height(); }));
    scroll->verticalScrollBar()->setValue(0);
    // Moves the focus to the sidebar so the picker has none while the wheel turns over it.
    window->sidebar()->setFocus();
    const std::string before = c.stored(*store);

    turnWheel(picker);
    turnWheel(picker);
    EXPECT_EQ(c.stored(*store), before) << "a wheel over a picker without focus changes nothing";
    EXPECT_FALSE(picker->hasFocus());
    // Only a form taller than its viewport can scroll, so the check is skipped when the range is
    // zero.
    if (scroll->verticalScrollBar()->maximum() > 0) {
      EXPECT_GT(scroll->verticalScrollBar()->value(), 0) << "the form scrolls instead";
    }

    picker->setFocus();
    // The key goes straight to the picker, which now has the focus.
    pressKey(picker, Qt::Key_Down);
    EXPECT_NE(c.stored(*store), before) << "with the focus, the keyboard chooses";
  }
  // The form that the wheel went wrong on scrolls at the window's smallest size.
  EXPECT_GT(window->currentPage()->findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(store->retention(), SettingsStore::RetentionPolicy::deleteAfterTranscription);
}

// These preview actions flip runtime.isPreviewing, so the button's title follows the preview. The
// window is built again with them; null editor models suffice because Dictionary and Snippets are
// never opened.
TEST_F(SettingsWindowTest, TheTestButtonKeepsTheFocusAcrossItsTitles) {
  actions.startInputPreview = [this] {
    calls.push_back("start");
    runtime.isPreviewing.set(true);
  };
  actions.stopInputPreview = [this] {
    calls.push_back("stop");
    runtime.isPreviewing.set(false);
  };
  window = std::make_unique<SettingsWindow>(SettingsWindowInputs{.store = store,
                                                                 .runtime = &runtime,
                                                                 .actions = actions,
                                                                 .dictionary = nullptr,
                                                                 .snippets = nullptr,
                                                                 .windowWillClose = [] {}});
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  select(Section::audio);
  // A QPointer becomes null if the button is deleted, so a rebuild that replaced it fails the
  // check after the title changes.
  QPointer<QPushButton> test;
  ASSERT_TRUE(waitUntil([&] {
    test = visibleWithText<QPushButton>(*window, "Test microphone");
    return test != nullptr;
  }));
  calls.clear();
  test->setFocus();

  ASSERT_EQ(window->focusWidget(), test);
  // Space goes to whatever widget holds the focus, as the keyboard would deliver it.
  pressKey(window->focusWidget(), Qt::Key_Space, " ");
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QPushButton>(*window, "Stop test"); }));
  ASSERT_TRUE(test) << "the button outlives its title";
  EXPECT_EQ(test->text(), "Stop test");
  ASSERT_EQ(window->focusWidget(), test);
  pressKey(window->focusWidget(), Qt::Key_Space, " ");
  ASSERT_TRUE(waitUntil([&] { return test->text() == "Test microphone"; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(window->model().section(), Section::audio);
  EXPECT_EQ(window->focusWidget(), test);
}

// A launch error adds a row and rebuilds the form; the focus must land on the new checkbox with
// the same text, so it is compared by text, not by pointer.
TEST_F(SettingsWindowTest, ANewRowHandsTheFocusToTheSameControlInTheNewForm) {
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
  QCheckBox* launch = visibleWithText<QCheckBox>(*window, "Launch Quorvane at login");
  ASSERT_NE(launch, nullptr);
  launch->setFocus();

  runtime.launchAtLoginError.set("The autostart folder could not be written");
  ASSERT_TRUE(waitUntil([&] {
    return visibleWithText<QLabel>(
        *window, "Could not update launch at login: The autostart folder could not be written");
  }));
  auto* focused = qobject_cast<QCheckBox*>(window->focusWidget());
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->text(), "Launch Quorvane at login");
  EXPECT_TRUE(focused->isVisible());
}

// Cancel closes the confirmation without any call; confirming calls deleteAllRecordings once and
// then the window drops the dialog.
TEST_F(SettingsWindowTest, DeleteAllDeletesOnlyThroughTheConfirmation) {
  window->present();
  select(Section::privacy);
  QPushButton* deleteAll = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    deleteAll = visibleWithText<QPushButton>(*window, "Delete All…");
    return deleteAll != nullptr;
  }));
  calls.clear();

  deleteAll->click();
  // The confirmation is polled for after the click rather than read straight away.
  ASSERT_TRUE(waitUntil([&] { return window->deleteConfirmation() != nullptr; }));
  QMessageBox* dialog = window->deleteConfirmation();
  EXPECT_EQ(dialog->text(), "Delete all Quorvane recordings?");
  EXPECT_EQ(dialog->informativeText(),
            "Active recordings are protected. Deleted audio cannot be recovered from Quorvane.");
  dialogButton(*dialog, "Cancel")->click();
  ASSERT_TRUE(waitUntil([&] { return !window->model().confirmsDelete(); }));
  EXPECT_TRUE(calls.empty());

  deleteAll->click();
  ASSERT_TRUE(waitUntil([&] { return window->deleteConfirmation() != nullptr; }));
  dialogButton(*window->deleteConfirmation(), "Delete Recordings")->click();
  ASSERT_TRUE(waitUntil([&] { return !window->model().confirmsDelete(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"delete all"});
  EXPECT_TRUE(waitUntil([&] { return window->deleteConfirmation() == nullptr; }));
}

}  // namespace
}  // namespace quorvane
