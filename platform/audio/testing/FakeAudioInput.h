#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AudioInput.h"

namespace platform::testing {

// An audio input system of scripted devices whose engines deliver only what a test hands them.
// Each engine's record stays with the system after the engine is gone, so a test can look at
// what was done to it. Delivery and the engine's operations take one lock, as a live engine's
// delivery thread does: once stop() returns, nothing more is delivered.
class FakeAudioInputSystem final : public AudioInputSystem {
 public:
  enum class State { stopped, running, paused };

  struct EngineRecord {
    mutable std::mutex mutex;
    std::optional<std::uint32_t> device;  // none: the default input
    std::vector<std::uint32_t> selections;
    State state = State::stopped;
    AudioInputEngine::TapHandler tap;
    std::uint32_t tapBufferSize = 0;
    int starts = 0;
    bool destroyed = false;
    AudioFormat format;  // the format the engine was set up with, at its last inputFormat()

    // Hands `buffer` to the tap when the engine runs; answers whether it did.
    bool deliver(const AudioBuffer& buffer) {
      std::lock_guard lock(mutex);
      if (state != State::running || !tap) return false;
      tap(buffer);
      return true;
    }
    State currentState() const {
      std::lock_guard lock(mutex);
      return state;
    }
  };

  // The devices the system lists; none: the system cannot be asked.
  std::optional<std::vector<AudioInputDevice>> listing;
  // Each device's format; the default input is the listing's default device.
  std::map<std::uint32_t, AudioFormat> formats;
  // Thrown by the next start() of any engine, once.
  std::optional<std::string> failNextStart;

  std::optional<std::vector<AudioInputDevice>> devices() override {
    std::lock_guard lock(mutex_);
    return listing;
  }

  std::unique_ptr<AudioInputEngine> makeEngine() override {
    auto record = std::make_shared<EngineRecord>();
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    }
    return std::make_unique<Engine>(*this, record);
  }

  std::vector<std::shared_ptr<EngineRecord>> engines() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::shared_ptr<EngineRecord> lastEngine() const {
    std::lock_guard lock(mutex_);
    return records_.empty() ? nullptr : records_.back();
  }

 private:
  class Engine final : public AudioInputEngine {
   public:
    Engine(FakeAudioInputSystem& system, std::shared_ptr<EngineRecord> record)
        : system_(system), record_(std::move(record)) {}
    ~Engine() override {
      stop();
      std::lock_guard lock(record_->mutex);
      record_->destroyed = true;
    }
    int setInputDevice(std::uint32_t deviceID) override {
      const bool known = system_.formatOf(deviceID).has_value();
      std::lock_guard lock(record_->mutex);
      record_->selections.push_back(deviceID);
      if (!known) return -5;
      record_->device = deviceID;
      return 0;
    }
    AudioFormat inputFormat() override {
      std::optional<std::uint32_t> device;
      {
        std::lock_guard lock(record_->mutex);
        device = record_->device;
      }
      const AudioFormat format =
          (device ? system_.formatOf(*device) : system_.defaultFormat()).value_or(AudioFormat{});
      std::lock_guard lock(record_->mutex);
      record_->format = format;
      return format;
    }
    void installTap(std::uint32_t bufferSize, TapHandler handler) override {
      std::lock_guard lock(record_->mutex);
      record_->tap = std::move(handler);
      record_->tapBufferSize = bufferSize;
    }
    void removeTap() override {
      std::lock_guard lock(record_->mutex);
      record_->tap = nullptr;
    }
    void start() override {
      if (auto failure = system_.takeStartFailure()) throw std::runtime_error(*failure);
      std::lock_guard lock(record_->mutex);
      record_->state = State::running;
      ++record_->starts;
    }
    void pause() override {
      std::lock_guard lock(record_->mutex);
      if (record_->state == State::running) record_->state = State::paused;
    }
    void stop() override {
      std::lock_guard lock(record_->mutex);
      record_->state = State::stopped;
      record_->tap = nullptr;
    }

   private:
    FakeAudioInputSystem& system_;
    std::shared_ptr<EngineRecord> record_;
  };

  std::optional<AudioFormat> formatOf(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = formats.find(id);
    if (found == formats.end()) return std::nullopt;
    return found->second;
  }
  std::optional<AudioFormat> defaultFormat() {
    std::optional<std::uint32_t> id;
    {
      std::lock_guard lock(mutex_);
      if (listing) {
        for (const auto& device : *listing) {
          if (device.isDefault) id = device.id;
        }
      }
    }
    if (!id) return std::nullopt;
    return formatOf(*id);
  }
  std::optional<std::string> takeStartFailure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failNextStart, std::nullopt);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EngineRecord>> records_;
};

}  // namespace platform::testing
