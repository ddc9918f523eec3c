/*
 * Implements the fake engine's calls by logging each call in `calls` first and then applying the
 * configured failure, so a call that throws still appears in the log. Two pieces of state gate
 * delivery: the tap's handler and the running flag. A buffer reaches the handler only through the
 * main executor, and only when both are set at the moment deliver is called.
 */
#include "modules/recorder/testing/FakeAudioEngineDriver.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "modules/recorder/RecorderError.h"

namespace quorvane::testing {

FakeAudioEngineDriver::FakeAudioEngineDriver(std::shared_ptr<platform::MainExecutor> main)
    : main_(std::move(main)) {}

void FakeAudioEngineDriver::installTap(std::uint32_t bufferSize, BufferHandler onBuffer) {
  calls.push_back("installTap(" + std::to_string(bufferSize) + ")");
  // A second installTap keeps the first handler, and neither fails nor checks the format.
  if (handler_) return;
  if (installTapFailure) throw std::runtime_error(*installTapFailure);
  if (!format.isValid() || !format.isDeinterleavedFloat()) {
    throw RecorderError::engineUnavailable("unusable input format");
  }
  handler_ = std::move(onBuffer);
}

void FakeAudioEngineDriver::removeTap() {
  calls.emplace_back("removeTap");
  handler_ = nullptr;
}

void FakeAudioEngineDriver::start() {
  calls.emplace_back("start");
  if (startFailure) throw std::runtime_error(*startFailure);
  running_ = true;
}

void FakeAudioEngineDriver::stop() {
  calls.emplace_back("stop");
  running_ = false;
}

void FakeAudioEngineDriver::selectInputDevice(const std::optional<std::string>& uid) {
  calls.push_back("selectInputDevice(" + uid.value_or("default") + ")");
  // Selecting a device stops the engine whether or not the selection succeeds; selected_ changes
  // only on success.
  running_ = false;
  if (selectFailure) throw *selectFailure;
  // An absent uid selects the default input and needs no match; a present one must equal some
  // device's uid.
  if (uid && std::none_of(devices.begin(), devices.end(),
                          [&](const RecorderInputDevice& device) { return device.uid == *uid; })) {
    throw RecorderError::inputDeviceUnavailable(*uid);
  }
  selected_ = uid;
}

void FakeAudioEngineDriver::deliver(platform::AudioBuffer buffer) {
  if (!handler_ || !running_) return;
  // The handler is copied into the task, so removing the tap afterwards does not cancel buffers
  // already queued.
  main_->post(
      [handler = handler_, buffer = std::move(buffer)]() mutable { handler(std::move(buffer)); });
}

platform::AudioBuffer FakeAudioEngineDriver::makeBuffer(std::uint32_t frames, float value) const {
  platform::AudioBuffer buffer(format.sampleRate, format.channelCount, frames);
  // The frame length is set to the full capacity, so every allocated frame counts as content.
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
    auto channel = buffer.channel(c);
    std::fill(channel.begin(), channel.end(), value);
  }
  return buffer;
}

void FakeAudioEngineDriver::deliverFrames(std::uint32_t frames, float value, int count) {
  for (int i = 0; i < count; ++i) deliver(makeBuffer(frames, value));
}

}  // namespace quorvane::testing
