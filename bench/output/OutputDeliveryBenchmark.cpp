// The time from the start of a delivery to its paste being posted, over 50 deliveries into a line
// edit of a real window (the restoration wait after the paste is not counted). Starts its own X
// server with a window manager; needs the session's accessibility bus, so run it inside
// scripts/with-test-services. Target: p95 at most 30 ms.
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
    // The previous paste has landed (its text was reported), so the caret is where a capture
    // now finds it.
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
