#pragma once

#include <array>
#include <memory>

#include <QWidget>

#include "app/qt/PersonalizationSettingsView.h"
#include "app/settings/SettingsWindowHost.h"
#include "app/settings/SettingsWindowModel.h"
#include "platform/foundation/Signal.h"

class QLabel;
class QListWidget;
class QMessageBox;
class QSplitter;
class QStackedWidget;

namespace quorvane {

class SettingsFormView;

// The Settings window: a sidebar of the seven sections beside the selected one, which is a
// grouped form drawn from SettingsWindowModel or one of the two personalization editors. It
// redraws once per turn of the event loop after the store, the runtime model or its own state
// changes. Closing it only hides it; the same window, with its selection, is shown again.
class SettingsWindow final : public QWidget, public SettingsWindowHost {
 public:
  static constexpr int kWidth = 760;
  static constexpr int kHeight = 540;
  static constexpr int kMinimumWidth = 720;
  static constexpr int kMinimumHeight = 500;
  static constexpr int kSidebarWidth = 170;
  static constexpr int kMinimumSidebarWidth = 155;

  explicit SettingsWindow(SettingsWindowInputs inputs, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  void present() override;
  // Draws now instead of on the next turn.
  void redraw();

  SettingsWindowModel& model() { return model_; }
  // For tests and the gallery.
  QListWidget* sidebar() const { return sidebar_; }
  QSplitter* splitter() const { return splitter_; }
  QWidget* currentPage() const;
  SettingsFormView* formView(SettingsWindowSection section) const;
  DictionarySettingsView* dictionaryView() const { return dictionaryView_; }
  SnippetSettingsView* snippetView() const { return snippetView_; }
  QMessageBox* deleteConfirmation() const { return confirmation_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* makePage(SettingsWindowSection section, QWidget* content);
  void scheduleRedraw();
  void redrawConfirmation();

  SettingsWindowInputs inputs_;
  SettingsWindowModel model_;
  QListWidget* sidebar_;
  QSplitter* splitter_;
  QStackedWidget* pages_;
  std::array<SettingsFormView*, 7> forms_{};
  DictionarySettingsView* dictionaryView_ = nullptr;
  SnippetSettingsView* snippetView_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
  bool placed_ = false;
  bool redrawPending_ = false;
  platform::Subscription storeChanges_;
  platform::Subscription runtimeChanges_;
  platform::Subscription windowChanges_;
};

// The live window for the settings bridge.
std::unique_ptr<SettingsWindowHost> makeSettingsWindow(SettingsWindowInputs inputs);

}  // namespace quorvane
