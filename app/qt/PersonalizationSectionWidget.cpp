#include "app/qt/PersonalizationSectionWidget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/qt/SettingsStyle.h"

namespace quorvane {

namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

enum RowPart { checkboxPart, editPart, deletePart };

// A row's detail: as many words as two lines of its width hold, the second line ending in an
// ellipsis when there is more. Only the display is cut; the text stays whole for accessibility.
class TwoLineLabel final : public QLabel {
 public:
  explicit TwoLineLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  void setWholeText(const QString& text) {
    if (text == whole_) return;
    whole_ = text;
    setAccessibleName(text);
    fit();
    updateGeometry();
  }

  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(whole_.section('\n', 0, 0)), heightForWidth(width())};
  }
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    return static_cast<int>(lines(width).size()) * fontMetrics().lineSpacing();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

 private:
  void fit() { setText(lines(width()).join('\n')); }

  // The text laid out in `width`: its first line, and the rest on a second line, elided.
  QStringList lines(int width) const {
    if (whole_.isEmpty()) return {QString()};
    QString flowing = whole_;
    flowing.replace('\n', QChar::LineSeparator);
    QTextLayout layout(flowing, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList shown;
    QTextLine first = layout.createLine();
    first.setLineWidth(std::max(width, 1));
    QString head = flowing.mid(first.textStart(), first.textLength());
    const bool brokenByHand = head.endsWith(QChar::LineSeparator);
    if (brokenByHand) head.chop(1);
    shown << head;
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    if (rest < flowing.size() || (brokenByHand && rest == flowing.size())) {
      QString tail = flowing.mid(rest);
      tail.replace(QChar::LineSeparator, ' ');
      shown << fontMetrics().elidedText(tail, Qt::ElideRight, std::max(width, 1));
    }
    return shown;
  }

  QString whole_;
};

}  // namespace

// One listed item: the checkbox, the headline with its detail of at most two lines, Edit and
// Delete. It is drawn anew from the item's row whenever the list changes; its controls act on
// the item it shows then.
class PersonalizationSectionWidget::ItemRow final : public QWidget {
 public:
  ItemRow(const PersonalizationSectionActions& actions, QWidget* parent)
      : QWidget(parent), actions_(actions) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);

    enabled_ = new QCheckBox(this);
    connect(enabled_, &QCheckBox::clicked, this, [this](bool checked) {
      // The box shows the stored flag until the model has stored the new one.
      {
        const QSignalBlocker blocker(enabled_);
        enabled_->setChecked(row_.isEnabled);
      }
      if (actions_.setEnabled) actions_.setEnabled(row_.id, checked);
    });
    layout->addWidget(enabled_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout();
    headline_ = new QLabel(this);
    headline_->setFont(settings_style::headlineFont(headline_->font()));
    headline_->setTextFormat(Qt::PlainText);
    detail_ = new TwoLineLabel(this);
    settings_style::makeSecondary(detail_);
    column->addWidget(headline_);
    column->addWidget(detail_);
    layout->addLayout(column, 1);

    edit_ = new QPushButton("Edit", this);
    connect(edit_, &QPushButton::clicked, this, [this] {
      if (actions_.edit) actions_.edit(row_.id);
    });
    remove_ = new QPushButton("Delete", this);
    settings_style::makeDestructive(remove_);
    connect(remove_, &QPushButton::clicked, this, [this] {
      if (actions_.requestDelete) actions_.requestDelete(row_.id);
    });
    layout->addWidget(edit_, 0, Qt::AlignVCenter);
    layout->addWidget(remove_, 0, Qt::AlignVCenter);
  }

  // Shows `row`, changing only what differs from what is shown.
  void draw(const PersonalizationSectionRow& row) {
    if (row == row_) return;
    if (enabled_->isChecked() != row.isEnabled) {
      const QSignalBlocker blocker(enabled_);
      enabled_->setChecked(row.isEnabled);
    }
    if (row.enableAccessibilityLabel != row_.enableAccessibilityLabel) {
      enabled_->setAccessibleName(text(row.enableAccessibilityLabel));
    }
    if (row.headline != row_.headline) headline_->setText(text(row.headline));
    if (row.detail != row_.detail) detail_->setWholeText(text(row.detail));
    if (row.editAccessibilityLabel != row_.editAccessibilityLabel) {
      edit_->setAccessibleName(text(row.editAccessibilityLabel));
    }
    if (row.deleteAccessibilityLabel != row_.deleteAccessibilityLabel) {
      remove_->setAccessibleName(text(row.deleteAccessibilityLabel));
    }
    row_ = row;
  }

  const platform::Uuid& id() const { return row_.id; }

  QWidget* part(int which) const {
    switch (which) {
      case checkboxPart:
        return enabled_;
      case editPart:
        return edit_;
      default:
        return remove_;
    }
  }

  std::optional<int> partHolding(const QWidget* widget) const {
    for (int which : {checkboxPart, editPart, deletePart}) {
      if (part(which) == widget) return which;
    }
    return std::nullopt;
  }

 private:
  const PersonalizationSectionActions& actions_;
  PersonalizationSectionRow row_;
  QCheckBox* enabled_;
  QLabel* headline_;
  TwoLineLabel* detail_;
  QPushButton* edit_;
  QPushButton* remove_;
};

PersonalizationSectionWidget::PersonalizationSectionWidget(const PersonalizationSectionTexts& texts,
                                                           PersonalizationSectionActions actions,
                                                           QWidget* parent)
    : QWidget(parent), texts_(texts), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  // The page around the section gives the margin, so that its column lines up with the groups of
  // the other sections' forms.
  layout->setContentsMargins(0, 4, 0, 0);

  auto* description = new QLabel(text(texts_.description), this);
  description->setWordWrap(true);
  settings_style::makeSecondary(description);
  layout->addWidget(description);

  search_ = new QLineEdit(this);
  search_->setPlaceholderText(text(texts_.searchPlaceholder));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (actions_.searchChanged) actions_.searchChanged(typed.toStdString());
  });
  layout->addWidget(search_);

  buttonRow_ = new QWidget(this);
  auto* buttons = new QHBoxLayout(buttonRow_);
  buttons->setContentsMargins(0, 0, 0, 0);
  add_ = new QPushButton(text(texts_.addTitle), buttonRow_);
  undo_ = new QPushButton("Undo Delete", buttonRow_);
  refresh_ = new QPushButton("Refresh", buttonRow_);
  buttons->addWidget(add_);
  buttons->addWidget(undo_);
  buttons->addStretch(1);
  buttons->addWidget(refresh_);
  connect(add_, &QPushButton::clicked, this, [this] {
    if (actions_.add) actions_.add();
  });
  connect(undo_, &QPushButton::clicked, this, [this] {
    if (actions_.undo) actions_.undo();
  });
  connect(refresh_, &QPushButton::clicked, this, [this] {
    if (actions_.refresh) actions_.refresh();
  });
  layout->addWidget(buttonRow_);

  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::PlainText);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  settings_style::makeError(error_);
  layout->addWidget(error_);

  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  settings_style::makeSecondary(status_);
  layout->addWidget(status_);

  // The list is there even when it is empty. Only the rows in view (and one holding the focus)
  // have widgets; the others are counted in the list's height.
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::StyledPanel);
  list_ = new QWidget(scroll_);
  list_->installEventFilter(this);
  scroll_->setWidget(list_);
  scroll_->viewport()->installEventFilter(this);
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeRows(); });
  layout->addWidget(scroll_, 1);

  auto* footer = new QLabel(text(texts_.footer), this);
  footer->setWordWrap(true);
  footer->setFont(settings_style::captionFont(footer->font()));
  settings_style::makeSecondary(footer);
  layout->addWidget(footer);
}

PersonalizationSectionWidget::~PersonalizationSectionWidget() = default;

QWidget* PersonalizationSectionWidget::rowOf(const platform::Uuid& id) const {
  const auto found = rowsById_.find(id);
  return found == rowsById_.end() ? nullptr : found->second;
}

bool PersonalizationSectionWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::Resize &&
      static_cast<QResizeEvent*>(event)->size().width() !=
          static_cast<QResizeEvent*>(event)->oldSize().width()) {
    layOutRows();
  } else if ((watched == list_ || watched == scroll_->viewport()) &&
             event->type() == QEvent::Resize) {
    placeRows();
  }
  return QWidget::eventFilter(watched, event);
}

void PersonalizationSectionWidget::render(const PersonalizationSectionPresentation& shown) {
  // Where the focus is to stay: on the control that has it, or, while that control is disabled
  // or gone, on the one that had it, unless the user has moved the focus on since.
  QWidget* focus = window()->focusWidget();
  if (auto spot = spotOf(focus)) {
    focusSpot_ = spot;
  } else if (focusSpot_ && focus != this) {
    focusSpot_.reset();
  }
  // While the model works its controls are disabled, and the section itself holds the focus for
  // them. Left to Qt, a disabled control's focus would go to nothing, and a window without a
  // focus widget gives it to its first control (the search field) when it is next activated,
  // which could not be told from the user's own move.
  if (focusSpot_ && !shown.controlsEnabled && focus != this) setFocus(Qt::OtherFocusReason);

  if (search_->text().toStdString() != shown.searchText) search_->setText(text(shown.searchText));
  buttonRow_->setEnabled(shown.controlsEnabled);
  add_->setEnabled(shown.addEnabled);
  undo_->setEnabled(shown.undoEnabled);
  error_->setVisible(shown.errorMessage.has_value());
  error_->setText(text(shown.errorMessage.value_or("")));
  status_->setVisible(shown.statusLine.has_value());
  status_->setText(text(shown.statusLine.value_or("")));
  list_->setEnabled(shown.controlsEnabled);
  renderRows(shown);

  if (focusSpot_ && shown.controlsEnabled) {
    QWidget* target = resolve(*focusSpot_);
    if (target && target->isEnabled()) {
      if (window()->focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
    } else {
      focusSpot_.reset();
    }
  }
  renderDeletionPrompt(shown);
}

std::optional<PersonalizationSectionWidget::FocusSpot> PersonalizationSectionWidget::spotOf(
    QWidget* focus) const {
  if (!focus) return std::nullopt;
  if (focus == add_ || focus == undo_ || focus == refresh_) {
    FocusSpot spot;
    spot.fixed = focus;
    return spot;
  }
  for (const auto& [id, row] : rowsById_) {
    if (auto part = row->partHolding(focus)) {
      const auto index = indexOf_.find(id);
      return FocusSpot{.fixed = nullptr,
                       .row = id,
                       .part = *part,
                       .index = index == indexOf_.end() ? 0 : index->second};
    }
  }
  return std::nullopt;
}

QWidget* PersonalizationSectionWidget::resolve(const FocusSpot& spot) {
  if (spot.fixed) return spot.fixed;
  if (shown_.empty()) return nullptr;
  // The row, or, when it has gone, the one that took its place (the last when it was the last).
  const auto index = indexOf_.find(*spot.row);
  const std::size_t at =
      index != indexOf_.end() ? index->second : std::min(spot.index, shown_.size() - 1);
  return rowAt(at)->part(spot.part);
}

PersonalizationSectionWidget::ItemRow* PersonalizationSectionWidget::rowAt(std::size_t index) {
  const PersonalizationSectionRow& row = shown_[index];
  ItemRow*& widget = rowsById_[row.id];
  if (!widget) widget = new ItemRow(actions_, list_);
  widget->draw(row);
  const QRect place(kListMargin, tops_[index], list_->width() - 2 * kListMargin,
                    tops_[index + 1] - tops_[index]);
  if (widget->geometry() != place) widget->setGeometry(place);
  if (widget->isHidden()) widget->show();
  return widget;
}

int PersonalizationSectionWidget::rowHeight(const PersonalizationSectionRow& row, int width) {
  if (!rowHeights_) {
    // The heights of a row with one and with two lines of detail, and the width that its
    // checkbox and buttons take, from a row drawn once off screen.
    auto measured = [this](const char* detail) {
      ItemRow probe(actions_, nullptr);
      PersonalizationSectionRow sample;
      sample.headline = "Ag";
      sample.detail = detail;
      probe.draw(sample);
      return probe.sizeHint();
    };
    const QSize one = measured("Ag");
    const QSize two = measured("Ag\nAg");
    // Rows stand a little apart, as in a laid-out column.
    constexpr int kSpacing = 6;
    rowHeights_ = {one.height() + kSpacing, two.height() + kSpacing,
                   one.width() - fontMetrics().horizontalAdvance("Ag")};
  }
  const auto [one, two, chrome] = *rowHeights_;
  int& advance = advances_[row.detail];
  if (advance == 0) {
    const QString detail = text(row.detail);
    // A line break by hand makes two lines whatever the width.
    advance = detail.contains('\n') ? std::numeric_limits<int>::max()
                                    : std::max(1, fontMetrics().horizontalAdvance(detail));
  }
  // A few pixels to spare: a detail that only nearly fits gets room for its second line.
  return advance > width - chrome - 8 ? two : one;
}

void PersonalizationSectionWidget::renderRows(const PersonalizationSectionPresentation& shown) {
  shown_ = shown.rows;
  indexOf_.clear();
  for (std::size_t index = 0; index < shown_.size(); ++index) indexOf_[shown_[index].id] = index;
  if (advances_.size() > 4 * shown_.size() + 64) advances_.clear();
  layOutRows();
}

void PersonalizationSectionWidget::layOutRows() {
  const int width = list_->width() - 2 * kListMargin;
  tops_.assign(1, kListMargin);
  tops_.reserve(shown_.size() + 1);
  for (const PersonalizationSectionRow& row : shown_) {
    tops_.push_back(tops_.back() + rowHeight(row, width));
  }
  list_->setMinimumHeight(tops_.back() + kListMargin);
  placeRows();
}

void PersonalizationSectionWidget::placeRows() {
  // The rows in view, found by their tops.
  const int top = scroll_->verticalScrollBar()->value();
  const int bottom = top + scroll_->viewport()->height();
  const auto first = std::upper_bound(tops_.begin(), tops_.end() - 1, top);
  const auto last = std::lower_bound(tops_.begin(), tops_.end() - 1, bottom);
  const std::size_t from = first == tops_.begin() ? 0 : (first - tops_.begin()) - 1;
  const std::size_t to = static_cast<std::size_t>(last - tops_.begin());

  // A row out of view or no longer listed goes, unless it holds the focus or is to get it back.
  const QWidget* focus = window()->focusWidget();
  for (auto entry = rowsById_.begin(); entry != rowsById_.end();) {
    const auto index = indexOf_.find(entry->first);
    const bool inView = index != indexOf_.end() && index->second >= from && index->second < to;
    const bool focused = focus && entry->second->isAncestorOf(focus);
    const bool awaited = focusSpot_ && focusSpot_->row == entry->first;
    if (inView || ((focused || awaited) && index != indexOf_.end())) {
      ++entry;
      continue;
    }
    ItemRow* gone = entry->second;
    entry = rowsById_.erase(entry);
    // Gone from the list at once, also before the event loop gets round to deleting it.
    gone->hide();
    gone->deleteLater();
  }
  ItemRow* previous = nullptr;
  for (std::size_t index = from; index < to && index < shown_.size(); ++index) {
    ItemRow* row = rowAt(index);
    if (previous) QWidget::setTabOrder(previous->part(deletePart), row->part(checkboxPart));
    previous = row;
  }
  // Kept rows out of view still follow the list's order and width.
  for (const auto& [id, row] : rowsById_) {
    const std::size_t index = indexOf_.at(id);
    if (index < from || index >= to) rowAt(index);
  }
}

void PersonalizationSectionWidget::renderDeletionPrompt(
    const PersonalizationSectionPresentation& shown) {
  // A dialog asks about one item only: when the deletion asked for changes, its dialog goes
  // without answering, and a new one asks about the new item.
  if (dialog_ && shown.deletionPrompt != dialogPrompt_) {
    QMessageBox* dialog = std::exchange(dialog_, nullptr);
    dialogPrompt_.reset();
    dialog->disconnect(this);
    dialog->close();
    dialog->deleteLater();
  }
  if (!shown.deletionPrompt || dialog_) return;
  const PersonalizationDeletionPrompt& prompt = *shown.deletionPrompt;
  dialog_ = new QMessageBox(QMessageBox::Warning, text(prompt.title), text(prompt.title),
                            QMessageBox::NoButton, this);
  dialogPrompt_ = prompt;
  dialog_->setInformativeText(text(prompt.message));
  dialog_->setWindowModality(Qt::WindowModal);
  QPushButton* confirm =
      dialog_->addButton(text(prompt.confirmTitle), QMessageBox::DestructiveRole);
  dialog_->addButton(QMessageBox::Cancel);
  settings_style::makeDestructive(confirm);
  QMessageBox* dialog = dialog_;
  connect(dialog, &QMessageBox::finished, this, [this, dialog, confirm, id = prompt.id] {
    const bool confirmed = dialog->clickedButton() == confirm;
    if (dialog_ == dialog) {
      dialog_ = nullptr;
      dialogPrompt_.reset();
    }
    dialog->deleteLater();
    // The confirmation names its item, so the order against the cancel does not matter.
    if (confirmed && actions_.confirmDeletion) actions_.confirmDeletion(id);
    if (actions_.cancelDeletion) actions_.cancelDeletion();
  });
  dialog_->open();
}

}  // namespace quorvane
