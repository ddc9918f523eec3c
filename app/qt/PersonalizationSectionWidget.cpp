#include "app/qt/PersonalizationSectionWidget.h"

#include <algorithm>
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

  // Set while the section draws, to tell the rows it kept from those it no longer needs.
  bool kept = false;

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

  // The list is there even when it is empty.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::StyledPanel);
  list_ = new QWidget(scroll);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(8, 4, 8, 4);
  rows_->addStretch(1);
  scroll->setWidget(list_);
  layout->addWidget(scroll, 1);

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

void PersonalizationSectionWidget::render(const PersonalizationSectionPresentation& shown) {
  // Where the focus is to stay: on the control that has it, or, while that control is disabled
  // or gone, on the one that had it, unless the user has moved the focus on since.
  QWidget* focus = QApplication::focusWidget();
  if (auto spot = spotOf(focus)) {
    focusSpot_ = spot;
  } else if (focusSpot_ && focus != parkedFocus_) {
    focusSpot_.reset();
  }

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

  if (focusSpot_) {
    QWidget* target = resolve(*focusSpot_);
    if (!target || (shown.controlsEnabled && !target->isEnabled())) {
      focusSpot_.reset();
    } else if (target->isEnabled()) {
      if (QApplication::focusWidget() != target) target->setFocus(Qt::OtherFocusReason);
    } else {
      parkedFocus_ = QApplication::focusWidget();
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
  for (std::size_t index = 0; index < shownRows_.size(); ++index) {
    if (auto part = shownRows_[index]->partHolding(focus)) {
      return FocusSpot{
          .fixed = nullptr, .row = shownRows_[index]->id(), .part = *part, .index = index};
    }
  }
  return std::nullopt;
}

QWidget* PersonalizationSectionWidget::resolve(const FocusSpot& spot) const {
  if (spot.fixed) return spot.fixed;
  const auto found = rowsById_.find(*spot.row);
  if (found != rowsById_.end() && !found->second->isHidden()) {
    return found->second->part(spot.part);
  }
  // The row has gone: the one that took its place, or the last one when it was the last.
  if (shownRows_.empty()) return nullptr;
  return shownRows_[std::min(spot.index, shownRows_.size() - 1)]->part(spot.part);
}

void PersonalizationSectionWidget::renderRows(const PersonalizationSectionPresentation& shown) {
  for (auto& [id, row] : rowsById_) row->kept = false;
  std::vector<ItemRow*> shownRows;
  shownRows.reserve(shown.rows.size());
  for (const PersonalizationSectionRow& row : shown.rows) {
    ItemRow*& widget = rowsById_[row.id];
    if (!widget) widget = new ItemRow(actions_, list_);
    widget->draw(row);
    widget->kept = true;
    shownRows.push_back(widget);
  }
  // Rows of items that the search leaves out wait, hidden, for the search to let them in again.
  for (const platform::Uuid& id : shown.hiddenIds) {
    const auto found = rowsById_.find(id);
    if (found == rowsById_.end()) continue;
    found->second->kept = true;
    if (!found->second->isHidden()) found->second->hide();
  }
  for (auto entry = rowsById_.begin(); entry != rowsById_.end();) {
    if (entry->second->kept) {
      ++entry;
      continue;
    }
    ItemRow* gone = entry->second;
    entry = rowsById_.erase(entry);
    std::erase(order_, gone);
    rows_->removeWidget(gone);
    // Gone from the list at once, also before the event loop gets round to deleting it.
    gone->hide();
    gone->deleteLater();
  }
  placeRows(shownRows);
  for (ItemRow* row : shownRows) {
    if (row->isHidden()) row->show();
  }
  shownRows_ = std::move(shownRows);
}

void PersonalizationSectionWidget::placeRows(const std::vector<ItemRow*>& shownRows) {
  // The layout needs no change while the shown rows follow one another in it in list order.
  auto laidOut = order_.begin();
  bool inOrder = true;
  for (ItemRow* row : shownRows) {
    laidOut = std::find(laidOut, order_.end(), row);
    if (laidOut == order_.end()) {
      inOrder = false;
      break;
    }
  }
  if (inOrder) return;
  std::vector<ItemRow*> order = shownRows;
  for (ItemRow* row : order_) {
    if (row->isHidden() && std::find(shownRows.begin(), shownRows.end(), row) == shownRows.end()) {
      order.push_back(row);
    }
  }
  while (QLayoutItem* item = rows_->takeAt(0)) delete item;
  for (ItemRow* row : order) rows_->addWidget(row);
  rows_->addStretch(1);
  order_ = std::move(order);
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
