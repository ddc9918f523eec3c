/*
 * Tests the generic PersonalizationManagementModel, used for dictionary items, against a scripted
 * fake store. The model is built from an opener that returns the store's access functions, plus
 * functions that give an item's search text, read its enabled flag and copy it with a new flag.
 * Store calls are coroutine tasks resumed on a manual executor. The fake records each call's name,
 * can suspend calls until release(), and can throw on its next change, so tests can watch loading
 * and busy states, failure handling and call order. Deletion and undo are also checked across two
 * models that share one editing session, whose close ends any undo offer.
 */
#include "app/editors/PersonalizationManagementModel.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/dictionary/DictionaryStore.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane {
namespace {

using Item = DictionaryStore::Item;
using Model = PersonalizationManagementModel<Item>;
using Availability = PersonalizationAvailability;

// A store behind the model's access functions that answers on the main executor, can hold its
// answers until the test lets them go, and can be told to fail its next change.
class FakeStore : public std::enable_shared_from_this<FakeStore> {
 public:
  // Items the fake answers with. Add appends, and update replaces every element with a matching
  // id.
  std::vector<Item> list;
  // When set, each call that reaches the gate waits in held_ until release().
  bool holding = false;
  // Consumed by the next add, update or delete, which throws it after any hold; item reads ignore
  // it.
  std::optional<std::string> failNextChange;
  // Names of store calls in the order they started, including calls that were later held or
  // failed.
  std::vector<std::string> calls;

  // Lets the held calls go, oldest first.
  void release() {
    // The queue is swapped out before resuming, so a resumed call that holds again goes into a new
    // queue instead of the one being iterated.
    auto held = std::exchange(held_, {});
    for (auto& resume : held) resume(true);
  }
  std::size_t heldCount() const { return held_.size(); }

  // Each function keeps the fake alive through its own shared_ptr, so the fake must already be
  // owned by one when access() is called.
  Model::Access access() {
    auto self = shared_from_this();
    return {
        .items = [self] { return items(self); },
        .add = [self](Item item) { return change(self, "add", std::move(item)); },
        .update = [self](Item item) { return change(self, "update", std::move(item)); },
        .deleteItem = [self](platform::Uuid id) { return deleteItem(self, id); },
    };
  }

 private:
  // Returns at once unless holding. Otherwise it hands its continuation to held_ and resumes only
  // when release() calls it. Holding is read as each call arrives, so clearing it later does not
  // free calls already held.
  static platform::Task<void> gate(std::shared_ptr<FakeStore> self) {
    if (!self->holding) co_return;
    std::function<void(platform::Continuation<bool>)> hold =
        [self](platform::Continuation<bool> resume) { self->held_.push_back(std::move(resume)); };
    co_await platform::withContinuation<bool>(std::move(hold));
  }

  static platform::Task<std::vector<Item>> items(std::shared_ptr<FakeStore> self) {
    self->calls.push_back("items");
    co_await gate(self);
    co_return self->list;
  }

  static platform::Task<void> change(std::shared_ptr<FakeStore> self, std::string kind, Item item) {
    self->calls.push_back(kind);
    co_await gate(self);
    // exchange reads the failure and clears it in one step, so exactly one change fails.
    if (auto failure = std::exchange(self->failNextChange, std::nullopt)) {
      throw std::runtime_error(*failure);
    }
    if (kind == "add") {
      self->list.push_back(item);
    } else {
      // An update for an id not in the list changes nothing and still succeeds.
      for (Item& stored : self->list) {
        if (stored.id == item.id) stored = item;
      }
    }
  }

  // Returns a copy of the removed item; an unknown id throws.
  static platform::Task<Item> deleteItem(std::shared_ptr<FakeStore> self, platform::Uuid id) {
    self->calls.push_back("delete");
    co_await gate(self);
    if (auto failure = std::exchange(self->failNextChange, std::nullopt)) {
      throw std::runtime_error(*failure);
    }
    for (auto it = self->list.begin(); it != self->list.end(); ++it) {
      if (it->id == id) {
        Item removed = *it;
        self->list.erase(it);
        co_return removed;
      }
    }
    throw std::runtime_error("missing");
  }

  // Continuations waiting at the gate, oldest first.
  std::deque<platform::Continuation<bool>> held_;
};

class PersonalizationManagementModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<Model> makeModel(std::shared_ptr<PersonalizationEditingSession> session,
                                   std::shared_ptr<FakeStore> store) {
    // Each call to the opener counts in opens. When openFailure is set, the opener throws it once
    // instead of returning access, so one open can fail and the next succeed.
    return Model::make(
        {executor, worker}, std::move(session),
        [this, store]() -> Model::Access {
          ++opens;
          if (auto failure = std::exchange(openFailure, std::nullopt)) {
            throw std::runtime_error(*failure);
          }
          return store->access();
        },
        [](const Item& item) {
          // Search text is the preferred spelling followed by each alias, separated by spaces.
          std::string text = item.preferred;
          for (const auto& alias : item.aliases) text += " " + alias;
          return text;
        },
        [](const Item& item) { return item.isEnabled; },
        [](const Item& item, bool isEnabled) {
          Item copy = item;
          copy.isEnabled = isEnabled;
          return copy;
        });
  }

  // Returns a model whose first load has completed.
  std::shared_ptr<Model> loadedModel() {
    auto model = makeModel(session, store);
    model->load();
    executor->runUntilIdle();
    return model;
  }

  // Runs one save to completion; nullopt means the callback never ran.
  std::optional<bool> save(Model& model, Item item) {
    std::optional<bool> result;
    model.save(std::move(item), [&result](bool accepted) { result = accepted; });
    executor->runUntilIdle();
    return result;
  }

  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  std::shared_ptr<PersonalizationEditingSession> session =
      std::make_shared<PersonalizationEditingSession>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  int opens = 0;
  std::optional<std::string> openFailure;
  Item kilimanjaro{.preferred = "Kilimanjaro"};
  // A disabled item is deleted at once, while an enabled one such as kilimanjaro only becomes a
  // pending deletion.
  Item disabled{.preferred = "Quorvane", .aliases = {"cor vane"}, .isEnabled = false};
};

TEST_F(PersonalizationManagementModelTest, LoadOpensTheStoreOnceAndRetriesAFailedOpen) {
  store->list = {kilimanjaro};
  // The first open fails with this text. The model then reports unavailable with that message, no
  // items and no work running.
  openFailure = "Dictionary format 2 is not supported.";
  auto model = makeModel(session, store);
  EXPECT_EQ(model->availability(), Availability::unloaded);

  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(model->availability(), Availability::unavailable);
  EXPECT_EQ(model->errorMessage(), "Dictionary format 2 is not supported.");
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(model->isWorking());

  // A second load opens again and succeeds.
  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(model->availability(), Availability::available);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(model->items(), std::vector<Item>{kilimanjaro});

  // Once open, a load only reads items again. That makes two opens in total, and two item reads,
  // because the failed open never reached the store.
  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"items", "items"}));
}

TEST_F(PersonalizationManagementModelTest, ARefreshPassesThroughLoadingAndABusyModelRefusesIt) {
  auto model = loadedModel();
  // Holding the store freezes the refresh at its item read, so the model stays loading and refuses
  // edits.
  store->holding = true;
  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(model->availability(), Availability::loading);
  EXPECT_TRUE(model->isWorking());
  EXPECT_FALSE(model->canEdit());

  // Everything that needs the guard is refused silently while the load runs.
  model->load();
  std::optional<bool> saved;
  model->save(kilimanjaro, [&saved](bool accepted) { saved = accepted; });
  model->requestDelete(kilimanjaro.id);
  executor->runUntilIdle();
  EXPECT_EQ(saved, false);
  // Only the refresh's read is held. The second load, the save and the delete never reached the
  // store, and refusing them sets no message.
  EXPECT_EQ(store->heldCount(), 1u);
  EXPECT_EQ(model->errorMessage(), std::nullopt);

  store->release();
  executor->runUntilIdle();
  EXPECT_EQ(model->availability(), Availability::available);
  EXPECT_FALSE(model->isWorking());
}

TEST_F(PersonalizationManagementModelTest,
       SaveAddsNewItemsUpdatesListedOnesAndKeepsStateOnFailure) {
  auto model = makeModel(session, store);
  // Before a load, the model refuses to save.
  EXPECT_EQ(save(*model, kilimanjaro), false) << "nothing is editable before a load";

  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(save(*model, kilimanjaro), true);
  Item renamed = kilimanjaro;
  renamed.aliases = {"kili"};
  EXPECT_EQ(save(*model, renamed), true);
  // An unknown id is added and a listed id is updated. Each successful change is followed by a
  // fresh item read.
  EXPECT_EQ(store->calls, (std::vector<std::string>{"items", "add", "items", "update", "items"}));
  EXPECT_EQ(model->items(), std::vector<Item>{renamed});

  // A failure keeps the pending deletion and the undo offer, and shows the store's text.
  ASSERT_EQ(save(*model, disabled), true);
  // The disabled item is deleted at once and leaves an undo offer.
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  ASSERT_TRUE(model->canUndo());
  // The enabled item only becomes pending; the store is not called.
  model->requestDelete(renamed.id);
  ASSERT_EQ(model->pendingDeletion(), renamed);
  // The store's refusal text becomes the model's message, while the list stays as it was.
  store->failNextChange = "Enter a preferred spelling.";
  EXPECT_EQ(save(*model, Item{.preferred = " "}), false);
  EXPECT_EQ(model->errorMessage(), "Enter a preferred spelling.");
  EXPECT_EQ(model->pendingDeletion(), renamed);
  EXPECT_TRUE(model->canUndo());
  EXPECT_EQ(model->items(), std::vector<Item>{renamed});

  // The next successful change clears the message, the pending deletion and the undo offer.
  EXPECT_EQ(save(*model, disabled), true);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(model->pendingDeletion(), std::nullopt);
  EXPECT_FALSE(model->canUndo());
}

TEST_F(PersonalizationManagementModelTest, SetEnabledSavesAChangedCopyOfAListedItemOnly) {
  store->list = {kilimanjaro};
  auto model = loadedModel();
  // An unlisted id is ignored without a store call. Only the listed item produces an update,
  // followed by a read.
  model->setEnabled(platform::Uuid::random(), false);
  executor->runUntilIdle();
  model->setEnabled(kilimanjaro.id, false);
  executor->runUntilIdle();
  EXPECT_EQ(store->calls, (std::vector<std::string>{"items", "update", "items"}));
  Item expected = kilimanjaro;
  expected.isEnabled = false;
  EXPECT_EQ(model->items(), std::vector<Item>{expected});
}

TEST_F(PersonalizationManagementModelTest, DeletionConfirmsEnabledItemsAndUndoRestoresTheSameId) {
  store->list = {kilimanjaro, disabled};
  auto model = loadedModel();

  // The enabled item waits for confirmation, and cancelling clears it without a store call.
  model->requestDelete(kilimanjaro.id);
  EXPECT_EQ(model->pendingDeletion(), kilimanjaro);
  model->cancelDeletion();
  EXPECT_EQ(model->pendingDeletion(), std::nullopt);

  // The disabled item is deleted without confirmation.
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  EXPECT_EQ(model->items(), std::vector<Item>{kilimanjaro});
  ASSERT_TRUE(model->canUndo());

  // Undo adds the removed item back with its own id; the fake appends, so it returns at the end,
  // and the offer is used up.
  model->undoDeletion();
  executor->runUntilIdle();
  EXPECT_EQ(model->items(), (std::vector<Item>{kilimanjaro, disabled}));
  EXPECT_FALSE(model->canUndo());
  // A second undo adds nothing, so the last call is still the read after the first undo.
  model->undoDeletion();
  executor->runUntilIdle();
  EXPECT_EQ(store->calls.back(), "items");
  EXPECT_EQ(std::count(store->calls.begin(), store->calls.end(), "add"), 1);

  // Confirming with the presented item deletes it although the dialog has cleared the pending one.
  model->requestDelete(kilimanjaro.id);
  model->cancelDeletion();
  // Confirmation acts on the item passed in, not on the pending one the cancel cleared.
  model->confirmDeletion(kilimanjaro);
  executor->runUntilIdle();
  EXPECT_EQ(model->items(), std::vector<Item>{disabled});
}

TEST_F(PersonalizationManagementModelTest, ConfirmationOfAnItemChangedOrGoneSinceDeletesNothing) {
  store->list = {kilimanjaro};
  auto model = loadedModel();
  // The pending deletion holds the item as it was; the save below then changes its spelling.
  model->requestDelete(kilimanjaro.id);
  Item changed = kilimanjaro;
  changed.preferred = "Kilimanjaro Peak";
  ASSERT_EQ(save(*model, changed), true);

  // The listed item with this id no longer equals the copy being confirmed, so nothing is deleted.
  model->confirmDeletion(kilimanjaro);
  executor->runUntilIdle();
  EXPECT_EQ(model->items(), std::vector<Item>{changed});

  // An item never listed is ignored too; the store sees no delete in this test.
  model->confirmDeletion(Item{.preferred = "never listed"});
  executor->runUntilIdle();
  EXPECT_EQ(model->pendingDeletion(), std::nullopt);
  EXPECT_EQ(std::count(store->calls.begin(), store->calls.end(), "delete"), 0);
}

TEST_F(PersonalizationManagementModelTest, UndoEndsWithAChangeInEitherModelOrWhenSettingsClose) {
  auto otherStore = std::make_shared<FakeStore>();
  store->list = {disabled};
  auto model = loadedModel();
  // Both models share one session.
  auto other = makeModel(session, otherStore);
  other->load();
  executor->runUntilIdle();

  int announcements = 0;
  // Counts objectWillChange signals so the test can see that the end of the offer was announced.
  auto watch = model->objectWillChange().connect([&announcements] { ++announcements; });
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  ASSERT_TRUE(model->canUndo());
  announcements = 0;
  // A successful save in the other model ends this model's undo offer and signals the change.
  EXPECT_EQ(save(*other, kilimanjaro), true);
  EXPECT_FALSE(model->canUndo());
  EXPECT_GT(announcements, 0) << "the views hear that the undo offer ended";

  // Makes a new offer by disabling and then deleting a listed item; this offer ends when the
  // session closes.
  store->list.push_back(kilimanjaro);
  model->load();
  executor->runUntilIdle();
  // Disabling first makes the later delete immediate instead of pending.
  model->setEnabled(kilimanjaro.id, false);
  executor->runUntilIdle();
  model->requestDelete(kilimanjaro.id);
  executor->runUntilIdle();
  ASSERT_TRUE(model->canUndo());
  session->close();
  EXPECT_FALSE(model->canUndo());
}

TEST_F(PersonalizationManagementModelTest, ADeletionStillRunningWhenSettingsCloseIsFinal) {
  Item alsoDisabled{.preferred = "Deriviz", .isEnabled = false};
  store->list = {disabled, alsoDisabled};
  auto model = loadedModel();
  // A first deletion leaves an undo offer.
  model->requestDelete(alsoDisabled.id);
  executor->runUntilIdle();
  ASSERT_TRUE(model->canUndo());

  // The second deletion is held inside the store while the session closes.
  store->holding = true;
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  session->close();
  // Holding is cleared before release, so the read that follows the released delete is not held in
  // turn.
  store->holding = false;
  store->release();
  executor->runUntilIdle();
  // Both items are gone. The delete that finished after the close offers no undo, and the earlier
  // offer ended with the close.
  EXPECT_TRUE(model->items().empty());
  EXPECT_FALSE(model->canUndo());
  model->undoDeletion();
  executor->runUntilIdle();
  EXPECT_TRUE(model->items().empty());
}

TEST_F(PersonalizationManagementModelTest, AFailedDeletionShowsTheErrorAndKeepsTheList) {
  store->list = {disabled};
  auto model = loadedModel();
  // The failure text reaches errorMessage, while the list, the missing undo offer and the idle
  // flag stay as they were before the attempt.
  store->failNextChange = "This dictionary item no longer exists. Refresh the dictionary.";
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  EXPECT_EQ(model->errorMessage(),
            "This dictionary item no longer exists. Refresh the dictionary.");
  EXPECT_EQ(model->items(), std::vector<Item>{disabled});
  EXPECT_FALSE(model->canUndo());
  EXPECT_FALSE(model->isWorking());
}

TEST_F(PersonalizationManagementModelTest, WithoutASessionAModelUndoesOnItsOwn) {
  store->list = {disabled};
  // A model made without a session hears nothing of other models' changes, so its undo offer
  // survives the other model's save.
  auto model = makeModel(nullptr, store);
  auto other = makeModel(session, std::make_shared<FakeStore>());
  model->load();
  other->load();
  executor->runUntilIdle();
  model->requestDelete(disabled.id);
  executor->runUntilIdle();
  EXPECT_EQ(save(*other, kilimanjaro), true);
  EXPECT_TRUE(model->canUndo());
}

struct SearchCase {
  const char* searchable;
  const char* searchText;
  bool matches;
  // Prints both strings so a failing case can be identified.
  friend void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << '"' << c.searchable << "\" / \"" << c.searchText << '"';
  }
};

class PersonalizationSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PersonalizationSearchTest, IgnoresCaseDiacriticsAndSurroundingSpaces) {
  const SearchCase& c = GetParam();
  EXPECT_EQ(personalizationSearchMatches(c.searchable, c.searchText), c.matches)
      << c.searchable << " / " << c.searchText;
}

// Matching trims the search text and ignores case and diacritics, including a combining accent
// against a precomposed one. An empty or blank search matches everything. A match is a contiguous
// substring of the joined search text, so word order matters.
INSTANTIATE_TEST_SUITE_P(Cases, PersonalizationSearchTest,
                         ::testing::Values(SearchCase{"Kilimanjaro", "MANJ", true},
                                           SearchCase{"Kilimanjaro", "", true},
                                           SearchCase{"Kilimanjaro", "   ", true},
                                           SearchCase{"Café au lait", " CAFE ", true},
                                           SearchCase{"Cafe", "café", true},
                                           SearchCase{"Cafe\u0301", "caf\u00e9", true},
                                           SearchCase{"Quorvane cor vane", "ane cor", true},
                                           SearchCase{"Quorvane", "vane cor", false},
                                           SearchCase{"東京 Tokyo", "東京", true}));

}  // namespace
}  // namespace quorvane
