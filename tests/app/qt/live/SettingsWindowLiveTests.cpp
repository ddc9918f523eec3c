/*
 * Drives the settings window with real XTest input, over settings kept in a JSON defaults file in
 * a temporary folder. SetUp builds a SettingsStore over that file and a window whose dictionary
 * and snippet editor models keep their files in the same folder. They use the Qt main-thread
 * executor and a one-thread background pool. One test clicks to the privacy section, unchecks the
 * history box and picks a retention value with the keyboard, checking each change by reading the
 * file again. The other builds its own window with preview actions and checks that Space on one
 * button first starts and then stops the microphone test.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>

#include "app/qt/SettingsWindow.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "tests/app/qt/ViewTesting.h"
#include "tests/app/qt/live/XTestKeyboard.h"

namespace quorvane {
namespace {

using testing::visibleWithText;
using testing::waitUntil;
using testing::XTestKeyboard;

// The window over settings kept in a defaults file of its own, as the application keeps them.
class SettingsWindowLiveTest : public ::testing::Test {
 protected:
  // The store reads and writes the same file that stored() reads back.
  void SetUp() override {
    store = std::make_shared<SettingsStore>(std::make_shared<platform::JsonFileDefaults>(file()));
    // Copied so the store factories below hold the path by value, not the fixture.
    auto folderPath = folder.path();
    window = std::make_unique<SettingsWindow>(SettingsWindowInputs{
        .store = store,
        .runtime = &runtime,
        .actions = {},
        .dictionary = makeDictionaryEditorModel(
            {executor, background}, nullptr,
            [folderPath] { return std::make_shared<DictionaryStore>(folderPath / "d.json"); }),
        .snippets = makeSnippetEditorModel(
            {executor, background}, nullptr,
            [folderPath] { return std::make_shared<SnippetStore>(folderPath / "s.json"); }),
        .windowWillClose = [] {},
    });
  }

  // The defaults file, inside the temporary folder and deleted along with it.
  std::filesystem::path file() const { return folder.path() / "defaults.json"; }

  // What a fresh reading of the file holds under `key`.
  std::optional<platform::DefaultsValue> stored(std::string_view key) const {
    // A new reader on each call, so the result is what reached the disk, not whatever the store
    // holds in memory.
    return platform::JsonFileDefaults(file()).value(key);
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::QtMainExecutor> executor = std::make_shared<platform::QtMainExecutor>();
  // A pool of one thread runs the editor models' background work.
  std::shared_ptr<platform::ThreadPoolQueue> background =
      std::make_shared<platform::ThreadPoolQueue>(1);
  std::shared_ptr<SettingsStore> store;
  // Declared before window, so it is destroyed after the window that holds its address.
  SettingsRuntimeModel runtime;
  // Declared last, so it is destroyed before the store, the runtime model and the folder it uses.
  std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowLiveTest, ClickingThroughTheWindowStoresTheSettingsInTheDefaultsFile) {
  if (QApplication::platformName() != "xcb") GTEST_SKIP() << "no X display";
  XTestKeyboard pointer;
  if (!pointer.usable()) GTEST_SKIP() << "the X server has no XTest";

  window->setWindowTitle("Quorvane settings live test");
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));

  QListWidget* sidebar = window->sidebar();
  // The row at index 6 is clicked; the wait below checks that it selected the privacy section.
  const QRect privacy = sidebar->visualItemRect(sidebar->item(6));
  // visualItemRect gives viewport coordinates, so the point is mapped from the viewport and not
  // from the list itself.
  pointer.click(sidebar->viewport()->mapToGlobal(privacy.center()));
  ASSERT_TRUE(
      waitUntil([&] { return window->model().section() == SettingsWindowSection::privacy; }));

  QCheckBox* history = nullptr;
  // The section's widgets may appear only after the section changes, so the lookup is tried again
  // until the box is found.
  ASSERT_TRUE(waitUntil([&] {
    history = visibleWithText<QCheckBox>(*window, "Save transcript history");
    return history != nullptr;
  }));
  // The history box starts checked, so the click must turn it off.
  ASSERT_TRUE(history->isChecked());
  // The click lands 8 pixels in from the left edge at half the height, where the box's indicator
  // is drawn.
  pointer.click(history->mapToGlobal(QPoint(8, history->height() / 2)));
  // The file is checked first and the box's own state second, so the test proves the change was
  // written to the defaults file.
  ASSERT_TRUE(
      waitUntil([&] { return stored("saveTranscriptHistory") == platform::DefaultsValue(false); }));
  EXPECT_TRUE(waitUntil([&] { return !history->isChecked(); }));

  // The retention picker, chosen from its list with the keyboard.
  QComboBox* recordings = nullptr;
  for (QComboBox* picker : window->findChildren<QComboBox*>()) {
    if (picker->isVisible() && picker->accessibleName() == "Recordings") recordings = picker;
  }
  ASSERT_NE(recordings, nullptr);
  // Clicking the picker opens its list as a popup; the keys are typed only once that popup is
  // active.
  pointer.click(recordings->mapToGlobal(recordings->rect().center()));
  ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
  // Down moves one entry on from the current choice and Return picks it; the file must then hold
  // deleteAfterTranscription.
  pointer.key(XK_Down);
  pointer.key(XK_Return);
  ASSERT_TRUE(waitUntil([&] {
    return stored("retention") == platform::DefaultsValue(std::string("deleteAfterTranscription"));
  }));
  // The store reports the same policy it wrote.
  EXPECT_EQ(store->retention(), SettingsStore::RetentionPolicy::deleteAfterTranscription);
}

// Space on the microphone test button starts the test, and a second Space on the same button stops
// it. Neither key moves the focus or the section.
TEST_F(SettingsWindowLiveTest, SpaceStartsAndStopsTheMicrophoneTestOnTheSameButton) {
  if (QApplication::platformName() != "xcb") GTEST_SKIP() << "no X display";
  XTestKeyboard keyboard;
  if (!keyboard.usable()) GTEST_SKIP() << "the X server has no XTest";
  std::vector<std::string> calls;
  SettingsWindowActions actions;
  // Each action records its call and sets isPreviewing as well, so the button has a state change
  // its text can follow.
  actions.startInputPreview = [&] {
    calls.push_back("start");
    runtime.isPreviewing.set(true);
  };
  actions.stopInputPreview = [&] {
    calls.push_back("stop");
    runtime.isPreviewing.set(false);
  };
  // Replaces the window from SetUp with one that has these actions and no dictionary or snippet
  // models.
  window = std::make_unique<SettingsWindow>(SettingsWindowInputs{.store = store,
                                                                 .runtime = &runtime,
                                                                 .actions = actions,
                                                                 .dictionary = nullptr,
                                                                 .snippets = nullptr,
                                                                 .windowWillClose = [] {}});
  window->setWindowTitle("Quorvane microphone test live test");
  // The audio section is chosen before the window is shown, so it opens there.
  window->model().select(SettingsWindowSection::audio);
  window->present();
  ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));

  QPushButton* button = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    button = visibleWithText<QPushButton>(*window, "Test microphone");
    return button != nullptr;
  }));
  button->setFocus();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == button; }));
  keyboard.key(XK_space);
  // The start call and the new button text together show that the first Space was handled.
  ASSERT_TRUE(waitUntil([&] { return calls.size() == 1 && button->text() == "Stop test"; }));
  EXPECT_EQ(QApplication::focusWidget(), button);

  // The next Space stops the test; it does not reach the sidebar.
  keyboard.key(XK_space);
  ASSERT_TRUE(waitUntil([&] { return calls.size() == 2 && button->text() == "Test microphone"; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  // The section staying on audio shows the second Space did not move to the sidebar.
  EXPECT_EQ(window->model().section(), SettingsWindowSection::audio);
  EXPECT_EQ(QApplication::focusWidget(), button);
}

}  // namespace
}  // namespace quorvane
