/*
 * Draws a HistoryWindowPresentation into Qt widgets and turns user input back into
 * HistoryWindowActions calls, each skipped when its callback is empty. render is the one entry
 * point. It updates the search bar and status lines, then hands off to renderRows, renderDetail
 * and renderDeletionPrompt. Each of those compares the new presentation with what it last drew
 * (rows_, detail_, dialog_) and rebuilds only what changed. The detail pane is built whole by
 * makeDetail, and delete_, recordingRow_ and retry_ point into it so their state can follow the
 * model without a rebuild.
 */
#include "app/qt/HistoryContentWidget.h"

#include <utility>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/qt/SettingsStyle.h"

namespace quorvane {

namespace texts = history_window_texts;

namespace {

// Converts using the view's explicit length, so the bytes need no terminating null; they are read
// as UTF-8.
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

QLabel* plainLabel(std::string_view value, QWidget* parent) {
  auto* label = new QLabel(text(value), parent);
  // Plain text, so markup characters in entry text show as typed instead of being read as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* secondaryLabel(std::string_view value, QWidget* parent) {
  auto* label = plainLabel(value, parent);
  settings_style::makeSecondary(label);
  return label;
}

QLabel* selectableLabel(std::string_view value, QWidget* parent) {
  auto* label = plainLabel(value, parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// One listed entry: its text in at most two lines over the application and the time.
QWidget* makeRow(const HistoryWindowRow& row, QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(6, 5, 6, 5);
  layout->setSpacing(4);
  auto* headline = plainLabel(row.text, widget);
  headline->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Two lines, whatever the text: every row has the same height, and longer text is cut off by
  // the display, not from the entry.
  headline->setFixedHeight(2 * headline->fontMetrics().lineSpacing());
  auto* caption = secondaryLabel(row.caption, widget);
  // The caption stays on one line, so every row is two headline lines plus one caption line high;
  // the list's uniform item sizes rely on that.
  caption->setWordWrap(false);
  caption->setFont(settings_style::captionFont(caption->font()));
  layout->addWidget(headline);
  layout->addWidget(caption);
  return widget;
}

// A line of one row's height that keeps its place when empty; a text too long for the window is
// cut at its edge and shown whole as the tool tip.
QLabel* statusLine(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  // An ignored width lets the label shrink below its text's width, so a long message never widens
  // the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setFixedHeight(label->fontMetrics().lineSpacing());
  QSizePolicy policy = label->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  label->setSizePolicy(policy);
  return label;
}

void showLine(QLabel* line, const std::optional<std::string>& shown) {
  // Hidden when there is no text; the tool tip then repeats an empty text, so a hidden line shows
  // no tip.
  line->setVisible(shown.has_value());
  line->setText(text(shown.value_or("")));
  line->setToolTip(line->text());
}

// Decides whether the detail pane must be rebuilt. deleteEnabled, retryEnabled and retryTitle are
// not compared because renderDetail applies them to the kept controls. A change in those alone
// therefore keeps the pane, including whether its original transcript is expanded.
bool sameContent(const HistoryEntryDetail& a, const HistoryEntryDetail& b) {
  return a.id == b.id && a.finalText == b.finalText && a.result == b.result &&
         a.duration == b.duration && a.language == b.language &&
         a.failureSummary == b.failureSummary && a.rawText == b.rawText &&
         a.recordingAvailable == b.recordingAvailable;
}

}  // namespace

HistoryContentWidget::HistoryContentWidget(HistoryWindowActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  setMinimumSize(800, 480);

  auto* searchBar = new QHBoxLayout();
  search_ = new QLineEdit(this);
  search_->setObjectName("history-search");
  search_->setPlaceholderText(text(texts::searchPlaceholder));
  search_->setClearButtonEnabled(true);
  // textEdited fires only on user edits, not on setText, so render restoring the model's search
  // text does not report a search change back.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (actions_.searchChanged) actions_.searchChanged(typed.toStdString());
  });
  auto* refresh = new QPushButton(text(texts::refresh), this);
  connect(refresh, &QPushButton::clicked, this, [this] {
    if (actions_.refresh) actions_.refresh();
  });
  deleteAll_ = new QPushButton(text(texts::deleteAll), this);
  settings_style::makeDestructive(deleteAll_);
  connect(deleteAll_, &QPushButton::clicked, this, [this] {
    if (actions_.deleteAll) actions_.deleteAll();
  });
  searchBar->addWidget(search_, 1);
  searchBar->addWidget(refresh);
  searchBar->addWidget(deleteAll_);
  layout->addLayout(searchBar);

  savingOff_ = secondaryLabel(texts::savingOff, this);
  layout->addWidget(savingOff_);
  // The error and notice lines answer clicks on the buttons below them: their space is kept
  // whether they show a text or not, so nothing moves under the pointer between two clicks.
  auto* lines = new QVBoxLayout();
  lines->setSpacing(2);
  error_ = statusLine(this);
  error_->setObjectName("history-error");
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  settings_style::makeError(error_);
  lines->addWidget(error_);
  notice_ = statusLine(this);
  settings_style::makeSecondary(notice_);
  lines->addWidget(notice_);
  layout->addLayout(lines);

  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setChildrenCollapsible(false);

  auto* listPane = new QWidget(split);
  auto* listLayout = new QVBoxLayout(listPane);
  listLayout->setContentsMargins(0, 0, 0, 0);
  list_ = new QListWidget(listPane);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Every row has the same height (see makeRow), so the list can size all items from one.
  list_->setUniformItemSizes(true);
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (!actions_.select) return;
    // Each item carries its entry's id as a string under UserRole; with no current item the
    // selection sent is empty.
    actions_.select(item ? platform::Uuid::parse(item->data(Qt::UserRole).toString().toStdString())
                         : std::nullopt);
  });
  listLayout->addWidget(list_, 1);

  loading_ = new QWidget(listPane);
  auto* loadingLayout = new QHBoxLayout(loading_);
  loadingLayout->setContentsMargins(0, 0, 0, 0);
  auto* progress = new QProgressBar(loading_);
  // A range of 0 to 0 turns the bar into a busy indicator with no progress value.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setMaximumWidth(60);
  progress->setMaximumHeight(10);
  loadingLayout->addWidget(progress);
  loadingLayout->addWidget(plainLabel(texts::loading, loading_), 1);
  listLayout->addWidget(loading_);
  listStatus_ = secondaryLabel(texts::noMatches, listPane);
  listLayout->addWidget(listStatus_);
  loadMore_ = new QPushButton(text(texts::loadMore), listPane);
  connect(loadMore_, &QPushButton::clicked, this, [this] {
    if (actions_.loadMore) actions_.loadMore();
  });
  listLayout->addWidget(loadMore_, 0, Qt::AlignLeft);
  listPane->setMinimumWidth(240);

  detailArea_ = new QScrollArea(split);
  detailArea_->setWidgetResizable(true);
  detailArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  detailArea_->setMinimumWidth(400);

  split->addWidget(listPane);
  split->addWidget(detailArea_);
  // Extra width goes to the detail pane; 300 and 500 are only the starting widths of the list and
  // the detail pane.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({300, 500});
  layout->addWidget(split, 1);

  auto* footer = secondaryLabel(texts::footer, this);
  footer->setFont(settings_style::captionFont(footer->font()));
  layout->addWidget(footer);

  // No pane is set yet, so this builds the placeholder that asks for a selection and leaves the
  // three detail pointers null.
  renderDetail(std::nullopt);
}

HistoryContentWidget::~HistoryContentWidget() = default;

void HistoryContentWidget::render(const HistoryWindowPresentation& shown) {
  // Set only when it differs, since rewriting the text while the user types would reset the field
  // and its cursor.
  if (search_->text().toStdString() != shown.searchText) search_->setText(text(shown.searchText));
  deleteAll_->setEnabled(shown.deleteAllEnabled);
  savingOff_->setVisible(shown.savingOffNotice.has_value());
  showLine(error_, shown.errorMessage);
  showLine(notice_, shown.notice);
  renderRows(shown);
  loading_->setVisible(shown.isLoading);
  // The list status line stays hidden while loading, even when the presentation has one.
  listStatus_->setVisible(!shown.isLoading && shown.listStatus.has_value());
  loadMore_->setVisible(shown.showsLoadMore);
  loadMore_->setEnabled(shown.loadMoreEnabled);
  renderDetail(shown.detail);
  renderDeletionPrompt(shown);
}

void HistoryContentWidget::renderRows(const HistoryWindowPresentation& shown) {
  // Blocks currentItemChanged while the list is rebuilt and reselected, so drawing the model's
  // selection does not call select back into the model.
  const QSignalBlocker blocker(list_);
  if (shown.rows != rows_) {
    // Rows already listed stay; a page appended only adds its own.
    const bool appended = shown.rows.size() > rows_.size() &&
                          std::equal(rows_.begin(), rows_.end(), shown.rows.begin());
    // Example: 50 rows are drawn and 75 are shown whose first 50 are equal, so the 50 items stay
    // and the loop adds 25. Any other change, such as fewer rows or one edited row, clears the
    // list and adds every row.
    if (!appended) {
      list_->clear();
      rows_.clear();
    }
    for (std::size_t i = rows_.size(); i < shown.rows.size(); ++i) {
      const auto& row = shown.rows[i];
      auto* item = new QListWidgetItem(list_);
      item->setData(Qt::UserRole, text(row.id.uuidString()));
      QWidget* widget = makeRow(row, list_);
      // The item takes the row widget's size, which is a fixed two headline lines plus the
      // caption.
      item->setSizeHint(widget->sizeHint());
      list_->setItemWidget(item, widget);
    }
    rows_ = shown.rows;
  }
  // List positions match rows_ positions because items are only appended in rows_ order, so index
  // i finds the item. A selected id that is not listed leaves no current item.
  QListWidgetItem* current = nullptr;
  if (shown.selectedID) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == *shown.selectedID) {
        current = list_->item(static_cast<int>(i));
        break;
      }
    }
  }
  if (list_->currentItem() != current) list_->setCurrentItem(current);
  // With no current item, any remaining selection is cleared too, so no row stays highlighted.
  if (!current) list_->clearSelection();
}

void HistoryContentWidget::renderDetail(const std::optional<HistoryEntryDetail>& detail) {
  // Rebuilds when there is no pane yet, when an entry appears or disappears, or when the shown
  // entry's content differs.
  const bool rebuild = !detailArea_->widget() || detail.has_value() != detail_.has_value() ||
                       (detail && !sameContent(*detail, *detail_));
  if (rebuild) {
    // setWidget deletes the old pane these point into, so they are cleared first. makeDetail sets
    // them again, and the placeholder leaves them null.
    delete_ = nullptr;
    recordingRow_ = nullptr;
    retry_ = nullptr;
    if (detail) {
      detailArea_->setWidget(makeDetail(*detail));
    } else {
      auto* empty = new QWidget();
      auto* layout = new QVBoxLayout(empty);
      layout->addWidget(secondaryLabel(texts::selectTranscript, empty));
      layout->addStretch(1);
      detailArea_->setWidget(empty);
    }
  }
  detail_ = detail;
  // With no entry the three pointers are null, so this return must come before they are used.
  if (!detail) return;
  delete_->setEnabled(detail->deleteEnabled);
  // The row is the parent of reveal, play and retry, so disabling it disables all three. Retry is
  // therefore clickable only when the recording is available and retryEnabled holds.
  recordingRow_->setEnabled(detail->recordingAvailable);
  retry_->setEnabled(detail->retryEnabled);
  retry_->setText(text(detail->retryTitle));
}

QWidget* HistoryContentWidget::makeDetail(const HistoryEntryDetail& detail) {
  auto* pane = new QWidget();
  auto* layout = new QVBoxLayout(pane);
  layout->setSpacing(14);
  // Each button captures this id by value, so its action names the entry the pane was built for,
  // not whatever is selected at click time.
  const platform::Uuid id = detail.id;

  layout->addWidget(selectableLabel(detail.finalText, pane));

  auto* values = new QFormLayout();
  values->setLabelAlignment(Qt::AlignLeft);
  values->addRow(text(texts::resultLabel), plainLabel(detail.result, pane));
  values->addRow(text(texts::durationLabel), plainLabel(detail.duration, pane));
  values->addRow(text(texts::languageLabel), plainLabel(detail.language, pane));
  layout->addLayout(values);

  if (detail.failureSummary) layout->addWidget(secondaryLabel(*detail.failureSummary, pane));

  auto* disclosure = new QToolButton(pane);
  disclosure->setText(text(texts::originalTranscript));
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setCheckable(true);
  disclosure->setAutoRaise(true);
  auto* original = selectableLabel(detail.rawText, pane);
  original->setVisible(false);
  // The label is the connection's context, so the connection ends when the pane and its label are
  // deleted.
  connect(disclosure, &QToolButton::toggled, original, [disclosure, original](bool expanded) {
    disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    original->setVisible(expanded);
  });
  layout->addWidget(disclosure, 0, Qt::AlignLeft);
  layout->addWidget(original);

  auto* entryRow = new QHBoxLayout();
  auto* copy = new QPushButton(text(texts::copy), pane);
  copy->setObjectName("history-copy");
  connect(copy, &QPushButton::clicked, this, [this, id] {
    if (actions_.copy) actions_.copy(id);
  });
  delete_ = new QPushButton(text(texts::deleteEntry), pane);
  settings_style::makeDestructive(delete_);
  connect(delete_, &QPushButton::clicked, this, [this, id] {
    if (actions_.requestDelete) actions_.requestDelete(id);
  });
  entryRow->addWidget(copy);
  entryRow->addWidget(delete_);
  entryRow->addStretch(1);
  layout->addLayout(entryRow);

  recordingRow_ = new QWidget(pane);
  auto* recordingLayout = new QHBoxLayout(recordingRow_);
  recordingLayout->setContentsMargins(0, 0, 0, 0);
  auto* reveal = new QPushButton(text(texts::reveal), recordingRow_);
  connect(reveal, &QPushButton::clicked, this, [this, id] {
    if (actions_.reveal) actions_.reveal(id);
  });
  auto* play = new QPushButton(text(texts::play), recordingRow_);
  connect(play, &QPushButton::clicked, this, [this, id] {
    if (actions_.play) actions_.play(id);
  });
  // Set here, then refreshed by renderDetail on every render, since a new retryTitle alone does
  // not rebuild the pane.
  retry_ = new QPushButton(text(detail.retryTitle), recordingRow_);
  connect(retry_, &QPushButton::clicked, this, [this, id] {
    if (actions_.retry) actions_.retry(id);
  });
  recordingLayout->addWidget(reveal);
  recordingLayout->addWidget(play);
  recordingLayout->addWidget(retry_);
  recordingLayout->addStretch(1);
  layout->addWidget(recordingRow_);

  if (!detail.recordingAvailable) {
    layout->addWidget(secondaryLabel(texts::recordingUnavailable, pane));
  }
  auto* note = secondaryLabel(texts::retriesNote, pane);
  note->setFont(settings_style::captionFont(note->font()));
  layout->addWidget(note);
  layout->addStretch(1);
  return pane;
}

void HistoryContentWidget::renderDeletionPrompt(const HistoryWindowPresentation& shown) {
  if (!shown.deletionPrompt) {
    if (dialog_) {
      QMessageBox* dialog = std::exchange(dialog_, nullptr);
      // Disconnecting before the close keeps the finished handler from calling confirmDeletion or
      // cancelDeletion for a prompt the model has already withdrawn.
      dialog->disconnect(this);
      dialog->close();
      dialog->deleteLater();
    }
    return;
  }
  // A dialog that is already open is kept as it is.
  if (dialog_) return;
  const HistoryDeletionPrompt& prompt = *shown.deletionPrompt;
  // The title serves as both the window title and the main text; the message goes below it as
  // informative text.
  dialog_ = new QMessageBox(QMessageBox::Warning, text(prompt.title), text(prompt.title),
                            QMessageBox::NoButton, this);
  dialog_->setInformativeText(text(prompt.message));
  // WindowModal blocks input to this window only, and open() below returns at once, so the answer
  // arrives through finished.
  dialog_->setWindowModality(Qt::WindowModal);
  QPushButton* confirm =
      dialog_->addButton(text(texts::deleteConfirm), QMessageBox::DestructiveRole);
  dialog_->addButton(QMessageBox::Cancel);
  settings_style::makeDestructive(confirm);
  QMessageBox* dialog = dialog_;
  connect(dialog, &QMessageBox::finished, this, [this, dialog, confirm] {
    // Read before deleteLater; any button other than confirm, or closing the dialog, counts as a
    // refusal.
    const bool confirmed = dialog->clickedButton() == confirm;
    // Clears dialog_ only while it still points at this dialog and not at a newer one.
    if (dialog_ == dialog) dialog_ = nullptr;
    dialog->deleteLater();
    // The confirmation carries its deletion, so the order against the cancel does not matter.
    if (confirmed && actions_.confirmDeletion) actions_.confirmDeletion();
    if (actions_.cancelDeletion) actions_.cancelDeletion();
  });
  dialog_->open();
}

}  // namespace quorvane
