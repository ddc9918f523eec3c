#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/settings/SettingsForm.h"

class QVBoxLayout;

namespace quorvane {

// Draws a grouped form of the Settings window: each group a header over a framed block of rows.
// A form of the same shape as the one drawn before (the same groups, and rows of the same kinds
// and labels) updates the widgets in place, titles, texts, values and enabled states included,
// so that a redraw never takes an open popup or the keyboard focus away. Any other form is built
// anew, and the control that had the focus hands it to the control of the same row in the new
// form.
class SettingsFormView final : public QWidget {
 public:
  explicit SettingsFormView(QWidget* parent = nullptr);
  ~SettingsFormView() override;

  void render(const SettingsForm& form);

 private:
  class RowWidget;
  struct Shape;
  // Which row a drawn row is: its group, kind and label, and how many rows of the group before
  // it share all three.
  struct RowKey {
    std::string header;
    SettingsFormRow::Kind kind;
    std::string label;
    int occurrence = 0;
    friend bool operator==(const RowKey&, const RowKey&) = default;
  };
  struct FocusedControl {
    RowKey row;
    std::size_t control = 0;  // a button's index in its row; 0 for a toggle or picker
  };

  void rebuild(const SettingsForm& form);
  std::optional<FocusedControl> focusedControl() const;
  void restoreFocus(const FocusedControl& focused);

  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  std::vector<RowWidget*> rows_;
  std::vector<RowKey> keys_;
  std::unique_ptr<Shape> shape_;
};

}  // namespace quorvane
