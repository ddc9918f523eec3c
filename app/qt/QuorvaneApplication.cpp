/*
 * Builds the live application and wires it into the application delegate. The constructor makes
 * the main-thread executor, a two-thread worker pool, the hot-key registry, the recorder, the
 * pasteboard and the text output. It hands them to AppDelegate::create as Collaborators, many of
 * them factories the delegate runs later, and as a Shell of callbacks back into this object. The
 * hot-key registry's events reach the Qt event loop through a socket notifier on its file
 * descriptor. launch() must run after construction and before the loop, and terminate() ends the
 * delegate's work at most once.
 */
#include "app/qt/QuorvaneApplication.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include "app/dictation/AppLogger.h"
#include "app/history/linux/HistoryLiveServices.h"
#include "app/qt/DesktopServices.h"
#include "app/qt/EscapeKeyMonitors.h"
#include "app/qt/HistoryWindow.h"
#include "app/qt/LinuxLifecycleEvents.h"
#include "app/qt/TrayMenu.h"
#include "modules/feedback/qt/LiveFeedbackOverlay.h"
#include "modules/hotkey/ShortcutNames.h"
#include "modules/hotkey/linux/LiveHotkeyRegistry.h"
#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/recorder/linux/LiveRecorder.h"
#include "modules/transcriber/LiveDaziviziDriver.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/qt/QtMainExecutor.h"
#include "platform/qt/QtPasteboard.h"

namespace quorvane {
namespace {

QUrl fileUrl(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

}  // namespace

void revealFileInFileManager(const std::filesystem::path& file, std::function<void()> unavailable) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes a list of URIs to select and a startup id, sent here as an empty string.
  call << QStringList{fileUrl(file).toString()} << QString();
  // The watcher is parented to the application instance so that it outlives this function; the
  // finished handler deletes it, and the call gives up after 2000 ms.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000),
                                              QCoreApplication::instance());
  const QUrl folder = fileUrl(file.parent_path());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [folder, unavailable](QDBusPendingCallWatcher* done) {
                     // The folder is opened only when the D-Bus call failed or timed out, and
                     // `unavailable` runs only when that also fails and the callback is non-empty.
                     if (done->isError() && !QDesktopServices::openUrl(folder) && unavailable) {
                       unavailable();
                     }
                     done->deleteLater();
                   });
}

QuorvaneApplication::QuorvaneApplication(Options options)
    : options_(std::move(options)),
      executor_(std::make_shared<platform::QtMainExecutor>()),
      workers_(std::make_shared<platform::ThreadPoolQueue>(2)) {
  // The data folder must exist before the history store and transcriber factories below are given
  // paths inside it.
  platform::ensurePrivateFolder(options_.paths.dataFolder());
  const platform::TaskEnvironment tasks{executor_, workers_};
  auto clock = std::make_shared<platform::SystemClock>();

  hotkeys_ = std::make_unique<LiveHotkeyRegistry>(makeLiveHotkeyRegistry(executor_));
  // A negative descriptor means the registry has nothing to watch; no notifier is made, and
  // hot-key events are then never read by the event loop.
  if (hotkeys_->events->fileDescriptor() >= 0) {
    hotkeyEvents_ = std::make_unique<QSocketNotifier>(hotkeys_->events->fileDescriptor(),
                                                      QSocketNotifier::Read);
    // The handler captures the events object by shared pointer, not `this`, so it does not depend
    // on the application's lifetime.
    QObject::connect(hotkeyEvents_.get(), &QSocketNotifier::activated,
                     [events = hotkeys_->events] { events->processPendingEvents(); });
  }
  auto recorder = makeLiveRecorder({executor_, workers_, clock}, options_.paths);
  auto pasteboard = std::make_shared<platform::QtPasteboard>();
  auto output = makeLiveTextOutput(executor_);
  EscapeKeyMonitors escape(hotkeys_->events);
  const FnKeyNames fnKey = fnKeyNames(hotkeys_->events->fnIsRightControl());
  fnShortcutTitle_ = std::string(fnKey.shortcutTitle);
  const platform::AppPaths paths = options_.paths;

  // The factories capture shared pointers and paths by value, so they hold no reference to this
  // object when the delegate runs them later.
  AppDelegate::Collaborators collaborators{
      .tasks = tasks,
      .clock = clock,
      .hotkeys = hotkeys_->registry,
      .recorder = recorder,
      .output = output,
      .feedbackController =
          makeDictationFeedbackController(executor_, FeedbackPosition::bottom, false, std::nullopt,
                                          nullptr, std::string(fnKey.keyCap)),
      .makeFeedbackController =
          [executor = executor_, keyCap = std::string(fnKey.keyCap)](FeedbackPosition position,
                                                                     bool sounds) {
            // Each call makes a new controller for the given position and sound choice, with the
            // same key cap as the first one.
            return makeDictationFeedbackController(executor, position, sounds, std::nullopt,
                                                   nullptr, keyCap);
          },
      .lifecycle = LinuxLifecycleEvents::forThisSession(),
      .makeHistoryServices = [tasks] { return liveHistoryViewModelServices(tasks); },
      .makeSettings =
          [recorder, output, tasks, paths, executor = executor_,
           registry = hotkeys_->registry](SettingsBridge::CoreQueries core) {
            auto store = std::make_shared<SettingsStore>(
                std::make_shared<platform::JsonFileDefaults>(paths.defaultsFile()));
            return SettingsBridge::create(recorder, registry, output, std::move(core),
                                          liveSettingsBridgeEnvironment(executor, tasks, paths),
                                          std::move(store));
          },
      .makeTranscriber =
          [tasks, paths] {
            return DaziviziTranscriber::create(
                tasks, makeLiveDaziviziDriver(modelEndpointFromEnvironment()),
                DaziviziTranscriber::defaultModelName(), paths.dataFolder());
          },
      .openHistoryStore =
          [paths] { return std::make_shared<HistoryStore>(paths.historyDatabase()); },
      .snapshot = {},
  };
  AppDelegate::Shell shell{
      .installEscape = escape.installCallback(),
      .removeEscape = escape.removeCallback(),
      .revealFile =
          [this](const std::filesystem::path& file) {
            // The reply arrives on a later turn, so the delegate is held weakly and nothing is
            // shown if it is gone by then.
            revealFileInFileManager(file, [weak = std::weak_ptr<AppDelegate>(delegate_)] {
              if (auto delegate = weak.lock()) {
                delegate->showDesktopUnavailable("No file manager is available.");
              }
            });
          },
      .pasteboard = pasteboard,
      .showSettingsWindow =
          [this] {
            // A window supplied through Options takes precedence over the delegate's own Settings
            // window.
            if (options_.showSettingsWindow) {
              options_.showSettingsWindow(*delegate_);
            } else {
              delegate_->settings()->show();
            }
          },
      .showHistoryWindow =
          [this] {
            if (options_.showHistoryWindow) {
              options_.showHistoryWindow(*delegate_);
            } else {
              showHistoryWindow();
            }
          },
  };
  // The shell callbacks read `delegate_` through `this`, so none of them may run before this
  // assignment.
  delegate_ = AppDelegate::create(std::move(collaborators), std::move(shell));
}

// terminate() goes first and does nothing if it already ran. The History window, the tray and the
// notifier are released before the executor is closed.
QuorvaneApplication::~QuorvaneApplication() {
  terminate();
  historyWindow_.reset();
  tray_.reset();
  hotkeyEvents_.reset();
  executor_->close();
}

void QuorvaneApplication::launch() {
  // The tray must exist before applicationDidFinishLaunching, and whether it is shown is checked
  // only afterwards.
  tray_ = std::make_unique<TrayMenu>(delegate_);
  // Quit from the Settings window ends the Qt event loop.
  delegate_->settings()->quitApplication = [] { QCoreApplication::quit(); };
  delegate_->settings()->runtime().fnShortcutTitle.set(fnShortcutTitle_);
  delegate_->applicationDidFinishLaunching();
  if (!tray_->isShown()) {
    // Without the menu only the Settings window reaches History and Quit: it opens now and says
    // so, and a later start of Quorvane brings it back.
    appLogger().notice(
        "[app] the desktop shows no tray icons; the Settings window is shown in place of the menu");
    delegate_->settings()->runtime().statusMenuUnavailable.set(true);
    delegate_->showSettings();
  }
  // The connection lives as long as qApp, so the delegate is held weakly and state changes after
  // it is gone are ignored.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                   [weak = std::weak_ptr<AppDelegate>(delegate_)](Qt::ApplicationState state) {
                     auto delegate = weak.lock();
                     if (!delegate) return;
                     if (state == Qt::ApplicationActive) {
                       delegate->applicationDidBecomeActive();
                     } else {
                       delegate->applicationDidResignActive();
                     }
                   });
}

void QuorvaneApplication::showHistoryWindow() {
  // The window is made on the first request only; later requests just show it, raise it and give
  // it the focus.
  if (!historyWindow_) {
    historyWindow_ = std::make_unique<HistoryWindow>(delegate_->historyModel());
    historyWindow_->setWindowTitle(QStringLiteral("Quorvane History"));
    historyWindow_->resize(960, 600);
    if (const auto* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // Centres it on the primary screen's free area, only when it is first made. For example, an
      // area of 1920×1040 at the origin has its centre at (959, 519), and a 960×600 rect has its
      // centre at (479, 299), so the window moves to (480, 220).
      historyWindow_->move(area.center() - historyWindow_->rect().center());
    }
  }
  historyWindow_->show();
  historyWindow_->raise();
  historyWindow_->activateWindow();
}

void QuorvaneApplication::terminate() {
  // A second call returns here, so applicationWillTerminate runs at most once.
  if (terminated_) return;
  terminated_ = true;
  delegate_->applicationWillTerminate();
}

void QuorvaneApplication::anotherStartAnswered() {
  appLogger().info("[app] another start of Quorvane was answered by this one");
  // The user started Quorvane again: show where its settings are, tray or not.
  QTimer::singleShot(0, qApp, [weak = std::weak_ptr<AppDelegate>(delegate_)] {
    if (auto delegate = weak.lock()) delegate->showSettings();
  });
}

}  // namespace quorvane
