/*
 * Builds the Settings window: a sidebar of sections beside a stack of pages, in the order of
 * allSettingsWindowSections. The Dictionary and Snippets pages use their own views when their
 * models are given. Every other section gets a SettingsFormView inside a scroll area. The window
 * model decides which section is selected and what each form holds, and the sidebar only asks it
 * to select. Changes to the store, the runtime or the model schedule a single redraw. That redraw
 * syncs the sidebar, the page, the section's form and the delete-all confirmation dialog.
 */
#include "app/qt/SettingsWindow.h"

#include <utility>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "app/qt/SettingsFormView.h"
#include "app/qt/SettingsStyle.h"
#include "app/settings/SettingsSectionForms.h"

namespace quorvane {

namespace {

int indexOf(SettingsWindowSection section) {
  for (std::size_t index = 0; index < allSettingsWindowSections.size(); ++index) {
    if (allSettingsWindowSections[index] == section) return static_cast<int>(index);
  }
  // A section not in the list maps to the first one.
  return 0;
}

QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The section's icon from the desktop's theme, or a built-in one where the theme has none.
QIcon sectionIcon(SettingsWindowSection section, const QStyle& style) {
  QStyle::StandardPixmap fallback = QStyle::SP_FileDialogDetailedView;
  switch (section) {
    case SettingsWindowSection::general:
      fallback = QStyle::SP_ComputerIcon;
      break;
    case SettingsWindowSection::audio:
      fallback = QStyle::SP_MediaVolume;
      break;
    case SettingsWindowSection::transcription:
      fallback = QStyle::SP_FileDialogContentsView;
      break;
    case SettingsWindowSection::dictionary:
      fallback = QStyle::SP_FileDialogInfoView;
      break;
    case SettingsWindowSection::snippets:
      fallback = QStyle::SP_FileDialogListView;
      break;
    case SettingsWindowSection::output:
      fallback = QStyle::SP_ArrowForward;
      break;
    case SettingsWindowSection::privacy:
      fallback = QStyle::SP_MessageBoxInformation;
      break;
  }
  // The theme icon is looked up by the section's symbol name; the style's standard icon is used
  // when the theme has none.
  return QIcon::fromTheme(text(symbol(section)), style.standardIcon(fallback));
}

}  // namespace

SettingsWindow::SettingsWindow(SettingsWindowInputs inputs, QWidget* parent)
    : QWidget(parent, Qt::Window),
      inputs_(std::move(inputs)),
      model_(*inputs_.store, *inputs_.runtime, inputs_.actions) {
  setWindowTitle("Quorvane Settings");
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(kWidth, kHeight);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  layout->addWidget(splitter_);

  sidebar_ = new QListWidget(splitter_);
  sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
  sidebar_->setMinimumWidth(kMinimumSidebarWidth);
  sidebar_->setIconSize(QSize(18, 18));
  sidebar_->setSpacing(3);
  for (SettingsWindowSection section : allSettingsWindowSections) {
    // Rows are added in section order, so a row's index equals the section's index, which indexOf
    // and the row handler below both rely on.
    sidebar_->addItem(new QListWidgetItem(sectionIcon(section, *style()), text(rawValue(section))));
  }
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row < 0 || row >= static_cast<int>(allSettingsWindowSections.size())) return;
    // The page does not switch here; it follows once the model's change leads to a redraw.
    model_.select(allSettingsWindowSections[static_cast<std::size_t>(row)]);
  });
  // The selection is never empty: a click that clears it is undone by the next drawing.
  connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] { scheduleRedraw(); });

  pages_ = new QStackedWidget(splitter_);
  for (SettingsWindowSection section : allSettingsWindowSections) {
    QWidget* content = nullptr;
    // Without a model the page is an empty widget, and its forms_ entry stays null, so redraw
    // draws no form for it.
    if (section == SettingsWindowSection::dictionary && inputs_.dictionary) {
      content = dictionaryView_ = new DictionarySettingsView(inputs_.dictionary);
    } else if (section == SettingsWindowSection::snippets && inputs_.snippets) {
      content = snippetView_ = new SnippetSettingsView(inputs_.snippets);
    } else if (section != SettingsWindowSection::dictionary &&
               section != SettingsWindowSection::snippets) {
      auto* scroll = new QScrollArea();
      scroll->setWidgetResizable(true);
      scroll->setFrameShape(QFrame::NoFrame);
      auto* form = new SettingsFormView();
      forms_[static_cast<std::size_t>(indexOf(section))] = form;
      scroll->setWidget(form);
      content = scroll;
    }
    pages_->addWidget(makePage(section, content ? content : new QWidget()));
  }
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kSidebarWidth, kWidth - kSidebarWidth});

  storeChanges_ = inputs_.store->objectWillChange().connect([this] { scheduleRedraw(); });
  runtimeChanges_ = inputs_.runtime->objectWillChange().connect([this] { scheduleRedraw(); });
  windowChanges_ = model_.objectWillChange().connect([this] { scheduleRedraw(); });
  // Draws once now, because scheduleRedraw ignores changes while the window is hidden.
  redraw();
}

SettingsWindow::~SettingsWindow() {
  // The children go after the window's own members: nothing of theirs may reach those then.
  sidebar_->disconnect(this);
  // Disconnecting the dialog keeps its finished handler from reaching model_ during destruction.
  if (confirmation_) confirmation_->disconnect(this);
}

QWidget* SettingsWindow::makePage(SettingsWindowSection section, QWidget* content) {
  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 12, 16, 8);
  auto* title = new QLabel(text(rawValue(section)), page);
  title->setFont(settings_style::titleFont(title->font()));
  column->addWidget(title);
  column->addWidget(content, 1);
  return page;
}

QWidget* SettingsWindow::currentPage() const {
  return pages_->currentWidget();
}

SettingsFormView* SettingsWindow::formView(SettingsWindowSection section) const {
  return forms_[static_cast<std::size_t>(indexOf(section))];
}

void SettingsWindow::present() {
  // The window is centred only on its first presentation; later ones keep wherever the user moved
  // it.
  if (!placed_) {
    placed_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  // Clearing the minimized bit lets show() restore a minimized window.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void SettingsWindow::scheduleRedraw() {
  // Changes are announced before they are stored: draw on the next turn, once per turn. A
  // hidden window draws when it is shown again, not for every level of a dictation.
  if (redrawPending_ || !isVisible()) return;
  redrawPending_ = true;
  QTimer::singleShot(0, this, [this] { redraw(); });
}

void SettingsWindow::redraw() {
  redrawPending_ = false;
  const SettingsWindowSection section = model_.section();
  const int index = indexOf(section);
  // The row is selected again when it differs or its item lost the selection, for example after a
  // click that cleared it. Signals are blocked so that this does not call model_.select again.
  if (sidebar_->currentRow() != index || !sidebar_->item(index)->isSelected()) {
    const QSignalBlocker blocker(sidebar_);
    sidebar_->setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
  }
  pages_->setCurrentIndex(index);
  if (SettingsFormView* form = formView(section)) {
    // When the model gives no form, the view keeps what it last drew.
    if (auto shown = model_.form(section)) form->render(*shown);
  }
  redrawConfirmation();
}

void SettingsWindow::redrawConfirmation() {
  // The dialog is disconnected before it closes, so closing it from here does not run the finished
  // handler and call dismissDeleteAll.
  if (!model_.confirmsDelete()) {
    if (QMessageBox* dialog = confirmation_) {
      confirmation_ = nullptr;
      dialog->disconnect(this);
      dialog->close();
      dialog->deleteLater();
    }
    return;
  }
  // Only one confirmation dialog exists at a time.
  if (confirmation_) return;
  auto* dialog = new QMessageBox(QMessageBox::Warning, SettingsDeleteAllConfirmation::title,
                                 SettingsDeleteAllConfirmation::title, QMessageBox::NoButton, this);
  dialog->setInformativeText(SettingsDeleteAllConfirmation::message);
  // The dialog is window-modal and open() does not block: the answer comes through finished.
  dialog->setWindowModality(Qt::WindowModal);
  QPushButton* confirm =
      dialog->addButton(SettingsDeleteAllConfirmation::confirmTitle, QMessageBox::DestructiveRole);
  settings_style::makeDestructive(confirm);
  QPushButton* cancel =
      dialog->addButton(SettingsDeleteAllConfirmation::cancelTitle, QMessageBox::RejectRole);
  // Cancel is both the default and the escape button, so neither Enter nor Esc deletes.
  dialog->setDefaultButton(cancel);
  dialog->setEscapeButton(cancel);
  connect(dialog, &QMessageBox::finished, this, [this, dialog, confirm] {
    // However the dialog went, it is no longer asked; only its confirm button deletes.
    confirmation_ = nullptr;
    dialog->deleteLater();
    if (dialog->clickedButton() == confirm) {
      model_.confirmDeleteAll();
    } else {
      model_.dismissDeleteAll();
    }
  });
  confirmation_ = dialog;
  dialog->open();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // The model learns that its content disappeared before the window's owner is told that it will
  // close.
  model_.contentDisappeared();
  inputs_.windowWillClose();
  QWidget::closeEvent(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Redrawing on show picks up every change skipped while the window was hidden.
  redraw();
}

std::unique_ptr<SettingsWindowHost> makeSettingsWindow(SettingsWindowInputs inputs) {
  return std::make_unique<SettingsWindow>(std::move(inputs));
}

}  // namespace quorvane
