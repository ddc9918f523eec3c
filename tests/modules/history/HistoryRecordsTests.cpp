#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/modules/history/HistoryTestSupport.h"

namespace quorvane::testing {
namespace {

TEST(HistoryRecords, DeliveryResultsAreStoredAsTheirCaseNames) {
  std::vector<std::string> names;
  for (auto result : Store::allDeliveryResults) {
    names.emplace_back(Store::rawValue(result));
    EXPECT_EQ(Store::deliveryResult(Store::rawValue(result)), result);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"inserted", "pasteDispatched", "copied", "failed",
                                             "cancelled"}));
  for (std::string text : {"PasteDispatched", "pastedispatched", "", "copied ", "Inserted"}) {
    EXPECT_FALSE(Store::deliveryResult(text)) << text;
  }
}

TEST(HistoryRecords, ErrorDescriptions) {
  EXPECT_EQ(Store::Error::storage("Save entry", 19).description(),
            "[History] Save entry failed (code 19).");
  EXPECT_EQ(Store::Error::storage(" odd  name ", -42).description(),
            "[History]  odd  name  failed (code -42).");
  EXPECT_EQ(Store::Error::unsupportedSchema(2).description(),
            "[History] Unsupported history schema 2. Existing history was preserved.");
  EXPECT_EQ(Store::Error::invalidDatabase().description(),
            "[History] History database is invalid. Existing history was preserved.");
  EXPECT_EQ(Store::Error::invalidDraft().description(),
            "[History] History entry contains invalid metadata.");
  auto error = Store::Error::storage("Read entry", 5);
  EXPECT_EQ(error.kind(), Store::Error::Case::storage);
  EXPECT_EQ(error.operation(), "Read entry");
  EXPECT_EQ(error.code(), 5);
  EXPECT_STREQ(error.what(), "[History] Read entry failed (code 5).");
}

TEST(HistoryRecords, RecordingFilenameRule) {
  struct Case {
    std::optional<std::string> name;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"2026-01-02T03-04-05.678Z-E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav", true},
      {".hidden.wav", true},
      {"..wav", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b.wav", false},
      {"/b.wav", false},
      {"a\\b.wav", false},
      {std::string("a\0b.wav", 7), false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::isAcceptableRecordingFilename(c.name), c.accepted)
        << (c.name ? *c.name : "(absent)");
  }
}

// The reads and the writes overlap, with nothing but the permission's own lock between them, so
// ThreadSanitizer (make tsan) reports a permission that reads or writes without it.
TEST(HistoryRecords, WritePermissionIsSharedSafelyBetweenThreads) {
  auto permission = std::make_shared<Store::WritePermission>(true);
  constexpr int writes = 20'000;
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::thread writer([&] {
    // Writes begin only once the reader is reading, so the two always overlap.
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 1; i <= writes; ++i) permission->setEnabled(i % 2 == 0);
    permission->setEnabled(false);
    writing = false;
  });
  std::thread reader([&] {
    do {
      reads += permission->isEnabled() ? 1 : 2;
    } while (writing);
  });
  writer.join();
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(permission->isEnabled());
}

}  // namespace
}  // namespace quorvane::testing
