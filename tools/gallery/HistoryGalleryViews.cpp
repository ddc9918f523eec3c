/*
 * Builds the History window's gallery views, one per state of a HistoryWindowPresentation.
 * listed() is the shared base: the rows from pageOfEntries with the second row selected and its
 * detail filled by detailOf. The other states copy listed() and change a few fields, or start from
 * an empty presentation. window() stores each presentation by value in a paint function. On every
 * call that function builds a fresh off-screen HistoryContentWidget, renders the presentation into
 * it and draws it, so no widget state carries from one paint to the next.
 */
#include "tools/gallery/HistoryGalleryViews.h"

#include <optional>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QWidget>

#include "app/history/HistoryWindowPresentation.h"
#include "app/qt/HistoryContentWidget.h"

namespace quorvane::gallery {

namespace {

// Serves as both the size the view reports and the size the widget is resized to, so the image
// renderGalleryView allocates matches what is drawn.
constexpr QSize kWindowSize(960, 600);

// Each call makes a new random id, so rows from two calls to pageOfEntries never share ids. The
// second string joins application and time with " · " into one caption.
HistoryWindowRow row(std::string text, std::string application, std::string time) {
  return {platform::Uuid::random(), std::move(text), std::move(application) + " · " + time};
}

// Copies the id and final text from the row so the detail pane always matches the selected row.
// Recording, delete and retry start enabled with the standard retry title, and callers switch them
// off for other states.
HistoryEntryDetail detailOf(const HistoryWindowRow& row, std::string rawText, std::string result,
                            std::string duration, std::string language) {
  HistoryEntryDetail detail;
  detail.id = row.id;
  detail.finalText = row.text;
  detail.result = std::move(result);
  detail.duration = std::move(duration);
  detail.language = std::move(language);
  detail.rawText = std::move(rawText);
  detail.recordingAvailable = true;
  detail.deleteEnabled = true;
  detail.retryEnabled = true;
  detail.retryTitle = std::string(history_window_texts::retry);
  return detail;
}

// Covers a long entry that must wrap, several scripts including right-to-left ones, and an
// application name that reads as unavailable.
std::vector<HistoryWindowRow> pageOfEntries() {
  return {
      row("Please send the quarterly report to the whole team before Friday, and copy Ada on "
          "the thread so that she can check the figures for the Lighthouse project in time.",
          "Mail", "12/12/26 09:41"),
      row("Grüße aus Zürich — wir sehen uns am Donnerstag.", "Thunderbird", "12/12/26 09:12"),
      row("明日の会議は午後三時からです。", "Slack", "12/11/26 18:03"),
      row("Ευχαριστώ πολύ για τη βοήθεια!", "Application unavailable", "12/11/26 16:47"),
      row("Нужно купить молоко и хлеб.", "Notes", "12/11/26 08:15"),
      row("مرحبا، كيف حالك اليوم؟", "Telegram", "12/10/26 21:30"),
      row("Dvořák's ninth symphony starts at eight.", "Firefox", "12/10/26 19:02"),
      row("שלום, מה שלומך היום?", "Kate", "12/10/26 11:20"),
  };
}

HistoryWindowPresentation listed() {
  HistoryWindowPresentation shown;
  shown.rows = pageOfEntries();
  // Indexing rows[1] relies on pageOfEntries always returning eight rows.
  shown.selectedID = shown.rows[1].id;
  shown.detail = detailOf(shown.rows[1], "grüsse aus zürich wir sehen uns am donnerstag",
                          "Paste sent", "4.2 seconds", "Automatic");
  shown.showsLoadMore = true;
  shown.loadMoreEnabled = true;
  return shown;
}

// The lambda captures `shown` by copy, so the presentation lives as long as the view and can be
// painted any number of times.
GalleryView window(std::string name, std::string description, HistoryWindowPresentation shown) {
  return GalleryView{
      std::move(name), std::move(description), kWindowSize, [shown](QPainter& painter) {
        HistoryContentWidget widget({});
        // Lets show() run polish and layout without a window ever appearing on the display.
        widget.setAttribute(Qt::WA_DontShowOnScreen);
        widget.resize(kWindowSize);
        // This is the widget's own render taking a presentation; because it hides QWidget::render
        // by name, the drawing call below casts to QWidget to reach the painter overload.
        widget.render(shown);
        widget.show();
        // Let the scroll areas hear their final sizes before drawing.
        QCoreApplication::sendPostedEvents();
        static_cast<QWidget&>(widget).render(&painter, QPoint(), QRegion(),
                                             QWidget::DrawWindowBackground | QWidget::DrawChildren);
        widget.hide();
      }};
}

}  // namespace

std::vector<GalleryView> historyGalleryViews() {
  HistoryWindowPresentation empty;
  empty.listStatus = std::string(history_window_texts::noMatches);

  HistoryWindowPresentation searching;
  searching.searchText = "Zürich";
  searching.isLoading = true;
  searching.listStatus = std::string(history_window_texts::loading);

  // Starts from the full list and keeps only three rows, since resize(3) drops the last five. It
  // then selects the third row, rows[2], so selection and detail stay on a row that still exists.
  HistoryWindowPresentation failed = listed();
  failed.rows.resize(3);
  failed.selectedID = failed.rows[2].id;
  failed.detail = detailOf(failed.rows[2], "明日の会議は午後三時からです", "Copied to clipboard",
                           "2.0 seconds", "ja");
  failed.detail->failureSummary = "Text was copied to the clipboard instead of inserted.";
  // Recording and retry are off so the pane draws an entry whose recording is gone.
  failed.detail->recordingAvailable = false;
  failed.detail->retryEnabled = false;
  failed.showsLoadMore = false;
  failed.errorMessage = "History could not be loaded. Try Refresh.";
  failed.notice = "Copied transcript.";

  // detail is already set by listed(), so the -> accesses below act on a present optional.
  HistoryWindowPresentation retrying = listed();
  retrying.savingOffNotice = std::string(history_window_texts::savingOff);
  retrying.deleteAllEnabled = false;
  retrying.detail->result = "Retry — ready to copy";
  retrying.detail->deleteEnabled = false;
  retrying.detail->retryEnabled = false;
  retrying.detail->retryTitle = std::string(history_window_texts::retrying);
  retrying.detail->failureSummary = "Retry result. Use Copy to place it on the clipboard.";
  retrying.loadMoreEnabled = false;

  // The lines that answer the entry buttons, each over the same list and detail pane.
  const auto answered = [](std::optional<std::string> error, std::optional<std::string> notice) {
    // Every answered state shares listed()'s rows, selection and detail and differs only in the
    // error and notice lines, so these pictures compare the message area alone.
    HistoryWindowPresentation shown = listed();
    shown.errorMessage = std::move(error);
    shown.notice = std::move(notice);
    return shown;
  };

  return {
      window("history-empty", "History window with no entries", empty),
      window("history-notice-copied", "History window after Copy",
             answered(std::nullopt, "Copied transcript.")),
      window("history-notice-playing", "History window after Play",
             answered(std::nullopt, "Playing recording.")),
      window("history-notice-retry-saved", "History window after a retry was saved",
             answered(std::nullopt, "Retry saved. Use Copy to copy the new text.")),
      window("history-notice-deleted", "History window after a deletion",
             answered(std::nullopt, "History deleted. Recordings were kept.")),
      window("history-reveal-no-file-manager",
             "History window after Reveal Recording found no file manager, beside a notice",
             answered("No file manager is available.", "Playing recording.")),
      window("history-list", "History window with a page of entries in several scripts", listed()),
      window("history-searching", "History window waiting for a search", searching),
      window("history-error",
             "History window showing a load failure, an entry without its recording", failed),
      window("history-retrying", "History window while a retry runs, with saving off", retrying),
  };
}

}  // namespace quorvane::gallery
