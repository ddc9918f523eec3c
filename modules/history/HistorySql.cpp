/*
 * Runs the history module's SQL. prepare compiles and binds, step advances and turns any result
 * other than a row or done into a logged storage error, and execute and rollBack are built on
 * these two. Text coming back is read through text and wellFormedUtf8, and lowercased produces the
 * search forms. Every error goes through report, which logs the description before the caller
 * throws it.
 */
#include "modules/history/HistorySql.h"

#include <unicode/ustring.h>

#include <limits>
#include <stdexcept>

#include "platform/foundation/Logger.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane::history {

namespace {

const platform::Logger& historyLog() {
  static const platform::Logger log("com.quorvane.app", "History");
  return log;
}

HistoryStore::Error storageError(std::string_view operation, int code) {
  return report(HistoryStore::Error::storage(std::string(operation), code));
}

// SQLite's bind length is an int; a longer text throws length_error instead of being bound with a
// wrong length.
int byteCount(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("text too long for the history database");
  }
  return static_cast<int>(text.size());
}

// Binds by the variant's alternative: absent text as NULL, and text with SQLITE_TRANSIENT so that
// SQLite copies the bytes and the caller's string may go. Otherwise the value is bound as a real,
// or else as an int64.
int bind(sqlite3_stmt* statement, int position, const Value& value) {
  if (const auto* text = std::get_if<std::optional<std::string>>(&value)) {
    if (!*text) return sqlite3_bind_null(statement, position);
    return sqlite3_bind_text(statement, position, (*text)->data(), byteCount(**text),
                             SQLITE_TRANSIENT);
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return sqlite3_bind_double(statement, position, *real);
  }
  return sqlite3_bind_int64(statement, position, std::get<std::int64_t>(value));
}

}  // namespace

HistoryStore::Error report(HistoryStore::Error error) {
  historyLog().error(error.description());
  return error;
}

Statement prepare(sqlite3* connection, std::string_view sql, const std::vector<Value>& values,
                  std::string_view operation) {
  sqlite3_stmt* pointer = nullptr;
  // The SQL texts are our own constants; a view of one is terminated, but copy to be sure.
  std::string terminated(sql);
  int result = sqlite3_prepare_v2(connection, terminated.c_str(), -1, &pointer, nullptr);
  // Wrapped before any check, so the statement is finished on every throw below, binding failures
  // included.
  Statement statement(pointer);
  if (result != SQLITE_OK || pointer == nullptr) throw storageError(operation, result);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters are 1-based: values[0] binds to ?1.
    int bound = bind(pointer, static_cast<int>(i + 1), values[i]);
    if (bound != SQLITE_OK) throw storageError(operation, bound);
  }
  return statement;
}

int step(const Statement& statement, std::string_view operation) {
  int result = sqlite3_step(statement.get());
  if (result != SQLITE_ROW && result != SQLITE_DONE) throw storageError(operation, result);
  return result;
}

void execute(sqlite3* connection, std::string_view sql, const std::vector<Value>& values,
             std::string_view operation) {
  Statement statement = prepare(connection, sql, values, operation);
  while (step(statement, operation) == SQLITE_ROW) {
  }
}

void rollBack(sqlite3* connection, std::string_view operation) {
  // A HistoryStore::Error from the rollback is swallowed after report has logged it; other
  // exception types still escape.
  try {
    execute(connection, "ROLLBACK", {}, operation);
  } catch (const HistoryStore::Error&) {
  }
}

std::optional<std::string> text(const Statement& statement, int column) {
  // NULL is told apart by the column type first, so an empty text and NULL stay distinct.
  if (sqlite3_column_type(statement.get(), column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = sqlite3_column_text(statement.get(), column);
  if (bytes == nullptr) return std::nullopt;
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column));
  return wellFormedUtf8(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::string wellFormedUtf8(std::string_view text) {
  if (platform::unicode::isValidUtf8(text)) return std::string(text);
  return platform::unicode::toUtf8(platform::unicode::toUtf16(text));
}

std::string lowercased(std::string_view text) {
  bool ascii = true;
  // Text that is all ASCII is lowered byte by byte without ICU; a single byte of 0x80 or above
  // sends the whole text through ICU.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string result(text);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  std::u16string source = platform::unicode::toUtf16(text);
  // A source longer than a third of int32's maximum is refused, leaving room in ICU's int32
  // lengths for a lowered text that is longer than its source.
  if (source.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    throw std::length_error("text too long for the history database");
  }
  auto sourceLength = static_cast<int32_t>(source.size());
  // Lower-casing can lengthen a text (U+0130 becomes two code units); retry with the size that
  // ICU asks for.
  std::u16string lowered(source.size(), u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                     reinterpret_cast<const UChar*>(source.data()), sourceLength, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs; the buffer is resized to that length and the
      // call repeated.
      lowered.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    lowered.resize(static_cast<std::size_t>(length));
    return platform::unicode::toUtf8(lowered);
  }
}

}  // namespace quorvane::history
