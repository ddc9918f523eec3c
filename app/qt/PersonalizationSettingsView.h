#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/editors/PersonalizationEditorModels.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

class PersonalizationEditorSheet;
class PersonalizationSectionWidget;

// The Dictionary or Snippets section of the Settings window over its editor model: it loads the
// model whenever it is shown, redraws once per turn of the event loop after the model changes,
// and opens the edit sheet on "Add…" and "Edit". Every decision is the model's.
template <class Item>
class PersonalizationSettingsView final : public QWidget {
 public:
  using Model = PersonalizationManagementModel<Item>;

  explicit PersonalizationSettingsView(std::shared_ptr<Model> model, QWidget* parent = nullptr);
  ~PersonalizationSettingsView() override;

  PersonalizationSectionWidget* section() const { return section_; }
  PersonalizationEditorSheet* sheet() const { return sheet_; }
  // Draws the model now instead of on the next turn.
  void render();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRender();
  void openEditor(Item item);

  std::shared_ptr<Model> model_;
  PersonalizationSectionWidget* section_;
  QPointer<PersonalizationEditorSheet> sheet_;
  std::optional<Item> presented_;  // the item the deletion dialog asks about
  platform::Subscription subscription_;
  bool renderPending_ = false;
};

using DictionarySettingsView = PersonalizationSettingsView<DictionaryStore::Item>;
using SnippetSettingsView = PersonalizationSettingsView<SnippetStore::Item>;

extern template class PersonalizationSettingsView<DictionaryStore::Item>;
extern template class PersonalizationSettingsView<SnippetStore::Item>;

}  // namespace quorvane
