/*
 * Tracks whether the X displays sleep and reports each change as a lifecycle event. start() opens
 * a private Xlib connection, checks for the MIT-SCREEN-SAVER and DPMS extensions, subscribes to
 * screen saver notifications and takes initial readings. The constructor then starts a thread
 * running run(). That thread drains pending X events into the readings, re-reads the DPMS level,
 * and passes the readings through DisplaySleepTracker, which emits only on changes. The destructor
 * wakes the thread through a pipe and joins it before the connection is closed.
 */
#include "app/qt/X11DisplaySleep.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace quorvane {

// A missing power level counts as awake, so without DPMS only the screen saver decides; standby
// with the saver off still counts as asleep.
bool displaysAsleep(const DisplayPowerReadings& readings) {
  return readings.screenSaverOn ||
         (readings.powerLevel && *readings.powerLevel != DisplayPowerReadings::PowerLevel::on);
}

std::optional<LifecycleEvent> DisplaySleepTracker::observe(const DisplayPowerReadings& readings) {
  const bool asleep = displaysAsleep(readings);
  // Repeated readings in the same state emit nothing; the first asleep reading after construction
  // emits screensDidSleep.
  if (asleep == asleep_) return std::nullopt;
  asleep_ = asleep;
  return asleep ? LifecycleEvent::screensDidSleep : LifecycleEvent::screensDidWake;
}

struct X11DisplaySleepWatcher::Connection {
  Display* display = nullptr;
  bool hasScreenSaver = false;
  int screenSaverEvent = 0;
  bool hasDpms = false;
  DisplayPowerReadings readings;

  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }

  // Queried afresh on each loop pass; a failed DPMSInfo call, or DPMS switched off, yields no
  // level, which counts as awake.
  std::optional<DisplayPowerReadings::PowerLevel> powerLevel() const {
    if (!hasDpms) return std::nullopt;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled) || !enabled) return std::nullopt;
    switch (level) {
      case DPMSModeStandby:
        return DisplayPowerReadings::PowerLevel::standby;
      case DPMSModeSuspend:
        return DisplayPowerReadings::PowerLevel::suspend;
      case DPMSModeOff:
        return DisplayPowerReadings::PowerLevel::off;
      // DPMSModeOn and any unrecognised mode both map to on.
      default:
        return DisplayPowerReadings::PowerLevel::on;
    }
  }
};

std::unique_ptr<X11DisplaySleepWatcher> X11DisplaySleepWatcher::start(
    const std::string& displayName, std::function<void(LifecycleEvent)> handler,
    std::chrono::milliseconds dpmsInterval) {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (connection->display == nullptr) return nullptr;
  Display* display = connection->display;
  int error = 0;
  connection->hasScreenSaver =
      XScreenSaverQueryExtension(display, &connection->screenSaverEvent, &error) != 0;
  int dpmsEvent = 0;
  connection->hasDpms =
      DPMSQueryExtension(display, &dpmsEvent, &error) != 0 && DPMSCapable(display) != 0;
  // At least one extension is needed to tell sleep; with neither, no watcher is made and the
  // Connection destructor closes the display.
  if (!connection->hasScreenSaver && !connection->hasDpms) return nullptr;
  if (connection->hasScreenSaver) {
    XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
        // If the query fails, the saver stays taken as off.
        connection->readings.screenSaverOn = info->state == ScreenSaverOn;
      }
      XFree(info);
    }
  }
  connection->readings.powerLevel = connection->powerLevel();
  // Flushes the select-input request so the server starts sending notify events before the thread
  // begins waiting.
  XFlush(display);
  return std::make_unique<X11DisplaySleepWatcher>(std::move(connection), std::move(handler),
                                                  dpmsInterval);
}

X11DisplaySleepWatcher::X11DisplaySleepWatcher(std::unique_ptr<Connection> connection,
                                               std::function<void(LifecycleEvent)> handler,
                                               std::chrono::milliseconds dpmsInterval)
    : connection_(std::move(connection)),
      handler_(std::move(handler)),
      dpmsInterval_(dpmsInterval) {
  // If the pipe cannot be made, both ends stay -1 and run() polls only the X descriptor.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

X11DisplaySleepWatcher::~X11DisplaySleepWatcher() {
  // One byte on the pipe ends run()'s poll so the join below returns; the write's result is
  // ignored.
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void X11DisplaySleepWatcher::run() {
  Display* display = connection_->display;
  DisplaySleepTracker tracker;
  auto report = [&] {
    // Calls the handler only when the tracker sees a change, so the first report() sends
    // screensDidSleep only if the displays already sleep.
    if (const auto event = tracker.observe(connection_->readings)) handler_(*event);
  };
  report();
  pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // Without DPMS nothing changes between X events, so poll waits with no limit (-1); with it, poll
  // wakes every dpmsInterval, 2000 ms by default, to re-read the level.
  const int timeout = connection_->hasDpms ? static_cast<int>(dpmsInterval_.count()) : -1;
  for (;;) {
    // Events Xlib has already read are not announced by the descriptor.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (connection_->hasScreenSaver &&
          event.type == connection_->screenSaverEvent + ScreenSaverNotify) {
        const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
        // Cycling keeps the saver on.
        if (notify.state != ScreenSaverCycle) {
          connection_->readings.screenSaverOn = notify.state == ScreenSaverOn;
        }
      }
    }
    connection_->readings.powerLevel = connection_->powerLevel();
    report();
    // An interrupted poll just loops again; any other poll failure ends the thread.
    if (poll(watched, wake_[0] >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return;
    // A byte on the wake pipe means the watcher is being destroyed.
    if ((watched[1].revents & POLLIN) != 0) return;
    // An error or hang-up on the X connection ends watching; no further events are reported.
    if ((watched[0].revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

}  // namespace quorvane
