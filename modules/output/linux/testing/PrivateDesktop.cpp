/*
 * Starts Xvfb and then openbox with posix_spawnp, against one deadline shared by both steps. First
 * it waits for Xvfb to report its display number through a pipe, then for openbox to set
 * _NET_SUPPORTING_WM_CHECK on the root window. start writes DISPLAY into this process's
 * environment, which later children inherit through environ. The destructor stops the window
 * manager before the server, each by SIGTERM and a wait.
 */
#include "modules/output/linux/testing/PrivateDesktop.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 because a negative timeout would make poll wait without end.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The arguments are taken by value so that data() yields the writable char pointers argv needs.
// They stay alive until posix_spawnp returns, and PATH is searched for the program; the answer is
// -1 when the spawn fails.
pid_t spawn(std::vector<std::string> arguments, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Skips ids of 0 or below and resets to -1, so a failed spawn or a second call does nothing.
// Waiting reaps the child.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// One item of any type is enough: openbox is ready once the property exists on the root window.
bool windowManagerRuns(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool found =
      XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                         &type, &format, &items, &remaining, &data) == Success &&
      items > 0;
  if (data) XFree(data);
  return found;
}

}  // namespace

PrivateDesktop::~PrivateDesktop() {
  stop(windowManager_);
  stop(server_);
}

bool PrivateDesktop::startWhereADisplayIs() {
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY answers false quietly; only a failed start is reported on standard
  // error.
  if (!display || !*display) return false;
  if (start()) return true;
  std::fprintf(stderr, "%s\n", error_.c_str());
  return false;
}

bool PrivateDesktop::start(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int pipe[2];
  // Close-on-exec keeps both pipe ends out of children. dup2 clears that flag on the copy, so only
  // Xvfb's descriptor 3 stays open.
  if (pipe2(pipe, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return false;
  }
  // The server writes its display number to descriptor 3 once it accepts connections.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  &actions);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read returns end-of-file once Xvfb exits or closes its
  // end, ending the loop before the deadline.
  close(pipe[1]);
  std::string number;
  for (;;) {
    pollfd readable{pipe[0], POLLIN, 0};
    // The loop stops on a failed spawn, a timeout, end-of-file or a newline. For the output "99\n"
    // the number is "99" and the display is ":99".
    if (server_ <= 0 || poll(&readable, 1, remainingMs(deadline)) <= 0) break;
    char c = 0;
    if (read(pipe[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(pipe[0]);
  // Whatever was started so far is left for the destructor to stop.
  if (number.empty()) {
    error_ = "Xvfb did not start";
    return false;
  }
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);

  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  windowManager_ = spawn({"openbox", "--sm-disable"}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (windowManager_ <= 0) {
    error_ = "openbox did not start";
    return false;
  }

  // Ready when the window manager announces itself on the root window.
  Display* x = XOpenDisplay(display_.c_str());
  if (!x) {
    error_ = "cannot open " + display_;
    return false;
  }
  // Property changes are selected before the first check, so one made between the check and the
  // wait still wakes the loop.
  XSelectInput(x, DefaultRootWindow(x), PropertyChangeMask);
  bool ready = windowManagerRuns(x);
  while (!ready) {
    pollfd readable{ConnectionNumber(x), POLLIN, 0};
    // XPending is asked first because Xlib may already hold read events in its queue, where poll
    // on the socket would not see them.
    if (XPending(x) == 0 && poll(&readable, 1, remainingMs(deadline)) <= 0) break;
    // The events are discarded: only their arrival matters, and the property is read again after
    // each batch.
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
    }
    ready = windowManagerRuns(x);
  }
  XCloseDisplay(x);
  if (!ready) error_ = "openbox did not come up";
  return ready;
}

bool PrivateDesktop::setShiftHeld(bool held) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const KeyCode shift = XKeysymToKeycode(x, XK_Shift_L);
  // A press stays in effect after the connection closes until a later call with false releases it.
  const bool sent = shift != 0 && XTestFakeKeyEvent(x, shift, held ? True : False, CurrentTime);
  XSync(x, False);
  XCloseDisplay(x);
  return sent;
}

}  // namespace quorvane::testing
