#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/editors/PersonalizationEditingSession.h"
#include "platform/foundation/ErrorDescription.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

enum class PersonalizationAvailability { unloaded, loading, available, unavailable };

// Whether `searchable` holds the search text, trimmed, as a substring, ignoring case and
// diacritics and treating canonically equivalent texts as equal, by fixed (not the user's) rules.
// A search text of only spaces and line breaks matches everything.
bool personalizationSearchMatches(std::string_view searchable, std::string_view searchText);

// The list-editing model behind the dictionary and snippet editors: it loads a store's list,
// filters it by a search text, stores additions and changes, switches items on and off, deletes
// them (an enabled item only after a confirmation) and undoes the latest deletion until the
// shared editing session moves on. Main-thread object.
//
// Each operation runs as a task of its own on the main executor: it starts on a later turn, does
// its state changes to the end whatever happens to whoever asked for it, and tells `done` how it
// went. `isWorking` is the one guard, tested and set without a suspension in between, so at most
// one load, save or deletion runs at a time. Refusals are silent.
template <class Item>
class PersonalizationManagementModel final
    : public std::enable_shared_from_this<PersonalizationManagementModel<Item>> {
 public:
  using Availability = PersonalizationAvailability;

  // The store as the model sees it, opened once. Each call does the store's work off the main
  // thread and resumes the model on it; failures are the store's errors, whose what() is the
  // text the editors show.
  struct Access {
    std::function<platform::Task<std::vector<Item>>()> items;
    std::function<platform::Task<void>(Item)> add;
    std::function<platform::Task<void>(Item)> update;
    std::function<platform::Task<Item>(platform::Uuid)> deleteItem;
  };
  using Open = std::function<Access()>;
  using Searchable = std::function<std::string(const Item&)>;
  using Enabled = std::function<bool(const Item&)>;
  using ChangingEnabled = std::function<Item(const Item&, bool)>;

  static std::shared_ptr<PersonalizationManagementModel> make(
      platform::TaskEnvironment environment, std::shared_ptr<PersonalizationEditingSession> session,
      Open open, Searchable searchable, Enabled enabled, ChangingEnabled changingEnabled) {
    std::shared_ptr<PersonalizationManagementModel> model(new PersonalizationManagementModel(
        std::move(environment), std::move(session), std::move(open), std::move(searchable),
        std::move(enabled), std::move(changingEnabled)));
    // A new revision may end the undo offer: the views hear of it as a change of the model.
    std::weak_ptr<PersonalizationManagementModel> weak = model;
    model->sessionSubscription_ =
        model->session_->revisionPublisher().subscribeToChanges([weak](const platform::Uuid&) {
          if (auto self = weak.lock()) self->objectWillChange_.emit();
        });
    return model;
  }

  PersonalizationManagementModel(const PersonalizationManagementModel&) = delete;
  PersonalizationManagementModel& operator=(const PersonalizationManagementModel&) = delete;

  // Announced before any published value changes, and when the session's revision does.
  platform::Signal<>& objectWillChange() { return objectWillChange_; }

  const std::string& searchText() const { return searchText_.get(); }
  void setSearchText(std::string text) { searchText_.set(std::move(text)); }
  const std::vector<Item>& items() const { return items_.get(); }
  const std::optional<std::string>& errorMessage() const { return errorMessage_.get(); }
  // The failure that errorMessage describes, so that a view can tell what it is about.
  const std::exception_ptr& failure() const { return failure_; }
  bool isWorking() const { return isWorking_.get(); }
  Availability availability() const { return availability_.get(); }
  const std::optional<Item>& pendingDeletion() const { return pendingDeletion_.get(); }
  const std::shared_ptr<PersonalizationEditingSession>& session() const { return session_; }

  bool isLoaded() const { return availability() == Availability::available; }
  bool canEdit() const { return isLoaded() && !isWorking(); }
  bool canUndo() const {
    return undoRecord_ && undoRecord_->revision == session_->revision() && !isWorking();
  }
  std::vector<Item> filteredItems() const {
    std::vector<Item> matching;
    for (const Item& item : items()) {
      if (personalizationSearchMatches(searchable_(item), searchText())) matching.push_back(item);
    }
    return matching;
  }

  // Reads the list, opening the store first while it is not open.
  void load(std::function<void()> done = {}) {
    run<void>(loadTask(this->weak_from_this()),
              [done = std::move(done)](platform::TaskOutcome<void>) {
                if (done) done();
              });
  }

  // Updates the listed item with the same id, else adds the item; `done` hears true once the
  // store accepted it and the list was read again.
  void save(Item item, std::function<void(bool)> done = {}) {
    run<bool>(saveTask(this->weak_from_this(), std::move(item)),
              [done = std::move(done)](platform::TaskOutcome<bool> outcome) {
                if (done) done(outcome.has_value() && *outcome);
              });
  }

  void setEnabled(platform::Uuid id, bool isEnabled) {
    if (const Item* item = listed(id)) save(changingEnabled_(*item, isEnabled));
  }

  // An enabled item waits for confirmation in pendingDeletion; a disabled one goes at once.
  void requestDelete(platform::Uuid id) {
    if (isWorking()) return;
    const Item* item = listed(id);
    if (!item) return;
    if (enabled_(*item)) {
      pendingDeletion_.set(*item);
    } else {
      remove(*item);
    }
  }

  // Deletes `item` (by default the pending one) unless the listed item with its id has changed
  // or gone since it was asked for. The pending deletion ends either way.
  void confirmDeletion(std::optional<Item> item = std::nullopt) {
    std::optional<Item> target = item ? std::move(item) : pendingDeletion();
    if (!target) return;
    pendingDeletion_.set(std::nullopt);
    const Item* current = listed(target->id);
    if (current && *current == *target) remove(std::move(*target));
  }

  void cancelDeletion() { pendingDeletion_.set(std::nullopt); }

  // Adds the latest deleted item back under its former id.
  void undoDeletion() {
    if (!canUndo()) return;
    save(undoRecord_->item);
  }

 private:
  struct UndoRecord {
    Item item;
    platform::Uuid revision;
  };

  PersonalizationManagementModel(platform::TaskEnvironment environment,
                                 std::shared_ptr<PersonalizationEditingSession> session, Open open,
                                 Searchable searchable, Enabled enabled,
                                 ChangingEnabled changingEnabled)
      : environment_(std::move(environment)),
        session_(session ? std::move(session) : std::make_shared<PersonalizationEditingSession>()),
        open_(std::move(open)),
        searchable_(std::move(searchable)),
        enabled_(std::move(enabled)),
        changingEnabled_(std::move(changingEnabled)) {}

  const Item* listed(const platform::Uuid& id) const {
    for (const Item& item : items()) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  void fail(std::exception_ptr failure) {
    failure_ = failure;
    errorMessage_.set(platform::errorDescription(failure));
  }

  template <class T>
  void run(platform::Task<T> task, std::function<void(platform::TaskOutcome<T>)> completion) {
    platform::spawn<T>(environment_, std::move(task), std::move(completion));
  }

  void remove(Item item) { run<void>(removeTask(this->weak_from_this(), std::move(item)), {}); }

  // Each operation holds the model only between its awaits: a store answer still on its way
  // when the model is let go of finds nothing to update, and keeps nothing alive.
  using Weak = std::weak_ptr<PersonalizationManagementModel>;

  // Reads the list into `items`. False, with the error shown, in the unexpected case that the
  // store cannot answer, so that the model never stays working; absent once the model is gone.
  static platform::Task<std::optional<bool>> reload(Weak weak, Access access) {
    std::optional<std::vector<Item>> list;
    std::exception_ptr failure;
    try {
      auto read = access.items();
      list.emplace(co_await std::move(read));
    } catch (...) {
      failure = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    if (failure) {
      self->fail(failure);
      co_return false;
    }
    self->items_.set(std::move(*list));
    self->failure_ = nullptr;
    self->errorMessage_.set(std::nullopt);
    co_return true;
  }

  static platform::Task<void> loadTask(Weak weak) {
    Access access;
    {
      auto self = weak.lock();
      if (!self || self->isWorking()) co_return;
      self->isWorking_.set(true);
      self->availability_.set(Availability::loading);
      if (!self->access_) {
        try {
          self->access_ = self->open_();
        } catch (...) {
          self->availability_.set(Availability::unavailable);
          self->fail(std::current_exception());
          self->isWorking_.set(false);
          co_return;
        }
      }
      access = *self->access_;
    }
    const std::optional<bool> read = co_await reload(weak, access);
    auto self = weak.lock();
    if (!self || !read) co_return;
    self->availability_.set(*read ? Availability::available : Availability::unavailable);
    self->isWorking_.set(false);
  }

  static platform::Task<bool> saveTask(Weak weak, Item item) {
    Access access;
    bool listed = false;
    {
      auto self = weak.lock();
      if (!self || !self->canEdit() || !self->access_) co_return false;
      self->isWorking_.set(true);
      access = *self->access_;
      listed = self->listed(item.id) != nullptr;
    }
    std::exception_ptr failure;
    try {
      auto store = listed ? access.update(std::move(item)) : access.add(std::move(item));
      co_await std::move(store);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      auto self = weak.lock();
      if (!self) co_return false;
      if (failure) {
        self->fail(failure);
        self->isWorking_.set(false);
        co_return false;
      }
      self->session_->mutated();
      self->undoRecord_.reset();
      self->pendingDeletion_.set(std::nullopt);
    }
    const std::optional<bool> read = co_await reload(weak, access);
    auto self = weak.lock();
    if (!self || !read) co_return false;
    self->isWorking_.set(false);
    co_return *read;
  }

  static platform::Task<void> removeTask(Weak weak, Item item) {
    Access access;
    platform::Uuid lifetime;
    {
      auto self = weak.lock();
      if (!self || self->isWorking() || !self->access_) co_return;
      self->isWorking_.set(true);
      access = *self->access_;
      lifetime = self->session_->lifetime();
    }
    std::optional<Item> removed;
    std::exception_ptr failure;
    try {
      auto deletion = access.deleteItem(item.id);
      removed.emplace(co_await std::move(deletion));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (failure) {
        self->fail(failure);
        self->isWorking_.set(false);
        co_return;
      }
      self->session_->mutated();
      if (self->session_->lifetime() == lifetime) {
        self->undoRecord_ = UndoRecord{std::move(*removed), self->session_->revision()};
      } else {
        // Settings closed while the store was deleting: that deletion is final.
        self->undoRecord_.reset();
      }
    }
    co_await reload(weak, access);
    if (auto self = weak.lock()) self->isWorking_.set(false);
  }

  platform::TaskEnvironment environment_;
  std::shared_ptr<PersonalizationEditingSession> session_;
  Open open_;
  Searchable searchable_;
  Enabled enabled_;
  ChangingEnabled changingEnabled_;

  platform::Signal<> objectWillChange_;
  platform::Published<std::string> searchText_{"", &objectWillChange_};
  platform::Published<std::vector<Item>> items_{{}, &objectWillChange_};
  platform::Published<std::optional<std::string>> errorMessage_{std::nullopt, &objectWillChange_};
  platform::Published<bool> isWorking_{false, &objectWillChange_};
  platform::Published<Availability> availability_{Availability::unloaded, &objectWillChange_};
  platform::Published<std::optional<Item>> pendingDeletion_{std::nullopt, &objectWillChange_};

  std::optional<Access> access_;
  std::optional<UndoRecord> undoRecord_;
  std::exception_ptr failure_;
  platform::Subscription sessionSubscription_;
};

}  // namespace quorvane
