// The overlay panel on a real X server with a window manager (the private test server runs
// openbox): it must never take the focus, must float above the window the user works in, and must
// let clicks through to it. Skipped without a display or a window manager.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QGuiApplication>

#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/qt/NonactivatingPanel.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The application on the X server, when there is one. Made before the first test and destroyed
// after the last, while Qt's own globals are still alive.
class X11Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr) return;
    XCloseDisplay(probe);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    application() = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application().reset(); }

  static std::unique_ptr<QApplication>& application() {
    static std::unique_ptr<QApplication> app;
    return app;
  }

 private:
  int argc_ = 1;
  char name_[19] = "feedback_x11_tests";
  char* argv_[2] = {name_, nullptr};
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new X11Environment);

class PanelOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!X11Environment::application()) GTEST_SKIP() << "no X display";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    root = DefaultRootWindow(display);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      GTEST_SKIP() << "the X server has no XTest";
    }
    if (windowProperty(root, atom("_NET_SUPPORTING_WM_CHECK")) == None) {
      GTEST_SKIP() << "no window manager on the X server";
    }
    XSelectInput(display, root, PropertyChangeMask);

    panel = std::make_shared<NonactivatingPanel>(
        viewModel, std::make_shared<testing::SettableReducedMotion>(),
        std::make_shared<TaskFeedbackScheduler>(executor, clock), clock);
    panelWindow = static_cast<Window>(panel->winId());
    XSelectInput(display, panelWindow, StructureNotifyMask);
    XFlush(display);
  }

  void TearDown() override {
    if (panel) panel->orderOut();
    panel.reset();
    if (display == nullptr) return;
    for (Window window : ownWindows) XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  Window windowProperty(Window window, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window value = None;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_WINDOW && format == 32 && count == 1) {
        value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      }
      XFree(data);
    }
    return value;
  }

  Window activeWindow() { return windowProperty(root, atom("_NET_ACTIVE_WINDOW")); }

  Window inputFocus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
  }

  // Serves Qt and reads this connection's events until `done` holds; false after the deadline.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      QCoreApplication::processEvents();
      executor->runUntilIdle();
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        events.push_back(event);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Qt reads its own connection on another thread, so wake up now and then to serve it.
      pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
      poll(&descriptor, 1, 10);
    }
  }

  bool received(int type, Window window) const {
    for (const auto& event : events) {
      if (event.type == type && event.xany.window == window) return true;
    }
    return false;
  }

  // A plain top-level window of this test, mapped, managed and made the active window.
  Window openActiveWindow(int x, int y, int width, int height) {
    const int screen = DefaultScreen(display);
    const Window window =
        XCreateSimpleWindow(display, root, x, y, width, height, 0, BlackPixel(display, screen),
                            WhitePixel(display, screen));
    ownWindows.push_back(window);
    XStoreName(display, window, "overlay test window");
    XSizeHints position{};
    position.flags = USPosition | USSize;
    position.x = x;
    position.y = y;
    position.width = width;
    position.height = height;
    XSetWMNormalHints(display, window, &position);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, window, &hints);
    XSelectInput(display, window, StructureNotifyMask | ButtonPressMask);
    XMapWindow(display, window);
    XFlush(display);
    EXPECT_TRUE(waitFor([&] { return received(MapNotify, window); })) << "never mapped";

    // Ask the window manager to activate it, as a pager would.
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    request.xclient.format = 32;
    request.xclient.data.l[0] = 2;
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(display);
    EXPECT_TRUE(waitFor([&] { return activeWindow() == window && inputFocus() == window; }))
        << "never became the active window";
    return window;
  }

  // The window's place among the root's children, bottom first (its frame's, when managed).
  int stackingIndex(Window window) {
    Window top = window;
    for (;;) {
      Window rootReturn = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, top, &rootReturn, &parent, &children, &count)) return -1;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == None) break;
      top = parent;
    }
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display, root, &rootReturn, &parent, &children, &count);
    int index = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == top) index = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
    return index;
  }

  // Shows the panel, listening, centred over `window`, and waits until it is on the screen.
  void showPanelOver(Window window) {
    int x = 0;
    int y = 0;
    Window child = None;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, root, attributes.width / 2, attributes.height / 2, &x,
                          &y, &child);
    viewModel->presentation.set(FeedbackPresentation("Listening", "00:01", 0.4, "Listening"));
    viewModel->isVisible.set(true);
    panel->setFrame({x - 180.0, y - 38.0, 360, 76});
    panel->orderFrontRegardless();
    ASSERT_TRUE(waitFor([&] {
      XWindowAttributes panelAttributes{};
      return received(MapNotify, panelWindow) &&
             XGetWindowAttributes(display, panelWindow, &panelAttributes) &&
             panelAttributes.map_state == IsViewable;
    })) << "the panel never came on the screen";
    // Everything Qt asked of the server for the show has reached it.
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
      XSync(x11->display(), False);
    }
  }

  Display* display = nullptr;
  Window root = None;
  Window panelWindow = None;
  std::vector<Window> ownWindows;
  std::vector<XEvent> events;

  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::VirtualClock> clock =
      std::make_shared<platform::VirtualClock>(executor);
  std::shared_ptr<FeedbackViewModel> viewModel = std::make_shared<FeedbackViewModel>();
  std::shared_ptr<NonactivatingPanel> panel;
};

TEST_F(PanelOnX11, ShowingLeavesTheFocusAndFloatsAboveTheActiveWindow) {
  const Window working = openActiveWindow(200, 150, 640, 400);
  showPanelOver(working);

  EXPECT_EQ(activeWindow(), working);
  EXPECT_EQ(inputFocus(), working);
  EXPECT_GT(stackingIndex(panelWindow), stackingIndex(working));

  // A window that opens and is raised while the overlay is up stays below it, and the panel
  // takes nothing from it either.
  const Window opened = openActiveWindow(260, 200, 640, 400);
  EXPECT_EQ(activeWindow(), opened);
  EXPECT_EQ(inputFocus(), opened);
  EXPECT_GT(stackingIndex(panelWindow), stackingIndex(opened));
}

TEST_F(PanelOnX11, ClickOnThePanelReachesTheWindowBelow) {
  const Window working = openActiveWindow(200, 150, 640, 400);
  showPanelOver(working);
  const QPoint centre = panel->geometry().center();
  events.clear();

  XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);

  const XEvent* press = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (const auto& event : events) {
      if (event.type == ButtonPress && event.xbutton.window == working) press = &event;
    }
    return press != nullptr;
  })) << "the click never reached the window below the panel";
  EXPECT_EQ(press->xbutton.x_root, centre.x());
  EXPECT_EQ(press->xbutton.y_root, centre.y());
  EXPECT_EQ(activeWindow(), working);
  EXPECT_EQ(inputFocus(), working);
}

}  // namespace
}  // namespace quorvane
