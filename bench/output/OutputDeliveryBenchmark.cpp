// The live output layer on a real window. Starts its own X server with a window manager; needs the
// session's accessibility bus, so run it inside scripts/with-test-services.
// - DeliveryUntilPastePosted: the time from the start of a delivery to its paste being posted,
//   over 50 deliveries into a line edit (the restoration wait after the paste is not counted).
//   Target: p95 at most 30 ms.
// - CaptureWithALargeWindowFocused: the main thread's capture of the delivery target while a
//   window of 2 000 elements has the focus, over 200 captures. Target: p95 at most 5 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/output/TextOutput.h"
#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "modules/output/linux/testing/TextFieldWindow.h"
#include "platform/foundation/Task.h"
#include "platform/qt/QtMainExecutor.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool desktopReady = false;

// The live system, noting when the paste has been posted.
class TimedOutputOperatingSystem final : public OutputOperatingSystem {
 public:
  LinuxOutputOperatingSystem live;
  Clock::time_point pastePosted;

  std::optional<TextOutputTarget> captureTarget() override { return live.captureTarget(); }
  bool isAccessibilityTrusted() override { return live.isAccessibilityTrusted(); }
  bool isCurrentTarget(const TextOutputTarget& t) override { return live.isCurrentTarget(t); }
  std::optional<bool> isSecure(const TextOutputTarget& t) override { return live.isSecure(t); }
  bool hasHeldModifiers() override { return live.hasHeldModifiers(); }
  bool canSetSelectedText(const TextOutputTarget& t) override { return live.canSetSelectedText(t); }
  bool setSelectedText(const std::string& text, const TextOutputTarget& t) override {
    return live.setSelectedText(text, t);
  }
  std::optional<ClipboardSnapshot> snapshotClipboard() override { return live.snapshotClipboard(); }
  std::int64_t replaceClipboard(const std::string& text, ClipboardSensitivity s) override {
    return live.replaceClipboard(text, s);
  }
  std::int64_t clipboardChangeCount() override { return live.clipboardChangeCount(); }
  void restoreClipboard(const ClipboardSnapshot& snapshot) override {
    live.restoreClipboard(snapshot);
  }
  bool dispatchPaste() override {
    const bool posted = live.dispatchPaste();
    pastePosted = Clock::now();
    return posted;
  }
  std::int32_t ownProcessIdentifier() override { return live.ownProcessIdentifier(); }
};

double percentile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const auto index =
      static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void DeliveryUntilPastePosted(benchmark::State& state) {
  if (!desktopReady) {
    state.SkipWithError("no private X server (Xvfb and openbox are needed)");
    return;
  }
  auto os = std::make_shared<TimedOutputOperatingSystem>();
  os->live.waitForAccessibility(std::chrono::seconds(10));
  if (!os->isAccessibilityTrusted()) {
    state.SkipWithError("no enabled accessibility bus: run inside scripts/with-test-services");
    return;
  }
  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto output = std::make_shared<TextOutput>(os, executor);
  testing::TextFieldWindow window;
  if (!window.start(20s)) {
    state.SkipWithError("the text-field window did not start");
    return;
  }

  std::vector<double> milliseconds;
  QString typed;
  for (auto _ : state) {
    // The previous paste has landed (its text was reported); the capture takes the caret from
    // the accessibility thread, which hears of the move a moment later.
    const auto caret = static_cast<std::int64_t>(typed.size());
    if (!testing::runEventsUntil(
            [&] {
              const auto now = os->live.captureTarget();
              return now && now->selectedRange() &&
                     *now->selectedRange() == SelectedTextRange{caret, 0};
            },
            10s)) {
      state.SkipWithError("the caret after the paste was never seen");
      return;
    }
    const auto target = output->captureTarget();
    auto result = std::make_shared<std::optional<TextOutput::Result>>();
    const auto started = Clock::now();
    platform::spawn<TextOutput::Result>(
        platform::TaskEnvironment{executor, nullptr},
        output->deliver("x", target, TextOutput::Mode::automatic),
        [result](platform::TaskOutcome<TextOutput::Result> outcome) {
          if (outcome) result->emplace(*outcome);
        });
    typed += QLatin1Char('x');
    const auto from = window.mark();
    const bool landed = testing::runEventsUntil([&] { return result->has_value(); }, 10s) &&
                        window.waitForLine(QStringLiteral("text plain ") + typed, 10s, from);
    if (!landed || **result != TextOutput::Result::pasteDispatched()) {
      state.SkipWithError("a delivery did not paste");
      return;
    }
    const std::chrono::duration<double, std::milli> elapsed = os->pastePosted - started;
    milliseconds.push_back(elapsed.count());
    state.SetIterationTime(elapsed.count() / 1000.0);
  }
  state.counters["p50_ms"] = percentile(milliseconds, 0.50);
  state.counters["p95_ms"] = percentile(milliseconds, 0.95);
  state.counters["max_ms"] = *std::ranges::max_element(milliseconds);
  state.counters["p95_within_30ms"] = percentile(milliseconds, 0.95) <= 30.0 ? 1 : 0;
}
BENCHMARK(DeliveryUntilPastePosted)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void CaptureWithALargeWindowFocused(benchmark::State& state) {
  if (!desktopReady) {
    state.SkipWithError("no private X server (Xvfb and openbox are needed)");
    return;
  }
  auto os = std::make_shared<LinuxOutputOperatingSystem>();
  os->waitForAccessibility(10s);
  if (!os->isAccessibilityTrusted()) {
    state.SkipWithError("no enabled accessibility bus: run inside scripts/with-test-services");
    return;
  }
  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto output = std::make_shared<TextOutput>(os, executor);
  testing::TextFieldWindow window;
  if (!window.start(60s, 2000)) {
    state.SkipWithError("the large window did not start");
    return;
  }
  // The line edit is known once its focus event (or the search after a missed one) is in.
  if (!testing::runEventsUntil(
          [&] {
            const auto target = output->captureTarget();
            return target.processIdentifier() == window.processIdentifier() &&
                   target.focusToken() != nullptr;
          },
          60s)) {
    state.SkipWithError("the line edit of the large window was never found");
    return;
  }

  std::vector<double> milliseconds;
  for (auto _ : state) {
    const auto started = Clock::now();
    const auto target = output->captureTarget();
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - started;
    if (!target.focusToken()) {
      state.SkipWithError("a capture lost the line edit");
      return;
    }
    milliseconds.push_back(elapsed.count());
    state.SetIterationTime(elapsed.count() / 1000.0);
    // Between two presses of the shortcut the event loop turns.
    QCoreApplication::processEvents();
  }
  state.counters["p50_ms"] = percentile(milliseconds, 0.50);
  state.counters["p95_ms"] = percentile(milliseconds, 0.95);
  state.counters["max_ms"] = *std::ranges::max_element(milliseconds);
  state.counters["p95_within_5ms"] = percentile(milliseconds, 0.95) <= 5.0 ? 1 : 0;
}
BENCHMARK(CaptureWithALargeWindowFocused)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  quorvane::testing::PrivateDesktop desktop;
  quorvane::desktopReady = desktop.start();
  setenv("QT_QPA_PLATFORM", quorvane::desktopReady ? "xcb" : "offscreen", 1);
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
