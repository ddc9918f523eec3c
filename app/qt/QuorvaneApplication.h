#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/AppDelegate.h"
#include "platform/foundation/AppPaths.h"

class QSocketNotifier;

namespace platform {
class QtMainExecutor;
class ThreadPoolQueue;
}  // namespace platform

namespace quorvane {

class EscapeKeyMonitors;
class HistoryWindow;
class TrayMenu;
struct LiveHotkeyRegistry;

// The running application: every live layer made and connected to the application delegate,
// the tray menu, the hot-key connection served by the event loop. Needs a QApplication.
class QuorvaneApplication final {
 public:
  struct Options {
    platform::AppPaths paths = platform::AppPaths::fromEnvironment();
    // The Settings and History windows, which their own code builds; until then each logs.
    std::function<void(AppDelegate&)> showSettingsWindow;
    std::function<void(AppDelegate&)> showHistoryWindow;
  };

  explicit QuorvaneApplication(Options options);
  ~QuorvaneApplication();
  QuorvaneApplication(const QuorvaneApplication&) = delete;
  QuorvaneApplication& operator=(const QuorvaneApplication&) = delete;

  // The launch sequence, once the event loop is about to run. Without a system tray the Settings
  // window opens, as the only way to History and Quit.
  void launch();
  // Ends what is in flight before the process quits; safe to call twice.
  void terminate();
  // Another start of the application was answered: the Settings window is shown.
  void anotherStartAnswered();

  AppDelegate& delegate() { return *delegate_; }
  TrayMenu& tray() { return *tray_; }

 private:
  // Made once; closing it only hides it.
  void showHistoryWindow();

  Options options_;
  std::shared_ptr<platform::QtMainExecutor> executor_;
  std::shared_ptr<platform::ThreadPoolQueue> workers_;
  std::unique_ptr<LiveHotkeyRegistry> hotkeys_;
  std::unique_ptr<QSocketNotifier> hotkeyEvents_;
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<TrayMenu> tray_;
  std::unique_ptr<HistoryWindow> historyWindow_;
  bool terminated_ = false;
  std::string fnShortcutTitle_;
};

// Shows `file` selected in the file manager, or its folder when no file manager answers;
// `unavailable` runs when neither can be shown.
void revealFileInFileManager(
    const std::filesystem::path& file, std::function<void()> unavailable = [] {});

}  // namespace quorvane
