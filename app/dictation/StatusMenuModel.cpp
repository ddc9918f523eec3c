/*
 * Builds the tray menu's rows from an ordered list of row kinds plus the titles and flags kept in
 * the public fields, and shortens or flattens text for display. The constructor fixes the starting
 * order; showLastRecording, showLastTranscript and the two permission setters splice rows into it
 * through insert and remove. Each call to items() walks that order and produces titles and enabled
 * states. Transcript titles are cut by user-perceived characters with ICU's character break
 * iterator, then their line breaks become spaces.
 */
#include "app/dictation/StatusMenuModel.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace quorvane {
namespace {

// The UTF-8 bytes of the first `count` user-perceived characters of `text`, and whether the
// text holds more than that.
std::pair<std::string, bool> leadingCharacters(std::string_view text, std::size_t count) {
  // The text is decoded to UTF-16 first because the break iterator and tempSubString both count in
  // UTF-16 code units.
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string prefix;
  if (U_FAILURE(status) || !characters) {
    // Without ICU's data, code points are the nearest thing to characters.
    unicode.tempSubString(0, static_cast<int32_t>(count)).toUTF8String(prefix);
    // Here `more` compares code points, so a text of 61 code points with count 60 reports true.
    return {prefix, static_cast<std::size_t>(unicode.countChar32()) > count};
  }
  characters->setText(unicode);
  // Boundaries are UTF-16 offsets. first() is 0 and each next() is the end of one more character,
  // so after the loop `end` marks the end of the `taken`-th character. A shorter text stops at
  // DONE with taken below count, and `more` is then false.
  int32_t end = characters->first();
  std::size_t taken = 0;
  while (taken < count) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
    ++taken;
  }
  // One more boundary is probed only when all `count` characters were taken. For example, count 3
  // on "héllo" ends at offset 3, the probe finds offset 4, and `more` is true. With count 0 the
  // probe alone decides, which is true for any non-empty text.
  const bool more = taken == count && characters->next() != icu::BreakIterator::DONE;
  unicode.tempSubString(0, end).toUTF8String(prefix);
  return {prefix, more};
}

// Each line break (line feed, vertical tab, form feed, carriage return, next line, line and
// paragraph separators; CR LF counts once) as one space, or each run of them when `collapse`.
std::string spaceLineBreaks(std::string_view text, bool collapse) {
  // CR LF comes before CR so that the pair matches as one break. The last three entries are the
  // UTF-8 encodings of NEL, LS and PS, matched as byte sequences.
  static constexpr std::string_view breaks[] = {"\r\n", "\n",     "\v",     "\f",
                                                "\r",   "\u0085", "\u2028", "\u2029"};
  std::string shown;
  shown.reserve(text.size());
  bool afterBreak = false;
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t length = 0;
    for (std::string_view lineBreak : breaks) {
      if (text.substr(index).starts_with(lineBreak)) {
        length = lineBreak.size();
        break;
      }
    }
    // A byte that starts no break, including a continuation byte of a multi-byte character, is
    // copied unchanged and ends any run of breaks.
    if (length == 0) {
      afterBreak = false;
      shown += text[index++];
      continue;
    }
    // For example, "a\r\n\nb" gives "a b" with collapse and "a  b" without it.
    if (!collapse || !afterBreak) shown += ' ';
    afterBreak = true;
    index += length;
  }
  return shown;
}

// The defaults make an informational row: no command, disabled, and no key shortcut.
StatusMenuModel::Item item(StatusMenuModel::Row row, std::string title, bool hasCommand = false,
                           bool enabled = false, std::string key = {}) {
  return StatusMenuModel::Item{row, std::move(title), hasCommand, enabled, std::move(key)};
}

}  // namespace

std::string_view StatusMenuModel::iconThemeName(Icon icon) {
  switch (icon) {
    case Icon::idle:
      return "audio-input-microphone-symbolic";
    case Icon::listening:
      return "media-record-symbolic";
    case Icon::warning:
      return "dialog-warning-symbolic";
  }
  // Reached only for a value outside the three enumerators; the idle icon name is the fallback.
  return "audio-input-microphone-symbolic";
}

std::string_view StatusMenuModel::iconDescription(Icon icon) {
  switch (icon) {
    case Icon::idle:
      return "Quorvane";
    case Icon::listening:
      return "Quorvane (listening)";
    case Icon::warning:
      return "Quorvane (needs permission)";
  }
  // Reached only for a value outside the three enumerators.
  return "Quorvane";
}

// The permission, last-recording and last-transcript rows are not in the starting order; they are
// spliced in later. Retry Model Load is always in the order, but items() leaves it out while
// retryVisible is false.
StatusMenuModel::StatusMenuModel()
    : order_{Row::status,
             Row::separator,
             Row::transcriber,
             Row::retryModelLoad,
             Row::output,
             Row::separator,
             Row::handsFree,
             Row::cancelDictation,
             Row::handsFreeStatus,
             Row::separator,
             Row::history,
             Row::settings,
             Row::quit} {}

std::string StatusMenuModel::oneLine(std::string_view text) {
  return spaceLineBreaks(text, true);
}

std::string StatusMenuModel::lastTranscriptMenuTitle(std::string_view text) {
  // CR LF is one character, so every break, one for one, becomes one space.
  std::string shown = spaceLineBreaks(leadingCharacters(text, 61).first, false);
  // Only a text of more than 60 characters ends in "…". A text of 75 characters shows 60 of them
  // plus "…", and one of exactly 60 shows in full.
  if (leadingCharacters(text, 60).second) shown = leadingCharacters(shown, 60).first + "…";
  return "Copy last transcript: \"" + shown + "\"";
}

std::string StatusMenuModel::toolTip() const {
  return oneLine(statusTitle) + "\n" + oneLine(transcriberTitle);
}

std::string StatusMenuModel::lastRecordingMenuTitle(double duration) {
  return fmt::format("Last recording: {:.1f}s — Reveal in File Manager", duration);
}

std::vector<StatusMenuModel::Item> StatusMenuModel::items() const {
  std::vector<Item> shown;
  shown.reserve(order_.size());
  // Every item is rebuilt from the current fields on each call. A row kind listed more than once,
  // as separator is, yields one item per entry.
  for (Row row : order_) {
    switch (row) {
      case Row::status:
        shown.push_back(item(row, oneLine(statusTitle)));
        break;
      case Row::openInputMonitoringSettings:
        shown.push_back(item(row, std::string(openInputMonitoringSettingsTitle), true, true));
        break;
      case Row::openMicrophoneSettings:
        // The title comes from setMicrophoneRow, which stores it whenever it inserts the row.
        shown.push_back(item(row, microphoneRow_.value_or(""), true, true));
        break;
      case Row::lastRecording:
        shown.push_back(item(row, lastRecordingMenuTitle(lastRecordingDuration_), true, true));
        break;
      case Row::lastTranscript:
        // A hidden transcript shows the fixed title, whatever text is stored.
        shown.push_back(item(row,
                             lastTranscriptHidden_
                                 ? std::string(hiddenTranscriptTitle)
                                 : lastTranscriptMenuTitle(lastTranscript_.value_or("")),
                             true, true));
        break;
      case Row::transcriber:
        shown.push_back(item(row, oneLine(transcriberTitle)));
        break;
      case Row::retryModelLoad:
        if (retryVisible) shown.push_back(item(row, "Retry Model Load", true, retryEnabled));
        break;
      case Row::output:
        shown.push_back(item(row, oneLine(outputTitle)));
        break;
      case Row::handsFree:
        shown.push_back(item(row, handsFreeTitle, true, handsFreeEnabled));
        break;
      case Row::cancelDictation:
        shown.push_back(item(row, "Cancel Dictation", true, cancelEnabled));
        break;
      case Row::handsFreeStatus:
        shown.push_back(item(row, oneLine(handsFreeStatusTitle)));
        break;
      case Row::history:
        shown.push_back(item(row, "History…", true, true));
        break;
      case Row::settings:
        shown.push_back(item(row, "Settings…", true, true, ","));
        break;
      case Row::quit:
        shown.push_back(item(row, "Quit", true, true, "q"));
        break;
      case Row::separator:
        shown.push_back(item(row, ""));
        break;
    }
  }
  return shown;
}

void StatusMenuModel::showLastRecording(double duration, std::filesystem::path file) {
  // Only the first call inserts, directly below the status row. A permission row inserted at index
  // 1 later pushes this row down.
  if (!lastRecording_) insert(1, Row::lastRecording);
  lastRecording_ = std::move(file);
  lastRecordingDuration_ = duration;
}

void StatusMenuModel::showLastTranscript(std::string text) {
  if (!lastTranscript_) {
    const auto recordingRow = indexOf(Row::lastRecording);
    // Using the recording row's index puts the transcript directly above that row. Without one it
    // goes before the last two rows, which in the starting order is between History… and
    // Settings…. An order shorter than two puts it at the front.
    const std::size_t index =
        recordingRow ? *recordingRow : (order_.size() >= 2 ? order_.size() - 2 : 0);
    insert(index, Row::lastTranscript);
  }
  lastTranscript_ = std::move(text);
}

void StatusMenuModel::setInputMonitoringRow(bool shown) {
  const bool present = indexOf(Row::openInputMonitoringSettings).has_value();
  // Both checks make repeated calls idempotent: showing twice adds one row, and hiding an absent
  // row does nothing.
  if (shown && !present) insert(1, Row::openInputMonitoringSettings);
  if (!shown && present) remove(Row::openInputMonitoringSettings);
}

void StatusMenuModel::setMicrophoneRow(std::optional<std::string> title) {
  const bool present = indexOf(Row::openMicrophoneSettings).has_value();
  if (title && !present) insert(1, Row::openMicrophoneSettings);
  if (!title && present) remove(Row::openMicrophoneSettings);
  // The title is stored even when the row already exists, so a later call with a new title
  // retitles the row.
  microphoneRow_ = std::move(title);
}

std::optional<std::size_t> StatusMenuModel::indexOf(Row row) const {
  const auto found = std::find(order_.begin(), order_.end(), row);
  if (found == order_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - order_.begin());
}

void StatusMenuModel::insert(std::size_t index, Row row) {
  // The index is clamped to the end, so an index past the last row appends.
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(std::min(index, order_.size())), row);
}

void StatusMenuModel::remove(Row row) {
  // Erases every occurrence of the row kind, not just the first.
  order_.erase(std::remove(order_.begin(), order_.end(), row), order_.end());
}

}  // namespace quorvane
