#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "modules/recorder/Recorder.h"
#include "modules/recorder/linux/PulseAudioEngineDriver.h"
#include "modules/recorder/linux/PulseAudioPermissionProvider.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

namespace {

// How long the main thread waits in Recorder::start() on a live PulseAudio server: from the call
// until the capture stream is connected and the server has been asked for its first buffer
// (target: 50 ms at most). Runs against the server in PULSE_SERVER, e.g. the private one of
// scripts/with-test-services, recording from its default source; the connection is made once,
// as the application keeps it for its whole life. Reported as "start_ms".
void RecorderStartOnLiveServer(benchmark::State& state) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    state.SkipWithError("PULSE_SERVER is not set: run under scripts/with-test-services");
    return;
  }
  auto connection = std::make_shared<platform::PulseAudioConnection>();
  {
    platform::PulseAudioConnection::Lock lock(*connection);
    if (connection->context(lock) == nullptr) {
      state.SkipWithError("the PulseAudio server does not answer");
      return;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  auto main = std::make_shared<platform::ManualExecutor>();
  auto recorder = quorvane::Recorder::create(
      std::make_shared<quorvane::PulseAudioPermissionProvider>(connection, main),
      std::make_shared<quorvane::PulseAudioEngineDriver>(connection, main), folder,
      quorvane::Recorder::Services{main, std::make_shared<platform::ThreadPoolQueue>(1),
                                   std::make_shared<platform::SystemClock>()});

  double total = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    try {
      recorder->start();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    state.PauseTiming();
    recorder->cancel();
    main->runUntilIdle();  // the buffers of the cancelled capture, which it drops
    state.ResumeTiming();
  }
  if (state.iterations() > 0) {
    state.counters["start_ms"] = total / static_cast<double>(state.iterations());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(RecorderStartOnLiveServer)->Unit(benchmark::kMillisecond)->UseRealTime();
