/*
 * Tests the dictionary settings view: adding a word through the editor sheet, deleting with
 * confirmation and undo, keeping focus on a row across model changes, cutting long details to two
 * lines, drawing only the rows in view, and refusing to close the sheet while its save runs. Most
 * tests use the fixture's view and model and poll with waitUntil, because each change passes
 * through the model's executors before the view redraws. The focus tests rebuild the model with a
 * StoreGate in front of add and update. That lets a store change be held while the view is drawn
 * as working, then released when the test chooses.
 */
#include "app/qt/PersonalizationSettingsView.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app/editors/PersonalizationEditorModels.h"
#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"
#include "platform/foundation/Task.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::waitUntil;
using PersonalizationSettingsViewTest = testing::DictionaryViewFixture;

using testing::visibleWithText;

TEST_F(PersonalizationSettingsViewTest, AWordIsAddedThroughTheSheetAfterARefusedSave) {
  view->show();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*view, "No dictionary words yet."); }));

  view->section()->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); }));
  PersonalizationEditorSheet* sheet = view->sheet();
  // An empty preferred spelling is refused, and the sheet shows the reason.
  sheet->saveButton()->click();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*sheet, "Enter a preferred spelling."); }));
  EXPECT_TRUE(sheet->isVisible()) << "a refused save leaves the sheet open";

  sheet->field()->setText("Quorvane");
  // Aliases are entered one per line; the trailing newline adds none, so the row lists exactly
  // two.
  sheet->findChild<QPlainTextEdit*>()->setPlainText("cor vane\nquor vain\n");
  sheet->saveButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !view->sheet(); }));
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "cor vane, quor vain"); }));
  // The saved document holds the new alias.
  EXPECT_NE(document().find("\"quor vain\""), std::string::npos);
  EXPECT_FALSE(visibleWithText<QLabel>(*view, "Enter a preferred spelling."));
}

TEST_F(PersonalizationSettingsViewTest, AnEnabledWordIsDeletedAfterTheDialogAndComesBackByUndo) {
  view->show();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
  bool saved = false;
  // Saves directly through the model, skipping the sheet, to have a word to delete.
  model->save(DictionaryStore::Item{.preferred = "Kilimanjaro"}, [&](bool ok) { saved = ok; });
  ASSERT_TRUE(waitUntil([&] { return saved && visibleWithText<QLabel>(*view, "Kilimanjaro"); }));

  // The word is enabled, so deleting it asks first.
  visibleWithText<QPushButton>(*view, "Delete")->click();
  ASSERT_TRUE(waitUntil([&] { return view->section()->deletionDialog() != nullptr; }));
  QMessageBox* dialog = view->section()->deletionDialog();
  EXPECT_EQ(dialog->informativeText().toStdString(),
            "Delete “Kilimanjaro”? Undo is available until your next change or when Settings "
            "closes.");
  // The confirming button is found by its title among the dialog's buttons.
  QAbstractButton* confirm = nullptr;
  for (QAbstractButton* button : dialog->buttons()) {
    if (button->text() == "Delete Word") confirm = button;
  }
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*view, "No dictionary words yet."); }));
  // The pending deletion is cleared once confirmed, while Undo stays offered.
  EXPECT_EQ(model->pendingDeletion(), std::nullopt);

  QPushButton* undo = visibleWithText<QPushButton>(*view, "Undo Delete");
  // Undo may become enabled only after the view redraws.
  ASSERT_TRUE(waitUntil([&] { return undo->isEnabled(); }));
  undo->click();
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "Kilimanjaro"); }));
  EXPECT_NE(document().find("Kilimanjaro"), std::string::npos);
}

// The visible control below `root` whose accessible name is `name`.
template <class Widget>
Widget* named(QWidget& root, const QString& name) {
  // Returns the first visible match in findChildren order, or nullptr if there is none.
  for (Widget* widget : root.findChildren<Widget*>()) {
    if (widget->isVisible() && widget->accessibleName() == name) return widget;
  }
  return nullptr;
}

// Points into model.items(), so it holds only until the model's items change; nullptr if no item
// has that preferred spelling.
const DictionaryStore::Item* listed(const DictionaryEditorModel& model, const std::string& name) {
  for (const auto& item : model.items()) {
    if (item.preferred == name) return &item;
  }
  return nullptr;
}

// Holds the store's changes, once armed, until the test lets them go, so that the view can be
// caught drawn as working.
struct StoreGate {
  // Checked when a change starts, so changes begun before arming pass straight through.
  bool armed = false;
  // The held change's continuation. Calling it with true lets throughGate go on to the store
  // change.
  std::optional<platform::Continuation<bool>> held;
};

// With an armed gate, the coroutine parks its continuation in gate->held and awaits the store
// change only after the test resumes it. An unarmed gate awaits the change directly.
platform::Task<void> throughGate(std::shared_ptr<StoreGate> gate, platform::Task<void> change) {
  if (gate->armed) {
    std::function<void(platform::Continuation<bool>)> hold =
        [gate](platform::Continuation<bool> continuation) {
          gate->held.emplace(std::move(continuation));
        };
    co_await platform::withContinuation<bool>(std::move(hold));
  }
  co_await std::move(change);
}

class PersonalizationSettingsViewFocusTest : public PersonalizationSettingsViewTest {
 protected:
  void SetUp() override {
    PersonalizationSettingsViewTest::SetUp();
    using Item = DictionaryStore::Item;
    // The store reads and writes dictionary.json in the fixture's folder, the same file the
    // fixture's document() is checked against in other tests.
    auto store = std::make_shared<DictionaryStore>(folder / "dictionary.json");
    // The fixture's view, built on the old model, is dropped before that model is replaced.
    view.reset();
    // Add and update go through the gate, while delete never does, so only toggles and saves can
    // be held.
    model = DictionaryEditorModel::make(
        {executor, background}, nullptr,
        [store, gate = gate] {
          return DictionaryEditorModel::Access{
              .items = [store] { return store->items(); },
              .add = [store, gate](Item item) { return throughGate(gate, store->add(item)); },
              .update = [store, gate](Item item) { return throughGate(gate, store->update(item)); },
              .deleteItem = [store](platform::Uuid id) { return store->deleteItem(id); },
          };
        },
        dictionarySearchableText, [](const Item& item) { return item.isEnabled; },
        [](const Item& item, bool isEnabled) {
          Item changed = item;
          changed.isEnabled = isEnabled;
          return changed;
        });
    view = std::make_unique<DictionarySettingsView>(model);
    view->resize(560, 460);
    view->show();
    ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
    // Three words with Beta disabled, each saved and awaited in turn so that no two saves overlap.
    for (auto item : {DictionaryStore::Item{.preferred = "Alpha"},
                      DictionaryStore::Item{.preferred = "Beta", .isEnabled = false},
                      DictionaryStore::Item{.preferred = "Gamma"}}) {
      bool saved = false;
      model->save(item, [&](bool ok) { saved = ok; });
      ASSERT_TRUE(waitUntil([&] { return saved; }));
    }
    // The last row's Delete button shows that all three rows are drawn.
    ASSERT_TRUE(waitUntil([&] { return named<QPushButton>(*view, "Delete Gamma"); }));
  }

  // The model is idle and the view has drawn it so: it redraws on the next turn of the event
  // loop, and until then its buttons are still disabled and ignore a click.
  bool settled() const {
    return !model->isWorking() && !view->section()->deletionDialog() &&
           view->section()->addButton()->isEnabled();
  }

  // Draws the view as working while the gate holds the store's change, then activates `window`
  // anew, as the window manager may do at any time, before the change is let go.
  void activateWhileWorking(QWidget* window) {
    // The change is held only once the toggle has reached the store's update.
    ASSERT_TRUE(waitUntil([&] { return gate->held.has_value(); }));
    // Drawn now, while the model works, so the controls are disabled when the activation comes.
    view->render();
    // Clearing the active window first makes the next call a fresh activation, even for a window
    // that was already active.
    QApplication::setActiveWindow(nullptr);
    QApplication::setActiveWindow(window);
    (*gate->held)(true);
  }

  // Shared with the model's access closures, so it outlives any change they start.
  std::shared_ptr<StoreGate> gate = std::make_shared<StoreGate>();
};

TEST_F(PersonalizationSettingsViewFocusTest,
       TheFocusStaysOnARowAcrossAToggleAndMovesOnAfterADelete) {
  // A QPointer turns null if a redraw destroys the checkbox, which the asserts below detect.
  QPointer<QCheckBox> beta = named<QCheckBox>(*view, "Enable Beta");
  ASSERT_NE(beta, nullptr);
  beta->setFocus();
  ASSERT_EQ(view->focusWidget(), beta);

  // Space toggles the focused checkbox, enabling Beta.
  testing::pressKey(view->focusWidget(), Qt::Key_Space, " ");
  ASSERT_TRUE(waitUntil([&] {
    // The checkbox may be gone in the middle of a redraw, so its state is read only if it still
    // exists.
    return settled() && listed(*model, "Beta")->isEnabled && (!beta || beta->isChecked());
  }));
  ASSERT_TRUE(beta) << "the row outlives a change of its word";
  EXPECT_EQ(view->focusWidget(), beta);
  testing::pressKey(view->focusWidget(), Qt::Key_Space, " ");
  // A second Space disables Beta again, and the focus stays on it.
  ASSERT_TRUE(waitUntil([&] { return settled() && !listed(*model, "Beta")->isEnabled; }));
  EXPECT_EQ(view->focusWidget(), beta);

  // A disabled word goes without a question; the next row's Delete takes the focus.
  named<QPushButton>(*view, "Delete Beta")->setFocus();
  // Space on Delete Beta deletes at once, because Beta is disabled.
  testing::pressKey(view->focusWidget(), Qt::Key_Space, " ");
  ASSERT_TRUE(waitUntil([&] { return settled() && !listed(*model, "Beta"); }));
  ASSERT_TRUE(waitUntil([&] { return !named<QPushButton>(*view, "Delete Beta"); }));
  ASSERT_NE(view->focusWidget(), nullptr);
  // The focus moves on to the next row's Delete, which is Gamma's.
  EXPECT_EQ(view->focusWidget()->accessibleName(), "Delete Gamma");
}

// An activation while the controls are disabled gives a window without a focus widget's focus to
// its first control; the focus that waits for the row is not lost to it.
TEST_F(PersonalizationSettingsViewFocusTest, AnActivationWhileTheModelWorksLeavesTheFocusToTheRow) {
  QPointer<QCheckBox> beta = named<QCheckBox>(*view, "Enable Beta");
  ASSERT_NE(beta, nullptr);
  beta->setFocus();
  // Armed only now, so the setup's saves were not held.
  gate->armed = true;
  // This toggle's update is held by the gate until activateWhileWorking releases it.
  testing::pressKey(beta, Qt::Key_Space, " ");
  activateWhileWorking(view.get());
  ASSERT_TRUE(waitUntil([&] { return settled() && listed(*model, "Beta")->isEnabled; }));
  // After release, the focus is back on the row's checkbox, not on the control the activation
  // chose.
  EXPECT_EQ(view->focusWidget(), beta);
}

TEST_F(PersonalizationSettingsViewTest, ALongDetailIsCutAtTwoLinesWithAnEllipsis) {
  view->show();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
  std::vector<std::string> aliases;
  // Thirty aliases, so the joined detail runs past two lines.
  for (int i = 0; i < 30; ++i) aliases.push_back("spoken alias number " + std::to_string(i));
  std::string whole;
  // The full joined text, which the detail label carries as its accessible name while its visible
  // text is cut.
  for (const auto& alias : aliases) whole += (whole.empty() ? "" : ", ") + alias;
  bool saved = false;
  model->save(DictionaryStore::Item{.preferred = "Dvořák", .aliases = aliases},
              [&](bool ok) { saved = ok; });
  QLabel* detail = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QLabel* label : view->findChildren<QLabel*>()) {
      if (label->isVisible() && label->accessibleName().toStdString() == whole) detail = label;
    }
    return saved && detail;
  }));
  // The cut text is two lines, and the second ends in U+2026, the horizontal ellipsis.
  const QStringList lines = detail->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("spoken alias number 0, "));
  EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
  // The label is no taller than two line spacings.
  EXPECT_LE(detail->height(), 2 * detail->fontMetrics().lineSpacing());
}

TEST_F(PersonalizationSettingsViewTest, ALongListDrawsTheRowsInViewAndScrollsToTheRest) {
  std::string items;
  for (int i = 0; i < 200; ++i) {
    // 200 entries written as JSON into the document before the view is shown, so they arrive in a
    // single load.
    items += (items.empty() ? "" : ",") + std::string("{\"aliases\":[],\"id\":\"") +
             platform::Uuid::random().uuidString() + "\",\"isEnabled\":true,\"preferred\":\"Word " +
             std::to_string(i) + "\"}";
  }
  platform::testing::writeFile(folder / "dictionary.json",
                               "{\"items\":[" + items + "],\"version\":1}");
  view->show();
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "Word 0"); }));
  // Fewer than 40 checkboxes for 200 words shows that rows out of view have no widgets.
  EXPECT_LT(view->findChildren<QCheckBox*>().size(), 40u) << "rows out of view have no widgets";
  EXPECT_FALSE(visibleWithText<QLabel>(*view, "Word 199"));

  auto* scroll = view->findChild<QScrollArea*>();
  // Scrolling to the end draws the last rows and drops the first.
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "Word 199"); }));
  EXPECT_FALSE(visibleWithText<QLabel>(*view, "Word 0"));

  // A search that leaves one word draws it, wherever the list was scrolled to.
  model->setSearchText("word 42");
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "Word 42"); }));
  EXPECT_FALSE(visibleWithText<QLabel>(*view, "Word 199"));
  // Exactly one row's widgets remain.
  EXPECT_EQ(view->findChildren<QCheckBox*>().size(), 1u);
}

TEST_F(PersonalizationSettingsViewTest, TheSheetCannotBeClosedWhileItsSaveRuns) {
  view->show();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
  // "kili" is taken by this word, so the sheet's later alias "kili" is refused.
  bool saved = false;
  model->save(DictionaryStore::Item{.preferred = "Kilimanjaro", .aliases = {"kili"}},
              [&](bool ok) { saved = ok; });
  ASSERT_TRUE(waitUntil([&] { return saved && view->section()->addButton()->isEnabled(); }));
  view->section()->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); }));
  QPointer<PersonalizationEditorSheet> sheet = view->sheet();
  auto* aliases = sheet->findChild<QPlainTextEdit*>();
  sheet->field()->setText("Quorvane");
  aliases->setPlainText("kili");

  // Refused: Escape and the close button leave the sheet, and what was typed, to the refusal.
  sheet->saveButton()->click();
  testing::pressKey(sheet, Qt::Key_Escape);
  // close() returns false while the save runs, as Escape did.
  EXPECT_FALSE(sheet->close());
  ASSERT_TRUE(sheet && sheet->isVisible()) << "closed while its save ran";
  // Waits for the save to finish with an error before checking the refusal text.
  ASSERT_TRUE(waitUntil([&] { return sheet && !model->isWorking() && model->errorMessage(); }));
  ASSERT_TRUE(waitUntil([&] {
    return visibleWithText<QLabel>(
        *sheet, "The alias “kili” is already used, including by disabled items.");
  }));
  EXPECT_TRUE(sheet->isVisible());
  // The refused sheet keeps what was typed.
  EXPECT_EQ(sheet->field()->text(), "Quorvane");
  EXPECT_EQ(aliases->toPlainText(), "kili");

  // Accepted: a sheet that Escape could not close closes once its save is done.
  aliases->setPlainText("quor vain");
  sheet->saveButton()->click();
  testing::pressKey(sheet, Qt::Key_Escape);
  ASSERT_TRUE(sheet && sheet->isVisible());
  // The sheet closes itself after the accepted save, although Escape during the save did not close
  // it.
  ASSERT_TRUE(waitUntil([&] { return !view->sheet(); }));
  EXPECT_NE(document().find("\"quor vain\""), std::string::npos);

  // Without a save running, Escape closes it.
  ASSERT_TRUE(waitUntil([&] { return view->section()->addButton()->isEnabled(); }));
  view->section()->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); }));
  testing::pressKey(view->sheet(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return !view->sheet(); }));
}

TEST_F(PersonalizationSettingsViewTest, ARefusedSaveFocusesTheFieldItIsAbout) {
  view->show();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
  struct Case {
    const char* preferred;
    const char* aliases;
    const char* refusal;
    bool aliasesFocused;
  };
  // An empty alias line puts focus on the aliases; a blank preferred spelling puts it on the
  // field.
  for (const Case& c : {Case{"Quorvane", "cor vane\n\nquor vain",
                             "Remove empty aliases or enter a spoken alias.", true},
                        Case{"  ", "cor vane", "Enter a preferred spelling.", false}}) {
    SCOPED_TRACE(c.refusal);
    ASSERT_TRUE(waitUntil([&] { return view->section()->addButton()->isEnabled(); }));
    view->section()->addButton()->click();
    ASSERT_TRUE(waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); }));
    PersonalizationEditorSheet* sheet = view->sheet();
    auto* aliases = sheet->findChild<QPlainTextEdit*>();
    sheet->field()->setText(c.preferred);
    aliases->setPlainText(c.aliases);
    sheet->field()->setFocus();

    // Return in the focused field submits the sheet, as the save button would.
    testing::pressKey(sheet->focusWidget(), Qt::Key_Return, "\r");
    ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*sheet, c.refusal); }));
    // Waiting for the save button to be enabled ensures the refused save is over before the focus
    // is checked.
    ASSERT_TRUE(waitUntil([&] { return sheet->saveButton()->isEnabled(); }));
    QWidget* expected = c.aliasesFocused ? static_cast<QWidget*>(aliases) : sheet->field();
    EXPECT_TRUE(waitUntil([&] { return sheet->focusWidget() == expected; }));
    // Rejects the sheet and waits for it to go, so the next case opens a new one.
    sheet->reject();
    ASSERT_TRUE(waitUntil([&] { return !view->sheet(); }));
  }
}

TEST_F(PersonalizationSettingsViewFocusTest, TheDeletionDialogConfirmsOnlyTheWordItAskedAbout) {
  named<QPushButton>(*view, "Delete Alpha")->click();
  ASSERT_TRUE(waitUntil([&] { return view->section()->deletionDialog() != nullptr; }));
  // The question goes away under the dialog: a save ends the pending deletion.
  bool saved = false;
  // Saving Delta while the dialog is open ends the pending deletion; settled() then also requires
  // the dialog to be gone.
  model->save(DictionaryStore::Item{.preferred = "Delta"}, [&](bool ok) { saved = ok; });
  ASSERT_TRUE(waitUntil([&] { return saved && settled(); }));

  named<QPushButton>(*view, "Delete Gamma")->click();
  ASSERT_TRUE(waitUntil([&] { return view->section()->deletionDialog() != nullptr; }));
  QMessageBox* dialog = view->section()->deletionDialog();
  // The new dialog names Gamma.
  EXPECT_NE(dialog->informativeText().indexOf("Gamma"), -1);
  for (QAbstractButton* button : dialog->buttons()) {
    if (button->text() == "Delete Word") button->click();
  }
  // Four words minus Gamma leaves three: Alpha, Beta and Delta.
  ASSERT_TRUE(waitUntil([&] { return settled() && model->items().size() == 3; }));
  EXPECT_FALSE(listed(*model, "Gamma"));
  EXPECT_TRUE(listed(*model, "Alpha")) << "only the word the dialog named is deleted";
}

}  // namespace
}  // namespace quorvane
