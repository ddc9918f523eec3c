/*
 * Connects a dictionary or snippet editor model to its Settings section and to an editor sheet,
 * for either item type through one template. Each change the model announces schedules at most one
 * render per event-loop turn. That render records the pending deletion, draws the section from the
 * model's presentation, and passes the same enabled states and error to any open sheet. Row
 * actions call straight into the model. Add and Edit open one sheet whose save hands an edited
 * copy of the item to the model and reports the answer back to the sheet.
 */
#include "app/qt/PersonalizationSettingsView.h"

#include <utility>

#include <QTimer>
#include <QVBoxLayout>

#include "app/editors/PersonalizationSectionPresentation.h"
#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"

namespace quorvane {

namespace {

using Values = PersonalizationEditorSheet::Values;

const PersonalizationSectionTexts& textsFor(const DictionaryEditorModel&) {
  return dictionarySectionTexts();
}
const PersonalizationSectionTexts& textsFor(const SnippetEditorModel&) {
  return snippetSectionTexts();
}

// The sheet's one-line field holds the preferred word or the trigger, and its text area holds the
// aliases as editor text or the replacement.
Values sheetValues(const DictionaryStore::Item& item) {
  return {item.preferred, editorTextFromAliases(item.aliases), item.isEnabled};
}
Values sheetValues(const SnippetStore::Item& item) {
  return {item.trigger, item.replacement, item.isEnabled};
}

// The item is taken by value and only the edited fields are overwritten, so its id and other
// fields go to save as they were when the sheet opened.
DictionaryStore::Item edited(DictionaryStore::Item item, const Values& values) {
  item.preferred = values.field;
  item.aliases = aliasesFromEditorText(values.area);
  item.isEnabled = values.isEnabled;
  return item;
}
SnippetStore::Item edited(SnippetStore::Item item, const Values& values) {
  item.trigger = values.field;
  item.replacement = values.area;
  item.isEnabled = values.isEnabled;
  return item;
}

}  // namespace

template <class Item>
PersonalizationSettingsView<Item>::PersonalizationSettingsView(std::shared_ptr<Model> model,
                                                               QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  PersonalizationSectionActions actions{
      .searchChanged = [this](std::string text) { model_->setSearchText(std::move(text)); },
      .add = [this] { openEditor(Item{}); },
      .undo = [this] { model_->undoDeletion(); },
      .refresh = [this] { model_->load(); },
      .setEnabled = [this](platform::Uuid id,
                           bool isEnabled) { model_->setEnabled(id, isEnabled); },
      .edit =
          [this](platform::Uuid id) {
            // Only an item the model lists right now can be opened; an id that is no longer listed
            // opens nothing.
            for (const Item& item : model_->items()) {
              if (item.id == id) return openEditor(item);
            }
          },
      .requestDelete = [this](platform::Uuid id) { model_->requestDelete(id); },
      .confirmDeletion =
          [this](platform::Uuid id) {
            // Only the item that the dialog asked about; nothing if the question has moved on.
            if (presented_ && presented_->id == id) model_->confirmDeletion(*presented_);
          },
      .cancelDeletion =
          [this] {
            // The section reports a confirmation before the cancel, so clearing here only stops
            // later confirmations from matching this dialog's item.
            presented_.reset();
            model_->cancelDeletion();
          },
  };
  section_ = new PersonalizationSectionWidget(textsFor(*model_), std::move(actions), this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(section_);
  subscription_ = model_->objectWillChange().connect([this] { scheduleRender(); });
  // Draws the current state before any change is announced.
  render();
}

template <class Item>
PersonalizationSettingsView<Item>::~PersonalizationSettingsView() = default;

template <class Item>
void PersonalizationSettingsView<Item>::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The model declines while it is busy, and finishes what it started if hidden meanwhile.
  model_->load();
}

template <class Item>
void PersonalizationSettingsView<Item>::scheduleRender() {
  // A change is announced before it is stored: draw on the next turn, once per turn.
  if (renderPending_) return;
  renderPending_ = true;
  QTimer::singleShot(0, this, [this] { render(); });
}

template <class Item>
void PersonalizationSettingsView<Item>::render() {
  // Cleared first, so a change announced during this render schedules another.
  renderPending_ = false;
  // The dialog drawn below asks about the pending deletion as it stands now.
  presented_ = model_->pendingDeletion();
  const PersonalizationSectionPresentation shown = presentation(*model_);
  section_->render(shown);
  if (sheet_) sheet_->render(shown.controlsEnabled, shown.saveEnabled, shown.errorMessage);
}

template <class Item>
void PersonalizationSettingsView<Item>::openEditor(Item item) {
  // A second Add or Edit while a sheet is open does nothing.
  if (sheet_) return;
  // The save callback can outlive the view or the model, so it holds only a weak model and a
  // guarded view pointer.
  std::weak_ptr<Model> weakModel = model_;
  QPointer<PersonalizationSettingsView> view(this);
  auto save = [weakModel, view, item](
                  Values values, std::function<void(PersonalizationEditorSheet::Outcome)> done) {
    auto model = weakModel.lock();
    if (!model) return;
    model->save(edited(item, values), [weakModel, view, done = std::move(done)](bool accepted) {
      auto model = weakModel.lock();
      // For example, a refused save with the model still alive reports refusedField(*model), which
      // is the field the sheet focuses next; an accepted save, or one whose model has gone,
      // reports field.
      done(
          {accepted, accepted || !model ? PersonalizationSheetField::field : refusedField(*model)});
      // The focus after the answer is placed by one drawing of the whole view.
      if (view) view->scheduleRender();
    });
  };
  sheet_ =
      new PersonalizationEditorSheet(textsFor(*model_), sheetValues(item), std::move(save), this);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  sheet_->setWindowModality(Qt::WindowModal);
  // The sheet starts from the same presentation as the section, so its states and error agree
  // before the next change.
  const PersonalizationSectionPresentation shown = presentation(*model_);
  sheet_->render(shown.controlsEnabled, shown.saveEnabled, shown.errorMessage);
  sheet_->open();
}

// Explicit instantiations for the two item types, which are the only ones the overloads above
// cover.
template class PersonalizationSettingsView<DictionaryStore::Item>;
template class PersonalizationSettingsView<SnippetStore::Item>;

}  // namespace quorvane
