#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/HistoryViewModel.h"
#include "modules/history/testing/HistoryBulkFill.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "modules/history/testing/TaskRunner.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/FakePasteboard.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane::testing {

using Entry = HistoryStore::Entry;
using Page = HistoryStore::Page;

// `count` drafts, newest first, one second apart, the first named "Entry 0", each with its own
// recording name.
inline std::vector<HistoryStore::Draft> numberedDrafts(int count, double newest = 1'800'000'000) {
  std::vector<HistoryStore::Draft> drafts;
  for (int i = 0; i < count; ++i) {
    auto draft = makeDraft(newest - i, "Entry " + std::to_string(i));
    draft.retryOf.reset();
    draft.failureSummary.reset();
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

// Every entry of `store`, newest first, page by page.
inline std::vector<Entry> allEntries(HistoryStore& store) {
  TaskRunner runner;
  std::vector<Entry> entries;
  std::optional<std::int64_t> offset = 0;
  while (offset) {
    auto page = runner.run(store.search("", *offset, 100));
    for (auto& entry : page.entries) entries.push_back(std::move(entry));
    offset = page.nextOffset;
  }
  return entries;
}

// Entries as a store hands them out, read back from a database of their own.
inline std::vector<Entry> storedEntries(const std::vector<HistoryStore::Draft>& drafts) {
  platform::testing::TemporaryFolder folder;
  auto store = makeFilledHistoryStore(folder.path() / "history.sqlite3", drafts);
  return allEntries(*store);
}

// A search function whose answers the test gives, one call at a time.
class FakeSearch {
 public:
  using Reply = std::expected<Page, std::exception_ptr>;
  struct Call {
    std::string query;
    std::int64_t offset;
    std::shared_ptr<std::optional<platform::Continuation<Reply>>> reply;
  };

  FakeSearch() = default;
  FakeSearch(const FakeSearch&) = delete;
  FakeSearch& operator=(const FakeSearch&) = delete;
  // An unanswered call's continuation holds its task: let go of it so that both can end.
  ~FakeSearch() {
    for (auto& call : calls) call.reply->reset();
  }

  HistoryViewModel::Search function() {
    return [this](std::string query, std::int64_t offset) {
      return respond(this, std::move(query), offset);
    };
  }

  // Answers call `index` with the page of `source` at its offset (100 at most, in order), with a
  // further offset when more entries follow.
  void answer(std::size_t index, const std::vector<Entry>& source) {
    const auto& call = calls.at(index);
    std::vector<Entry> entries;
    const auto begin = static_cast<std::size_t>(call.offset);
    for (std::size_t i = begin; i < source.size() && i < begin + 100; ++i) {
      entries.push_back(source[i]);
    }
    std::optional<std::int64_t> next;
    if (begin + 100 < source.size()) next = call.offset + 100;
    (**call.reply)(Reply(Page(std::move(entries), next)));
  }
  void fail(std::size_t index) {
    (**calls.at(index).reply)(
        std::unexpected(std::make_exception_ptr(std::runtime_error("search failed"))));
  }

  std::vector<Call> calls;

 private:
  static platform::Task<Page> respond(FakeSearch* fake, std::string query, std::int64_t offset) {
    auto slot = std::make_shared<std::optional<platform::Continuation<Reply>>>();
    fake->calls.push_back({query, offset, slot});
    auto start = std::function<void(platform::Continuation<Reply>)>(
        [slot](platform::Continuation<Reply> continuation) { slot->emplace(continuation); });
    Reply reply = co_await platform::withContinuation<Reply>(std::move(start));
    if (!reply) std::rethrow_exception(reply.error());
    co_return std::move(*reply);
  }
};

// A player that only keeps score. Its state outlives it, so tests can look at released players.
class FakePlayer final : public RecordingPlayer {
 public:
  struct Log {
    int plays = 0;
    int stops = 0;
  };
  struct State {
    std::filesystem::path file;
    bool playing = false;
  };
  FakePlayer(std::shared_ptr<State> state, std::shared_ptr<Log> log, bool starts)
      : state_(std::move(state)), log_(std::move(log)), starts_(starts) {}
  bool play() override {
    ++log_->plays;
    state_->playing = starts_;
    return starts_;
  }
  void stop() override {
    ++log_->stops;
    state_->playing = false;
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Log> log_;
  bool starts_;
};

class FakeRevealer final : public HistoryRecordingRevealer {
 public:
  void reveal(const std::filesystem::path& file, std::function<void()> unavailable) override {
    revealed.push_back(file);
    unavailables.push_back(std::move(unavailable));
  }
  std::vector<std::filesystem::path> revealed;
  // What each reveal was told to do when the desktop cannot show the file.
  std::vector<std::function<void()>> unavailables;
};

// A model on virtual time over a real store in a temporary folder, with fakes for everything
// else. Entries whose recording should be kept get a file in the recordings folder.
struct HistoryModelFixture {
  platform::testing::TemporaryFolder root;
  std::filesystem::path recordings = root.path() / "recordings";
  std::filesystem::path database = root.path() / "history.sqlite3";
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::testing::FakePasteboard> pasteboard =
      std::make_shared<platform::testing::FakePasteboard>();
  std::shared_ptr<FakeRevealer> revealer = std::make_shared<FakeRevealer>();
  std::shared_ptr<FakePlayer::Log> playerLog = std::make_shared<FakePlayer::Log>();
  std::vector<std::shared_ptr<FakePlayer::State>> players;  // of every player made
  bool playersOpen = true;
  bool playersStart = true;
  bool enabled = true;
  bool failOpen = false;
  int opens = 0;
  std::shared_ptr<HistoryStore::WritePermission> permission =
      std::make_shared<HistoryStore::WritePermission>(true);
  HistoryViewModel::Search search;
  HistoryViewModel::Retry retry;
  std::shared_ptr<HistoryViewModel> model;

  HistoryModelFixture() { std::filesystem::create_directory(recordings); }

  // The model over whatever the fixture's fields say at this point.
  HistoryViewModel& make() {
    HistoryViewModel::Services services{
        {executor, std::make_shared<platform::InlineWorkerQueue>()},
        std::make_shared<platform::VirtualClock>(executor),
        pasteboard,
        [this](const std::filesystem::path& file) -> std::unique_ptr<RecordingPlayer> {
          if (!playersOpen) return nullptr;
          players.push_back(std::make_shared<FakePlayer::State>(FakePlayer::State{file}));
          return std::make_unique<FakePlayer>(players.back(), playerLog, playersStart);
        },
        revealer};
    model = HistoryViewModel::create(
        std::move(services),
        [this] {
          ++opens;
          if (failOpen) throw std::runtime_error("cannot open");
          return std::make_shared<HistoryStore>(database);
        },
        recordings / "sub" / "..", [this] { return enabled; }, permission, search, {}, retry);
    return *model;
  }

  // Fills the database (it must not exist yet) and keeps each draft's recording file.
  std::vector<HistoryStore::Draft> fill(std::vector<HistoryStore::Draft> drafts) {
    makeFilledHistoryStore(database, drafts);
    for (const auto& draft : drafts) {
      if (draft.recordingFilename) {
        platform::testing::writeFile(recordings / *draft.recordingFilename, "RIFF");
      }
    }
    return drafts;
  }

  // Turns the main executor until `done` holds; the real store answers from its own thread.
  bool settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor->runUntilIdle();
    }
    return true;
  }
  // Runs one of the model's operations to its end.
  void run(platform::Task<void> task) {
    bool finished = false;
    platform::spawn<void>({executor, std::make_shared<platform::InlineWorkerQueue>()},
                          std::move(task),
                          [&finished](platform::TaskOutcome<void>) { finished = true; });
    ASSERT_TRUE(settle([&finished] { return finished; }));
  }
  // Every entry in the database, newest first.
  std::vector<Entry> stored() {
    HistoryStore store(database);
    return allEntries(store);
  }
  std::vector<std::string> listedTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : model->entries()) texts.push_back(entry.finalText());
    return texts;
  }
};

}  // namespace quorvane::testing
