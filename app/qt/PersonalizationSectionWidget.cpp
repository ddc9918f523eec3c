#include "app/qt/PersonalizationSectionWidget.h"

#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/qt/SettingsStyle.h"

namespace quorvane {

namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

// One listed item: the checkbox, the headline with its detail of at most two lines, Edit and
// Delete.
QWidget* makeRow(const PersonalizationSectionRow& row, const PersonalizationSectionActions& actions,
                 QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 4, 0, 4);

  auto* enabled = new QCheckBox(widget);
  enabled->setChecked(row.isEnabled);
  enabled->setAccessibleName(text(row.enableAccessibilityLabel));
  const bool listed = row.isEnabled;
  QObject::connect(enabled, &QCheckBox::clicked, enabled,
                   [enabled, listed, id = row.id, setEnabled = actions.setEnabled](bool checked) {
                     // The box shows the stored flag until the model has stored the new one.
                     const QSignalBlocker blocker(enabled);
                     enabled->setChecked(listed);
                     if (setEnabled) setEnabled(id, checked);
                   });
  layout->addWidget(enabled, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  auto* headline = new QLabel(text(row.headline), widget);
  headline->setFont(settings_style::headlineFont(headline->font()));
  headline->setTextFormat(Qt::PlainText);
  auto* detail = new QLabel(text(row.detail), widget);
  detail->setTextFormat(Qt::PlainText);
  detail->setWordWrap(true);
  detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  settings_style::makeSecondary(detail);
  // Two lines at most; the rest is cut off by the display, not from the item.
  detail->setMaximumHeight(2 * detail->fontMetrics().lineSpacing());
  column->addWidget(headline);
  column->addWidget(detail);
  layout->addLayout(column, 1);

  auto* edit = new QPushButton("Edit", widget);
  edit->setAccessibleName(text(row.editAccessibilityLabel));
  QObject::connect(edit, &QPushButton::clicked, edit, [id = row.id, onEdit = actions.edit] {
    if (onEdit) onEdit(id);
  });
  auto* remove = new QPushButton("Delete", widget);
  remove->setAccessibleName(text(row.deleteAccessibilityLabel));
  settings_style::makeDestructive(remove);
  QObject::connect(remove, &QPushButton::clicked, remove,
                   [id = row.id, requestDelete = actions.requestDelete] {
                     if (requestDelete) requestDelete(id);
                   });
  layout->addWidget(edit, 0, Qt::AlignVCenter);
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  return widget;
}

}  // namespace

PersonalizationSectionWidget::PersonalizationSectionWidget(const PersonalizationSectionTexts& texts,
                                                           PersonalizationSectionActions actions,
                                                           QWidget* parent)
    : QWidget(parent), texts_(texts), actions_(std::move(actions)) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);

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
  auto* refresh = new QPushButton("Refresh", buttonRow_);
  buttons->addWidget(add_);
  buttons->addWidget(undo_);
  buttons->addStretch(1);
  buttons->addWidget(refresh);
  connect(add_, &QPushButton::clicked, this, [this] {
    if (actions_.add) actions_.add();
  });
  connect(undo_, &QPushButton::clicked, this, [this] {
    if (actions_.undo) actions_.undo();
  });
  connect(refresh, &QPushButton::clicked, this, [this] {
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

void PersonalizationSectionWidget::render(const PersonalizationSectionPresentation& shown) {
  if (search_->text().toStdString() != shown.searchText) search_->setText(text(shown.searchText));
  buttonRow_->setEnabled(shown.controlsEnabled);
  add_->setEnabled(shown.addEnabled);
  undo_->setEnabled(shown.undoEnabled);
  error_->setVisible(shown.errorMessage.has_value());
  error_->setText(text(shown.errorMessage.value_or("")));
  status_->setVisible(shown.statusLine.has_value());
  status_->setText(text(shown.statusLine.value_or("")));
  renderRows(shown);
  renderDeletionPrompt(shown);
}

void PersonalizationSectionWidget::renderRows(const PersonalizationSectionPresentation& shown) {
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (QWidget* row = item->widget()) {
      // Gone from the list at once, also before the event loop gets round to deleting it.
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
  int index = 0;
  for (const PersonalizationSectionRow& row : shown.rows) {
    QWidget* widget = makeRow(row, actions_, list_);
    widget->setEnabled(shown.controlsEnabled);
    rows_->insertWidget(index++, widget);
  }
}

void PersonalizationSectionWidget::renderDeletionPrompt(
    const PersonalizationSectionPresentation& shown) {
  if (!shown.deletionPrompt) {
    if (dialog_) {
      QMessageBox* dialog = std::exchange(dialog_, nullptr);
      dialog->disconnect(this);
      dialog->close();
      dialog->deleteLater();
    }
    return;
  }
  if (dialog_) return;
  const PersonalizationDeletionPrompt& prompt = *shown.deletionPrompt;
  dialog_ = new QMessageBox(QMessageBox::Warning, text(prompt.title), text(prompt.title),
                            QMessageBox::NoButton, this);
  dialog_->setInformativeText(text(prompt.message));
  dialog_->setWindowModality(Qt::WindowModal);
  QPushButton* confirm =
      dialog_->addButton(text(prompt.confirmTitle), QMessageBox::DestructiveRole);
  dialog_->addButton(QMessageBox::Cancel);
  settings_style::makeDestructive(confirm);
  QMessageBox* dialog = dialog_;
  connect(dialog, &QMessageBox::finished, this, [this, dialog, confirm] {
    const bool confirmed = dialog->clickedButton() == confirm;
    if (dialog_ == dialog) dialog_ = nullptr;
    dialog->deleteLater();
    // The confirmation carries its item, so the order against the cancel does not matter.
    if (confirmed && actions_.confirmDeletion) actions_.confirmDeletion();
    if (actions_.cancelDeletion) actions_.cancelDeletion();
  });
  dialog_->open();
}

}  // namespace quorvane
