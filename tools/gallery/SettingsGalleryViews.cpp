/*
 * Builds the Settings window's gallery views, one per section and state. A Scene names the
 * section, a prepare function that adjusts the settings store and runtime model, and whether to
 * draw the delete-all confirmation. windowView captures a Scene and a size, and painting calls
 * paintWindow. paintWindow makes a new store on in-memory defaults and a runtime model set by
 * settle(), then lets prepare override both. It builds Editors with sample dictionary and snippet
 * entries, shows the window off screen, lets it process its events and renders it. Every paint
 * starts again from these steps, so pictures do not affect one another.
 */
#include "tools/gallery/SettingsGalleryViews.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QMessageBox>
#include <QPalette>
#include <QTemporaryDir>

#include "app/qt/SettingsWindow.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane::gallery {

namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using LaunchAtLoginStatus = SettingsRuntimeModel::LaunchAtLoginStatus;
using Section = SettingsWindowSection;

// What one picture shows: the section, and the settings and statuses it is drawn with.
struct Scene {
  // General is the default, so a Scene written as {} draws General, as the minimum-size view does.
  Section section = Section::general;
  // The default prepare changes nothing and leaves the settled runtime and default settings as
  // they are.
  std::function<void(SettingsStore&, SettingsRuntimeModel&)> prepare = [](SettingsStore&,
                                                                          SettingsRuntimeModel&) {};
  // When set, the picture shows the window with its delete-all dialog drawn over a dimmed copy.
  bool confirmsDelete = false;
};

// A runtime model as it reads on a working machine after the first refresh.
void settle(SettingsRuntimeModel& runtime) {
  // Gives the three permission statuses and the model a ready status. It also fills the model
  // folder, two input devices whose third field is true, and the hands-free and history lines.
  // Scenes then change only what differs from this.
  runtime.inputMonitoringStatus.set(ServiceStatus::ready("Granted"));
  runtime.microphoneStatus.set(ServiceStatus::ready("Granted"));
  runtime.accessibilityStatus.set(ServiceStatus::ready("Granted"));
  runtime.modelStatus.set(ServiceStatus::ready("Ready"));
  runtime.modelFolder.set("/home/ada/.local/share/Quorvane/models/openai/whisper-base");
  runtime.audioDevices.set({{"alsa_input.usb-Blue_Yeti", "Yeti Stereo Microphone", true},
                            {"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio", true}});
  runtime.handsFreeStatus.set("Hands-free shortcut: ready");
  runtime.historyStatus.set("Saved 24 transcripts");
}

// Editor models loaded from documents in a temporary folder, on a main loop that the picture
// turns itself.
struct Editors {
  // Both models get stores on files inside the temporary folder, and each store's worker queue is
  // an InlineWorkerQueue. Work posted to the ManualExecutor runs only when runUntilIdle is called.
  // Draining it after load and after each save makes each step finish before the next begins.
  // Without those calls the window could render before the lists are filled.
  Editors() {
    const std::filesystem::path dictionaryPath = folder.filePath("dictionary.json").toStdString();
    const std::filesystem::path snippetsPath = folder.filePath("snippets.json").toStdString();
    dictionary = makeDictionaryEditorModel({executor, worker}, nullptr, [dictionaryPath] {
      return std::make_shared<DictionaryStore>(dictionaryPath,
                                               std::make_shared<platform::InlineWorkerQueue>());
    });
    snippets = makeSnippetEditorModel({executor, worker}, nullptr, [snippetsPath] {
      return std::make_shared<SnippetStore>(snippetsPath,
                                            std::make_shared<platform::InlineWorkerQueue>());
    });
    dictionary->load();
    snippets->load();
    executor->runUntilIdle();
    // Three dictionary words, one of them disabled, so the list shows both enabled and disabled
    // rows.
    for (auto item :
         {DictionaryStore::Item{.preferred = "Quorvane", .aliases = {"cor vane", "quor vain"}},
          DictionaryStore::Item{.preferred = "Kilimanjaro"},
          DictionaryStore::Item{
              .preferred = "Zürich", .aliases = {"zurich", "zuerich"}, .isEnabled = false}}) {
      dictionary->save(item);
      executor->runUntilIdle();
    }
    for (auto item :
         {SnippetStore::Item{.trigger = "sign off", .replacement = "Best regards,\nAda Lovelace"},
          SnippetStore::Item{.trigger = "my address",
          .replacement = "221B Baker Street, London NW1 6XE"}}) {
      snippets->save(item);
      executor->runUntilIdle();
    }
  }

  // Declared first, so it is constructed before the models and destroyed after them. QTemporaryDir
  // deletes its directory on destruction, so each picture's files go away with its Editors.
  QTemporaryDir folder;
  // Shared by both models; nothing posted to it runs until runUntilIdle is called.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  std::shared_ptr<DictionaryEditorModel> dictionary;
  std::shared_ptr<SnippetEditorModel> snippets;
};

void paintWindow(QPainter& painter, const Scene& scene, QSize size) {
  // A store on in-memory defaults writes nothing to the user's real settings.
  auto store = std::make_shared<SettingsStore>(std::make_shared<platform::InMemoryDefaults>());
  SettingsRuntimeModel runtime;
  settle(runtime);
  // Runs after settle so a scene overrides the settled values, and before the window is built.
  scene.prepare(*store, runtime);
  // Built per paint, so every picture starts from a new temporary folder holding the same five
  // items.
  Editors editors;
  SettingsWindow window({.store = store,
                         .runtime = &runtime,
                         .actions = {},
                         .dictionary = editors.dictionary,
                         .snippets = editors.snippets});
  // The section is chosen before show(), so the first layout is of the requested page.
  window.model().select(scene.section);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.resize(size);
  window.show();
  // The second pass handles events posted while the first ran, such as those that follow layout
  // changes, before the window is drawn.
  window.redraw();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  window.render(&painter, QPoint(), QRegion(),
                QWidget::DrawWindowBackground | QWidget::DrawChildren);
  if (scene.confirmsDelete) {
    // Asks the model for the delete-all confirmation the way the Delete All button would, then
    // lets the window process the same events again so the dialog exists.
    window.model().requestDeleteAll();
    window.redraw();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // When no dialog is returned, the picture keeps just the window already drawn.
    if (QMessageBox* dialog = window.deleteConfirmation()) {
      dialog->adjustSize();
      const QSize dialogSize = dialog->size();
      // The dialog is centred across and placed 60 pixels from the top. For example, a 400-wide
      // dialog in a 700-wide picture starts at x = 150.
      const QPoint origin((size.width() - dialogSize.width()) / 2, 60);
      // Dims the whole window already drawn with black at alpha 60 of 255, as a modal sheet would.
      painter.fillRect(QRect(QPoint(), size), QColor(0, 0, 0, 60));
      dialog->render(&painter, origin, QRegion(),
                     QWidget::DrawWindowBackground | QWidget::DrawChildren);
      painter.setPen(dialog->palette().color(QPalette::Mid));
      // Shrinking by one pixel keeps the one-pixel outline inside the dialog's rectangle, since
      // drawRect with a pen covers width + 1 pixels.
      painter.drawRect(QRect(origin, dialogSize).adjusted(0, 0, -1, -1));
      // Drops every connection from the dialog's signals, so nothing it emits afterwards reaches
      // the window's model.
      dialog->disconnect();
    }
  }
  window.hide();
}

// The default size is the window's own kWidth by kHeight. The lambda copies scene and size, so the
// prepare function lives with the view.
GalleryView windowView(std::string name, std::string description, Scene scene,
                       QSize size = QSize(SettingsWindow::kWidth, SettingsWindow::kHeight)) {
  return GalleryView{std::move(name), std::move(description), size,
                     [scene, size](QPainter& painter) { paintWindow(painter, scene, size); }};
}

}  // namespace

std::vector<GalleryView> settingsGalleryViews() {
  // Long forms are drawn tall enough to show every row.
  const QSize tall(SettingsWindow::kWidth, 760);
  return {
      windowView("settings-general", "Settings window, General, launch at login on",
                 {.prepare =
                      [](SettingsStore& store, SettingsRuntimeModel& runtime) {
                        runtime.launchAtLogin.set(LaunchAtLoginStatus::enabled());
                        store.setHandsFreeEnabled(true);
                        store.setInteractionSoundsEnabled(true);
                      }},
                 tall),
      windowView("settings-general-login-refused",
                 "Settings window, General, while a dictation runs, with the login item switched "
                 "off by the desktop and a failed change",
                 {.prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        runtime.launchAtLogin.set(LaunchAtLoginStatus::requiresApproval());
                        runtime.launchAtLoginError.set(
                            "The autostart folder could not be written: Permission denied");
                        runtime.isBusy.set(true);
                      }},
                 tall),
      windowView(
          "settings-audio", "Settings window, Audio, with a preferred microphone that is unplugged",
          {.section = Section::audio,
           .prepare =
               [](SettingsStore& store, SettingsRuntimeModel& runtime) {
                 store.setInputDeviceUID("alsa_input.usb-Rode_NT-USB");
                 // Copies the settled list and appends to it, so the two settled devices stay
                 // listed. The appended device has the UID just chosen as preferred and false in
                 // its third field.
                 auto devices = runtime.audioDevices.get();
                 devices.push_back({"alsa_input.usb-Rode_NT-USB", "Selected microphone", false});
                 runtime.audioDevices.set(devices);
               }}),
      windowView("settings-audio-testing", "Settings window, Audio, during the microphone test",
                 {.section = Section::audio,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        // Previewing with a fixed input level draws the test in progress with its
                        // level meter filled partway.
                        runtime.isPreviewing.set(true);
                        runtime.inputLevel.set(0.62);
                      }}),
      windowView("settings-audio-no-microphone", "Settings window, Audio, without an input to test",
                 {.section = Section::audio,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        // An empty device list and an unavailable microphone leave the test with
                        // no input.
                        runtime.audioDevices.set({});
                        runtime.microphoneStatus.set(ServiceStatus::unavailable(
                            "Check that PulseAudio or PipeWire has an input before testing"));
                      }}),
      windowView("settings-transcription", "Settings window, Transcription, model ready",
                 {.section = Section::transcription,
                  .prepare =
                      [](SettingsStore& store, SettingsRuntimeModel&) {
                        store.setLanguage(SettingsStore::Language::japanese);
                      }}),
      windowView("settings-transcription-retry",
                 "Settings window, Transcription, after a failed model load",
                 {.section = Section::transcription,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        runtime.modelStatus.set(ServiceStatus::error(
                            "The model hub could not be reached and the model folder is "
                            "incomplete: tokenizer.json is missing."));
                        // Together with the error status, this draws the page with the model-load
                        // retry available.
                        runtime.canRetryModelLoad.set(true);
                      }}),
      windowView("settings-output",
                 "Settings window, Output, without assistive technologies, after a copy",
                 {.section = Section::output,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        runtime.accessibilityStatus.set(ServiceStatus::unavailable(
                            "Enable assistive technologies to allow automatic insertion"));
                        runtime.outputStatus.set(ServiceStatus::ready(
                            "Copied to clipboard. The focused app or text field changed during "
                            "transcription."));
                      }}),
      windowView("settings-output-no-settings-program",
                 "Settings window, Output, after Open Accessibility Settings found no program",
                 {.section = Section::output,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        runtime.accessibilityStatus.set(ServiceStatus::unavailable(
                            "Enable assistive technologies to allow automatic insertion"));
                        runtime.outputStatus.set(ServiceStatus::ready(
                            "Copied to clipboard. Automatic insertion needs assistive "
                            "technologies: turn them on in the desktop's accessibility settings, "
                            "or on GNOME-like desktops run gsettings set "
                            "org.gnome.desktop.interface toolkit-accessibility true"));
                        runtime.accessibilitySettingsProblem.set(
                            "No accessibility settings program was found.");
                      }}),
      windowView("settings-privacy-no-settings-programs",
                 "Settings window, Privacy, after both settings buttons found no program",
                 {.section = Section::privacy,
                  .prepare =
                      [](SettingsStore&, SettingsRuntimeModel& runtime) {
                        // Both settings problems are set at once. The view's 900-pixel height is
                        // the tallest used, so both problem lines fit.
                        runtime.soundSettingsProblem.set("No sound settings program was found.");
                        runtime.accessibilitySettingsProblem.set(
                            "No accessibility settings program was found.");
                      }},
                 QSize(SettingsWindow::kWidth, 900)),
      windowView("settings-privacy", "Settings window, Privacy, saving history",
                 {.section = Section::privacy,
                  .prepare =
                      [](SettingsStore& store, SettingsRuntimeModel& runtime) {
                        store.setRetention(SettingsStore::RetentionPolicy::sevenDays);
                        runtime.cleanupStatus.set(
                            ServiceStatus::ready("Cleanup complete: 3 recording(s) deleted"));
                      }},
                 QSize(SettingsWindow::kWidth, 820)),
      windowView("settings-privacy-history-off",
                 "Settings window, Privacy, history off, while recordings are being deleted",
                 {.section = Section::privacy,
                  .prepare =
                      [](SettingsStore& store, SettingsRuntimeModel& runtime) {
                        // History off, busy and a cleanup error are combined so one picture shows
                        // the page's disabled and failure states together.
                        store.setSaveTranscriptHistory(false);
                        runtime.isBusy.set(true);
                        runtime.cleanupStatus.set(ServiceStatus::error(
                            "The recordings folder is unavailable or unsafe."));
                        runtime.inputMonitoringStatus.set(ServiceStatus::unavailable(
                            "Input Monitoring is required for Fn in other apps"));
                      }},
                 QSize(SettingsWindow::kWidth, 820)),
      windowView("settings-privacy-default-size",
                 "Settings window, Privacy, at the window's own size",
                 {.section = Section::privacy}),
      windowView("settings-delete-confirmation",
                 "Settings window, the confirmation before every recording is deleted",
                 {.section = Section::privacy, .confirmsDelete = true}),
      windowView("settings-dictionary", "Settings window, Dictionary, with words",
                 {.section = Section::dictionary}),
      windowView("settings-snippets", "Settings window, Snippets, with snippets",
                 {.section = Section::snippets}),
      windowView("settings-minimum-size", "Settings window, General, at its smallest size", {},
                 QSize(SettingsWindow::kMinimumWidth, SettingsWindow::kMinimumHeight)),
  };
}

}  // namespace quorvane::gallery
