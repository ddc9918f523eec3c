#include "app/qt/SettingsFormView.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/qt/SettingsStyle.h"

namespace quorvane {

namespace {

using Row = SettingsFormRow;

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

QLabel* plainLabel(const std::string& value, QWidget* parent) {
  auto* label = new QLabel(text(value), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

constexpr int kLevelSteps = 1000;

// A picker that a turn of the wheel changes only once it has the keyboard focus: over a picker
// the user is not working with, the wheel scrolls the form, and a setting never changes by
// passing over it. Neither does the wheel give it the focus.
class FormPicker final : public QComboBox {
 public:
  explicit FormPicker(QWidget* parent) : QComboBox(parent) { setFocusPolicy(Qt::StrongFocus); }

 protected:
  void wheelEvent(QWheelEvent* event) override {
    if (!hasFocus()) {
      event->ignore();
      return;
    }
    QComboBox::wheelEvent(event);
  }
};

}  // namespace

// What decides whether a form can be drawn over the widgets of the one before: the groups and
// their rows, each by its kind, label and number of buttons. Titles, texts, values and enabled
// states are drawn in place.
struct SettingsFormView::Shape {
  struct RowShape {
    Row::Kind kind;
    std::string label;
    std::size_t buttons = 0;
    friend bool operator==(const RowShape&, const RowShape&) = default;
  };
  struct GroupShape {
    std::string header;
    std::vector<RowShape> rows;
    friend bool operator==(const GroupShape&, const GroupShape&) = default;
  };
  std::vector<GroupShape> groups;
  friend bool operator==(const Shape&, const Shape&) = default;

  explicit Shape(const SettingsForm& form) {
    for (const SettingsFormGroup& group : form.groups) {
      GroupShape shape{group.header, {}};
      for (const Row& row : group.rows) {
        shape.rows.push_back(RowShape{row.kind, row.label, row.buttons.size()});
      }
      groups.push_back(std::move(shape));
    }
  }
};

// One drawn row: its widgets, built for the row's kind, and the row it shows now, whose
// callbacks its controls call.
class SettingsFormView::RowWidget final : public QWidget {
 public:
  RowWidget(const Row& row, QWidget* parent) : QWidget(parent), row_(row) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    switch (row.kind) {
      case Row::Kind::toggle: {
        toggle_ = new QCheckBox(text(row.label), this);
        // The box shows the model's value until the model has stored the requested one.
        connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) {
          const QSignalBlocker blocker(toggle_);
          toggle_->setChecked(row_.isOn);
          // A copy: the call may lead to a redraw that replaces the row.
          const auto toggle = row_.toggle;
          toggle(checked);
        });
        layout->addWidget(toggle_);
        layout->addStretch(1);
        break;
      }
      case Row::Kind::picker: {
        auto* label = plainLabel(row.label, this);
        picker_ = new FormPicker(this);
        picker_->setAccessibleName(text(row.label));
        picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        label->setBuddy(picker_);
        connect(picker_, &QComboBox::activated, this, [this](int index) {
          if (index < 0 || static_cast<std::size_t>(index) >= row_.choices.size()) return;
          const std::string value = row_.choices[static_cast<std::size_t>(index)].value;
          showSelection();
          const auto choose = row_.choose;
          choose(value);
        });
        layout->addWidget(label);
        layout->addStretch(1);
        layout->addWidget(picker_);
        break;
      }
      case Row::Kind::labelledValue: {
        auto* label = plainLabel(row.label, this);
        value_ = plainLabel(row.text, this);
        value_->setWordWrap(true);
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(label, 0, Qt::AlignTop);
        layout->addSpacing(24);
        layout->addWidget(value_, 1);
        break;
      }
      case Row::Kind::text: {
        value_ = plainLabel(row.text, this);
        value_->setWordWrap(true);
        if (row.style == Row::TextStyle::secondary) settings_style::makeSecondary(value_);
        if (row.style == Row::TextStyle::error) {
          settings_style::makeError(value_);
          value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        layout->addWidget(value_, 1);
        break;
      }
      case Row::Kind::buttons: {
        for (std::size_t index = 0; index < row.buttons.size(); ++index) {
          auto* button = new QPushButton(text(row.buttons[index].title), this);
          if (row.buttons[index].isDestructive) settings_style::makeDestructive(button);
          connect(button, &QPushButton::clicked, this, [this, index] {
            if (index >= row_.buttons.size()) return;
            const auto press = row_.buttons[index].press;
            press();
          });
          buttons_.push_back(button);
          layout->addWidget(button);
        }
        layout->addStretch(1);
        break;
      }
      case Row::Kind::levelMeter: {
        meter_ = new QProgressBar(this);
        meter_->setRange(0, kLevelSteps);
        meter_->setTextVisible(false);
        meter_->setAccessibleName("Input level");
        layout->addWidget(meter_, 1);
        break;
      }
    }
    update(row);
  }

  // Shows `row`, which has this widget's shape.
  void update(const Row& row) {
    row_ = row;
    setEnabled(row.isEnabled);
    if (toggle_) {
      const QSignalBlocker blocker(toggle_);
      toggle_->setChecked(row.isOn);
    }
    if (picker_) {
      bool sameChoices = picker_->count() == static_cast<int>(row.choices.size());
      for (int index = 0; sameChoices && index < picker_->count(); ++index) {
        sameChoices = picker_->itemText(index) == text(row.choices[index].title);
      }
      if (!sameChoices) {
        const QSignalBlocker blocker(picker_);
        picker_->clear();
        for (const SettingsFormChoice& choice : row.choices) picker_->addItem(text(choice.title));
      }
      showSelection();
    }
    if (value_ && value_->text() != text(row.text)) value_->setText(text(row.text));
    if (meter_) {
      const double level = std::clamp(std::isfinite(row.level) ? row.level : 0.0, 0.0, 1.0);
      meter_->setValue(static_cast<int>(std::lround(level * kLevelSteps)));
    }
    for (std::size_t index = 0; index < buttons_.size() && index < row.buttons.size(); ++index) {
      if (buttons_[index]->text() != text(row.buttons[index].title)) {
        buttons_[index]->setText(text(row.buttons[index].title));
      }
    }
  }

  // The control of this row that `widget` is or lies in: 0 for a toggle or picker, a button's
  // index in a button row; none for anything else.
  std::optional<std::size_t> controlHolding(const QWidget* widget) const {
    for (std::size_t index = 0; index < buttons_.size(); ++index) {
      if (buttons_[index] == widget) return index;
    }
    for (const QWidget* control :
         {static_cast<const QWidget*>(toggle_), static_cast<const QWidget*>(picker_)}) {
      if (control && (control == widget || control->isAncestorOf(widget))) return 0;
    }
    return std::nullopt;
  }

  QWidget* control(std::size_t index) const {
    if (toggle_) return index == 0 ? toggle_ : nullptr;
    if (picker_) return index == 0 ? picker_ : nullptr;
    return index < buttons_.size() ? buttons_[index] : nullptr;
  }

 private:
  void showSelection() {
    const QSignalBlocker blocker(picker_);
    picker_->setCurrentIndex(row_.selected ? static_cast<int>(*row_.selected) : -1);
  }

  Row row_;
  QCheckBox* toggle_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* value_ = nullptr;
  QProgressBar* meter_ = nullptr;
  std::vector<QPushButton*> buttons_;
};

SettingsFormView::SettingsFormView(QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
}

SettingsFormView::~SettingsFormView() = default;

void SettingsFormView::render(const SettingsForm& form) {
  if (shape_ && *shape_ == Shape(form)) {
    std::size_t next = 0;
    for (const SettingsFormGroup& group : form.groups) {
      for (const Row& row : group.rows) rows_[next++]->update(row);
    }
    return;
  }
  // The control with the focus goes with the old widgets; its twin in the new ones takes it.
  std::optional<FocusedControl> focused = focusedControl();
  rebuild(form);
  if (focused) restoreFocus(*focused);
}

std::optional<SettingsFormView::FocusedControl> SettingsFormView::focusedControl() const {
  // The window's focus widget: it is the one that gets the keys when the window is active.
  const QWidget* focus = window()->focusWidget();
  if (!focus || !content_ || !content_->isAncestorOf(focus)) return std::nullopt;
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    if (!rows_[index]->isAncestorOf(focus)) continue;
    if (auto control = rows_[index]->controlHolding(focus)) {
      return FocusedControl{keys_[index], *control};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void SettingsFormView::restoreFocus(const FocusedControl& focused) {
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    if (keys_[index] != focused.row) continue;
    if (QWidget* control = rows_[index]->control(focused.control)) {
      control->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
}

void SettingsFormView::rebuild(const SettingsForm& form) {
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  rows_.clear();
  keys_.clear();
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(4);
  for (const SettingsFormGroup& group : form.groups) {
    auto* header = plainLabel(group.header, content_);
    header->setFont(settings_style::headlineFont(header->font()));
    column->addWidget(header);
    auto* frame = new QFrame(content_);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(frame);
    rows->setContentsMargins(12, 6, 12, 6);
    rows->setSpacing(4);
    for (const Row& row : group.rows) {
      RowKey key{group.header, row.kind, row.label, 0};
      for (const RowKey& earlier : keys_) {
        if (earlier.header == key.header && earlier.kind == key.kind &&
            earlier.label == key.label) {
          ++key.occurrence;
        }
      }
      auto* widget = new RowWidget(row, frame);
      rows->addWidget(widget);
      rows_.push_back(widget);
      keys_.push_back(std::move(key));
    }
    column->addWidget(frame);
    column->addSpacing(8);
  }
  column->addStretch(1);
  layout_->addWidget(content_);
  // A widget added to a parent on screen would otherwise appear only on the next turn.
  content_->show();
  shape_ = std::make_unique<Shape>(form);
}

}  // namespace quorvane
