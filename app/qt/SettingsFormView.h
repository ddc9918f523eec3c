#pragma once

#include <memory>
#include <vector>

#include <QWidget>

#include "app/settings/SettingsForm.h"

class QVBoxLayout;

namespace quorvane {

// Draws a grouped form of the Settings window: each group a header over a framed block of rows.
// A form of the same shape as the one drawn before (the same groups, and rows of the same kinds
// and labels) updates the widgets in place, so that a redraw never takes an open popup or the
// keyboard focus away; any other form is built anew.
class SettingsFormView final : public QWidget {
 public:
  explicit SettingsFormView(QWidget* parent = nullptr);
  ~SettingsFormView() override;

  void render(const SettingsForm& form);

 private:
  class RowWidget;
  struct Shape;

  void rebuild(const SettingsForm& form);

  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  std::vector<RowWidget*> rows_;
  std::unique_ptr<Shape> shape_;
};

}  // namespace quorvane
