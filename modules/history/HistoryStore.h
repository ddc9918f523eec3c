#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

struct sqlite3;

namespace platform {
class WorkerQueue;
}

namespace quorvane {

// The transcript history: one SQLite database of finished dictations. The store opens (validates
// or creates) the database in its constructor; its operations run one at a time on the store's
// own serial queue, and callers await them.
class HistoryStore final {
 public:
  // Seconds since 1970-01-01 00:00:00 UTC as a 64-bit float: exactly what the database keeps, so
  // a saved time reads back unchanged.
  using Timestamp =
      std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

  // A clock reading as stored: whole seconds and their fraction apart, so that the nanosecond
  // count's size costs no precision.
  static Timestamp timestamp(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const std::chrono::duration<double> fraction = sinceEpoch - seconds;
    return Timestamp(std::chrono::duration<double>(static_cast<double>(seconds.count())) +
                     fraction);
  }

  // How delivery of a dictation ended, stored as the case name.
  enum class DeliveryResult { inserted, pasteDispatched, copied, failed, cancelled };
  static constexpr std::array<DeliveryResult, 5> allDeliveryResults{
      DeliveryResult::inserted, DeliveryResult::pasteDispatched, DeliveryResult::copied,
      DeliveryResult::failed, DeliveryResult::cancelled};
  static std::string_view rawValue(DeliveryResult result);
  // The case whose stored text is exactly `text`; nothing for any other text.
  static std::optional<DeliveryResult> deliveryResult(std::string_view text);

  // One record offered for saving.
  struct Draft {
    Draft(platform::Uuid id, Timestamp createdAt, std::string rawText, std::string finalText,
          std::optional<std::string> applicationName, std::optional<std::string> bundleIdentifier,
          std::optional<std::string> language, double duration, std::string mode,
          DeliveryResult deliveryResult, std::optional<std::string> recordingFilename,
          std::optional<platform::Uuid> retryOf, std::optional<std::string> failureSummary);

    platform::Uuid id;
    Timestamp createdAt;
    std::string rawText;
    std::string finalText;
    std::optional<std::string> applicationName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> language;
    double duration;
    std::string mode;
    DeliveryResult deliveryResult;
    std::optional<std::string> recordingFilename;
    std::optional<platform::Uuid> retryOf;
    std::optional<std::string> failureSummary;

    friend bool operator==(const Draft&, const Draft&) = default;
  };

  // One saved record; only the store makes them.
  class Entry {
   public:
    const platform::Uuid& id() const { return record_.id; }
    Timestamp createdAt() const { return record_.createdAt; }
    const std::string& rawText() const { return record_.rawText; }
    const std::string& finalText() const { return record_.finalText; }
    const std::optional<std::string>& applicationName() const { return record_.applicationName; }
    const std::optional<std::string>& bundleIdentifier() const { return record_.bundleIdentifier; }
    const std::optional<std::string>& language() const { return record_.language; }
    double duration() const { return record_.duration; }
    const std::string& mode() const { return record_.mode; }
    DeliveryResult deliveryResult() const { return record_.deliveryResult; }
    const std::optional<std::string>& recordingFilename() const {
      return record_.recordingFilename;
    }
    const std::optional<platform::Uuid>& retryOf() const { return record_.retryOf; }
    const std::optional<std::string>& failureSummary() const { return record_.failureSummary; }

    // The thirteen fields as a draft, for comparing with what was offered.
    const Draft& fields() const { return record_; }

    friend bool operator==(const Entry&, const Entry&) = default;

   private:
    friend class HistoryStore;
    explicit Entry(Draft record) : record_(std::move(record)) {}
    Draft record_;
  };

  // One page of a search, newest first, and where the next page starts.
  struct Page {
    Page(std::vector<Entry> entries, std::optional<std::int64_t> nextOffset)
        : entries(std::move(entries)), nextOffset(nextOffset) {}
    std::vector<Entry> entries;
    std::optional<std::int64_t> nextOffset;
  };

  // The switch, shared by everybody who adds records, that allows or forbids adding them. Read
  // and written from several threads.
  class WritePermission {
   public:
    explicit WritePermission(bool isEnabled) : enabled_(isEnabled) {}
    bool isEnabled() const {
      std::lock_guard guard(lock_);
      return enabled_;
    }
    void setEnabled(bool enabled) {
      std::lock_guard guard(lock_);
      enabled_ = enabled;
    }

   private:
    mutable std::mutex lock_;
    bool enabled_;
  };

  // The store's one error type. Every error is logged once, with its description, where it is
  // raised.
  class Error : public std::exception {
   public:
    enum class Case { storage, unsupportedSchema, invalidDatabase, invalidDraft };

    // A failing SQLite call or file-system step: its operation name and the SQLite result code,
    // errno or file-system error code.
    static Error storage(std::string operation, std::int32_t code);
    static Error unsupportedSchema(std::int64_t version);
    static Error invalidDatabase();
    static Error invalidDraft();

    Case kind() const { return case_; }
    // The operation of `storage`; empty otherwise.
    const std::string& operation() const { return operation_; }
    // The code of `storage`; 0 otherwise.
    std::int32_t code() const { return code_; }
    // The version found by `unsupportedSchema`; 0 otherwise.
    std::int64_t version() const { return version_; }
    // The user-facing description, beginning "[History] ".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const Error& a, const Error& b) {
      return a.case_ == b.case_ && a.operation_ == b.operation_ && a.code_ == b.code_ &&
             a.version_ == b.version_;
    }

   private:
    Error(Case kind, std::string operation, std::int32_t code, std::int64_t version);
    Case case_;
    std::string operation_;
    std::int32_t code_ = 0;
    std::int64_t version_ = 0;
    std::string description_;
  };

  // Fills a new, empty database (handed over as its SQLite connection) inside the creating
  // transaction; may throw.
  using SchemaInitializer = std::function<void(sqlite3*)>;

  // The first thirteen columns, in table order, as statements name them.
  static constexpr std::string_view columns =
      "id, created_at, raw_text, final_text, application_name, bundle_identifier,\n"
      "language, duration, mode, delivery_result, recording_filename, retry_of, failure_summary";

  // Opens the database at `databaseURL` (absent: the application's history database), creating
  // it when it does not exist. Throws Error.
  explicit HistoryStore(std::optional<std::filesystem::path> databaseURL = std::nullopt,
                        bool isEnabled = true);
  // As above, with `schemaInitializer` in place of createSchema if the database is created.
  HistoryStore(std::filesystem::path databaseURL, SchemaInitializer schemaInitializer);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  platform::Task<void> setEnabled(bool enabled);

  // Saves `draft` and returns it as an entry, or nothing when writing is not allowed (the store
  // is disabled, the calling task was cancelled, or `permission` is off). Throws Error.
  platform::Task<std::optional<Entry>> insert(Draft draft,
                                              std::shared_ptr<WritePermission> permission);
  // Entries whose raw text, final text or application name contains `query` (ignoring letter
  // case; every entry for an empty query), newest first. Throws Error.
  platform::Task<Page> search(std::string query = {}, std::int64_t offset = 0,
                              std::int64_t limit = 100);
  // The entry with `id` (stored in either letter case), or nothing. Throws Error.
  platform::Task<std::optional<Entry>> entry(platform::Uuid id);
  // Removes the entry with `id` (stored in either letter case). Answers whether a row was removed:
  // an identifier that is not stored is no error, but is not reported as deleted either. Never
  // touches recordings.
  platform::Task<bool> deleteEntry(platform::Uuid id);
  platform::Task<void> deleteAll();

  // The default schema builder: the table `entries`, the index `entries_newest` and version 1.
  static void createSchema(sqlite3* connection);

  // Whether `name` may be stored as, or read back as, a recording's file name: absent, or a bare
  // non-empty name other than "." and ".." with no "/", "\" or NUL in it.
  static bool isAcceptableRecordingFilename(const std::optional<std::string>& name);

  class Connection;

 private:
  class Database;

  static Entry makeEntry(Draft record);
  HistoryStore(std::optional<std::filesystem::path> databaseURL,
               SchemaInitializer schemaInitializer, bool isEnabled);

  static platform::Task<void> setEnabledOn(std::shared_ptr<Database> database,
                                           std::shared_ptr<platform::WorkerQueue> queue,
                                           bool enabled);
  static platform::Task<std::optional<Entry>> insertOn(std::shared_ptr<Database> database,
                                                       std::shared_ptr<platform::WorkerQueue> queue,
                                                       Draft draft,
                                                       std::shared_ptr<WritePermission> permission);
  static platform::Task<Page> searchOn(std::shared_ptr<Database> database,
                                       std::shared_ptr<platform::WorkerQueue> queue,
                                       std::string query, std::int64_t offset, std::int64_t limit);
  static platform::Task<std::optional<Entry>> entryOn(std::shared_ptr<Database> database,
                                                      std::shared_ptr<platform::WorkerQueue> queue,
                                                      platform::Uuid id);
  static platform::Task<bool> deleteEntryOn(std::shared_ptr<Database> database,
                                            std::shared_ptr<platform::WorkerQueue> queue,
                                            platform::Uuid id);
  static platform::Task<void> deleteAllOn(std::shared_ptr<Database> database,
                                          std::shared_ptr<platform::WorkerQueue> queue);

  // Owned by the jobs in flight as well, so that an operation that was started finishes even
  // when the store is let go meanwhile; touched only on `queue_`.
  std::shared_ptr<Database> database_;
  std::shared_ptr<platform::WorkerQueue> queue_;
};

}  // namespace quorvane
