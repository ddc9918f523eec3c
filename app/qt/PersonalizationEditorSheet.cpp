/*
 * A modal editor with a one-line field, a text area and an enabled check box, whose save runs
 * through the onSave_ callback and is answered later. submit passes values() to onSave_ and marks
 * the sheet as saving. Until the Outcome arrives, reject is ignored and further submits are
 * refused. The owner redraws the sheet through render, which enables or disables every direct
 * child and shows the error. render also returns focus to the control last used, or to the field a
 * refusal points at.
 */
#include "app/qt/PersonalizationEditorSheet.h"

#include <memory>
#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt/SettingsStyle.h"

namespace quorvane {

namespace {
QString text(const std::string& value) {
  return QString::fromStdString(value);
}
}  // namespace

PersonalizationEditorSheet::PersonalizationEditorSheet(const PersonalizationSectionTexts& texts,
                                                       Values values, Save save, QWidget* parent)
    : QDialog(parent), onSave_(std::move(save)) {
  setWindowTitle(text(texts.sheetTitle));
  setFixedWidth(440);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  layout->setContentsMargins(24, 24, 24, 24);

  auto* title = new QLabel(text(texts.sheetTitle), this);
  title->setFont(settings_style::titleFont(title->font()));
  layout->addWidget(title);

  field_ = new QLineEdit(text(values.field), this);
  field_->setPlaceholderText(text(texts.fieldPlaceholder));
  layout->addWidget(field_);

  layout->addWidget(new QLabel(text(texts.areaLabel), this));
  area_ = new QPlainTextEdit(this);
  area_->setPlainText(text(values.area));
  // 440 minus the 24 px margin on each side leaves 392 px, the width available inside the sheet.
  area_->setFixedSize(440 - 48, texts.areaHeight);
  area_->setAccessibleName(text(texts.areaAccessibilityLabel));
  area_->setTabChangesFocus(true);
  area_->setStyleSheet("QPlainTextEdit { border: 1px solid rgba(128, 128, 128, 77); }");
  layout->addWidget(area_);

  enabled_ = new QCheckBox("Enabled", this);
  enabled_->setChecked(values.isEnabled);
  layout->addWidget(enabled_);

  error_ = new QLabel(this);
  error_->setWordWrap(true);
  error_->setTextFormat(Qt::PlainText);
  settings_style::makeError(error_);
  error_->hide();
  layout->addWidget(error_);

  auto* buttons = new QHBoxLayout();
  auto* cancel = new QPushButton("Cancel", this);
  save_ = new QPushButton("Save", this);
  save_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(save_);
  layout->addLayout(buttons);

  // Escape and the close button reject the dialog; Return reaches the default button unless
  // Save is disabled.
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, [this] { submit(); });
  field_->setFocus();
}

void PersonalizationEditorSheet::render(bool controlsEnabled, bool saveEnabled,
                                        const std::optional<std::string>& errorMessage) {
  QWidget* focus = focusWidget();
  // Remembers the child that last held focus, so it can get focus back when the controls are
  // enabled again.
  if (focus && focus != this) focusSpot_ = focus;
  // Held by the sheet before its controls are disabled: Qt would otherwise pass the focus along
  // the controls as each is disabled and leave it with none.
  if (!controlsEnabled && focus != this) setFocus(Qt::OtherFocusReason);
  // Every control is created as a direct child of the sheet, so this reaches all of them, labels
  // included.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->setEnabled(controlsEnabled);
  }
  save_->setEnabled(controlsEnabled && saveEnabled);
  error_->setVisible(errorMessage.has_value());
  error_->setText(text(errorMessage.value_or("")));
  // Focus is moved only when the controls are enabled and either a refusal names a field or the
  // sheet itself holds focus, as it does after a disabled period.
  if (!controlsEnabled || (!refused_ && focusWidget() != this)) return;

  QWidget* target = focusSpot_;
  if (refused_) {
    target = *refused_ == PersonalizationSheetField::area ? static_cast<QWidget*>(area_)
                                                          : static_cast<QWidget*>(field_);
    refused_.reset();
  }
  if (target && target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
}

PersonalizationEditorSheet::Values PersonalizationEditorSheet::values() const {
  return {field_->text().toStdString(), area_->toPlainText().toStdString(), enabled_->isChecked()};
}

void PersonalizationEditorSheet::reject() {
  // While a save is in flight, Escape, Cancel and the close button leave the sheet open.
  if (saving_) return;
  QDialog::reject();
}

void PersonalizationEditorSheet::submit() {
  if (saving_ || !save_->isEnabled() || !onSave_) return;
  saving_ = true;
  // The sheet may be deleted before the answer arrives; the guarded pointer then turns the
  // callback into a no-op.
  QPointer<PersonalizationEditorSheet> sheet(this);
  onSave_(values(), [sheet](Outcome outcome) {
    if (!sheet) return;
    sheet->saving_ = false;
    if (outcome.accepted) return sheet->accept();
    // The focus goes where the user has to correct something, when the sheet is next drawn.
    sheet->refused_ = outcome.refused;
  });
}

}  // namespace quorvane
