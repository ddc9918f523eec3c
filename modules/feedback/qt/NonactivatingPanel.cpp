/*
 * Implements the overlay window as a Qt widget that answers the FeedbackPanel calls and redraws
 * from the view model. Model changes and resizes go through requestFrame, which keeps at most one
 * pending drawFrame on the scheduler. That frame is spaced at least one frame interval after the
 * last. drawFrame reads the model, repaints at once and, while animating, requests the next frame,
 * which keeps the timeline running. paintEvent draws the card with a phase taken from the clock.
 */
#include "modules/feedback/qt/NonactivatingPanel.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/FeedbackOverlayLayout.h"
#include "modules/feedback/qt/FeedbackCardPainter.h"

namespace quorvane {

namespace {

// Rounds each value to the nearest whole pixel, halves away from zero, e.g. 10.5 → 11.
QRect toQRect(const FeedbackRect& rect) {
  return QRect(static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
               static_cast<int>(std::lround(rect.width)),
               static_cast<int>(std::lround(rect.height)));
}

FeedbackRect toFeedbackRect(const QRect& rect) {
  return {static_cast<double>(rect.x()), static_cast<double>(rect.y()),
          static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

}  // namespace

NonactivatingPanel::NonactivatingPanel(
    std::shared_ptr<FeedbackViewModel> viewModel,
    std::shared_ptr<FeedbackReducedMotionProviding> systemReducedMotion,
    std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<const platform::Clock> clock)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                           Qt::X11BypassWindowManagerHint),
      viewModel_(std::move(viewModel)),
      systemReducedMotion_(std::move(systemReducedMotion)),
      scheduler_(std::move(scheduler)),
      clock_(std::move(clock)) {
  // Unmanaged by the window manager, the panel shows on every desktop, beside full-screen
  // windows, and is never given the focus.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
  setAttribute(Qt::WA_QuitOnClose, false);
  setFocusPolicy(Qt::NoFocus);
  // Sized for the card until the adapter sets a frame.
  setGeometry(0, 0, static_cast<int>(FeedbackOverlayLayout::width),
              static_cast<int>(FeedbackOverlayLayout::height(false)));

  // A model change only asks for a frame; the model is read when that frame is drawn.
  modelChanges_ = viewModel_->objectWillChange.connect([this] { requestFrame(); });
  // Read once now so animating_ and the accessible name are set before any frame.
  readModel();
}

NonactivatingPanel::~NonactivatingPanel() {
  // Cancelled so the scheduler runs no frame for this panel after it is gone. The QPointer in the
  // callback guards the same case.
  if (pendingFrame_) pendingFrame_->cancel();
}

FeedbackRect NonactivatingPanel::frame() const {
  return toFeedbackRect(geometry());
}

void NonactivatingPanel::setFrame(const FeedbackRect& frame) {
  setGeometry(toQRect(frame));
  requestFrame();
}

void NonactivatingPanel::setFrameOrigin(FeedbackPoint origin) {
  // Moves without requesting a frame, since the size, and so the card, is unchanged.
  move(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
}

bool NonactivatingPanel::isVisible() const {
  return QWidget::isVisible();
}

void NonactivatingPanel::orderFrontRegardless() {
  show();
  // show() alone can leave the window under others; raise() puts it on top.
  raise();
}

void NonactivatingPanel::orderOut() {
  hide();
}

double NonactivatingPanel::alphaValue() const {
  return windowOpacity();
}

void NonactivatingPanel::setAlphaValue(double alpha) {
  // Opacity applies to the whole window, so fading needs no repaint.
  setWindowOpacity(alpha);
}

std::optional<FeedbackRect> NonactivatingPanel::screenVisibleFrame() const {
  // Falls back to the first screen when there is no primary one. With no screens at all there is
  // no visible frame.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return std::nullopt;
  return toFeedbackRect(screen->availableGeometry());
}

void NonactivatingPanel::requestFrame() {
  // Asked for before a model change is stored and before the adapter has finished its turn, so
  // the frame always comes later and reads everything at once.
  if (pendingFrame_) return;
  // Example: with a 1/30 s interval (about 0.0333 s), a request 0.01 s after the last frame waits
  // about 0.0233 s. One made 0.05 s after it runs with delay 0, as does the very first request.
  const double now = scheduler_->now();
  const double delay =
      lastFrameAt_ ? std::max(0.0, *lastFrameAt_ + FeedbackOverlayTimeline::frameInterval - now)
                   : 0.0;
  pendingFrame_ = scheduler_->schedule(delay, [self = QPointer<NonactivatingPanel>(this)] {
    if (self) self->drawFrame();
  });
}

void NonactivatingPanel::drawFrame() {
  // Cleared first so the requestFrame below can schedule the next frame.
  pendingFrame_.reset();
  lastFrameAt_ = scheduler_->now();
  readModel();
  // repaint() paints at once, so this frame shows the model just read and is not left to Qt's next
  // update.
  repaint();
  // Continues only while shouldAnimate held at this read. Once it stops, only model changes and
  // resizes bring new frames.
  if (animating_) requestFrame();
}

bool NonactivatingPanel::shouldAnimate() const {
  return FeedbackOverlayTimeline::shouldAnimate(
      viewModel_->presentation.get(), viewModel_->isVisible.get(), viewModel_->reducedMotion.get(),
      systemReducedMotion_ && systemReducedMotion_->isEnabled());
}

void NonactivatingPanel::readModel() {
  animating_ = shouldAnimate();
  // A content with phase 0 is built here only to get its accessibility text.
  const FeedbackOverlayContent content(viewModel_->presentation.get(), 0);
  setAccessibleName(QString::fromStdString(content.accessibilityText()));
}

void NonactivatingPanel::paintEvent(QPaintEvent*) {
  // Seconds since the clock's epoch, as a double. The timeline turns these and animating_ into the
  // phase, which is kept for lastPhase().
  const double seconds = std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
  lastPhase_ = FeedbackOverlayTimeline::phase(animating_, seconds);
  QPainter painter(this);
  FeedbackCardPainter::paint(
      painter, FeedbackOverlayContent(viewModel_->presentation.get(), lastPhase_, keyCapText_));
}

}  // namespace quorvane
