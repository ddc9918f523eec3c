/*
 * Drives capture from PulseAudio for the recorder. installTap checks the target source and stores
 * the handler and buffer size; start opens the record stream on that source and forwards each
 * captured buffer to the main executor; stop and selectInputDevice close the stream. Each public
 * method holds the connection's loop lock for its whole body, the same lock the capture callback
 * runs under. Device listing and device selection both leave out the monitors of sinks, and
 * selection resolves the requested UID against the server's list and its default source.
 */
#include "modules/recorder/linux/PulseAudioEngineDriver.h"

#include <pulse/pulseaudio.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "modules/recorder/RecorderError.h"
#include "platform/audio/AudioBuffer.h"

namespace quorvane {

PulseAudioEngineDriver::PulseAudioEngineDriver(
    std::shared_ptr<platform::PulseAudioConnection> connection,
    std::shared_ptr<platform::MainExecutor> main)
    : connection_(std::move(connection)), main_(std::move(main)) {
  // Both are dereferenced later without further checks.
  if (!connection_ || !main_)
    throw std::invalid_argument("the driver needs a connection and an executor");
}

PulseAudioEngineDriver::~PulseAudioEngineDriver() {
  // The stream is closed, and the handler cleared, under the loop lock that the capture callback
  // also holds.
  platform::PulseAudioConnection::Lock lock(*connection_);
  stream_.close(lock);
  handler_ = nullptr;
}

std::optional<platform::PulseAudioConnection::Source> PulseAudioEngineDriver::targetSource(
    platform::PulseAudioConnection::Lock& lock) {
  // A chosen device is used as stored; otherwise the default name, which defaultSourceName returns
  // only when it is in the list.
  const std::optional<std::string> name = device_ ? device_ : connection_->defaultSourceName(lock);
  if (!name) return std::nullopt;
  // A second query supplies the format. A chosen device that has since disappeared yields nothing,
  // and so does a server that cannot be asked.
  const auto sources = connection_->sources(lock);
  if (!sources) return std::nullopt;
  for (const auto& source : *sources) {
    if (source.name == *name) return source;
  }
  return std::nullopt;
}

platform::AudioFormat PulseAudioEngineDriver::inputFormat() {
  platform::PulseAudioConnection::Lock lock(*connection_);
  const auto source = targetSource(lock);
  if (!source) return {};
  return platform::AudioFormat::deinterleavedFloat(source->sampleRate, source->channelCount);
}

void PulseAudioEngineDriver::installTap(std::uint32_t bufferSize, BufferHandler onBuffer) {
  platform::PulseAudioConnection::Lock lock(*connection_);
  // A second installTap while one is installed is ignored, keeping the first handler and size.
  if (tapInstalled_) return;
  const auto source = targetSource(lock);
  if (!source) throw RecorderError::engineUnavailable("no PulseAudio source to record from");
  // !(rate > 0) also rejects a NaN rate.
  if (!(source->sampleRate > 0) || source->channelCount == 0 ||
      source->channelCount > PA_CHANNELS_MAX) {
    throw RecorderError::engineUnavailable("the source " + source->name + " has no usable format");
  }
  handler_ = std::move(onBuffer);
  // A zero buffer size becomes 1.
  tapBufferSize_ = std::max<std::uint32_t>(bufferSize, 1);
  tapInstalled_ = true;
}

void PulseAudioEngineDriver::removeTap() {
  platform::PulseAudioConnection::Lock lock(*connection_);
  handler_ = nullptr;
  tapInstalled_ = false;
}

void PulseAudioEngineDriver::start() {
  platform::PulseAudioConnection::Lock lock(*connection_);
  // Already recording is a no-op. A stream in any other state is closed before a new one is
  // opened.
  if (stream_.isRecording(lock)) return;
  stream_.close(lock);

  if (connection_->context(lock) == nullptr) {
    // These failures throw std::runtime_error, not RecorderError.
    throw std::runtime_error("cannot reach the PulseAudio server");
  }
  const auto source = targetSource(lock);
  if (!source) throw std::runtime_error("no PulseAudio source to record from");
  // A chosen device is recorded or nothing; the default input may follow the server's default.
  stream_.open(lock, *source, device_.has_value(), tapBufferSize_, "Quorvane recording",
               [this](platform::AudioBuffer buffer) {
                 // On PulseAudio's thread, with the loop lock held, which guards the handler.
                 if (!handler_) return;
                 // The handler is copied at capture time, so a buffer that has already been posted
                 // still reaches that copy on the main thread, even if removeTap runs in between.
                 main_->post([handler = handler_, buffer = std::move(buffer)]() mutable {
                   handler(std::move(buffer));
                 });
               });
}

void PulseAudioEngineDriver::stop() {
  platform::PulseAudioConnection::Lock lock(*connection_);
  stream_.close(lock);
}

std::vector<RecorderInputDevice> PulseAudioEngineDriver::availableInputDevices() {
  platform::PulseAudioConnection::Lock lock(*connection_);
  std::vector<RecorderInputDevice> devices;
  const auto sources = connection_->sources(lock);
  if (!sources) return devices;
  for (const auto& source : *sources) {
    // The UID is the source's name and the shown name is its description.
    if (!source.isMonitor) devices.push_back({source.name, source.description});
  }
  sortByName(devices);
  return devices;
}

void PulseAudioEngineDriver::selectInputDevice(const std::optional<std::string>& uid) {
  platform::PulseAudioConnection::Lock lock(*connection_);
  // The stream is closed before the selection is resolved, so a selection that throws still leaves
  // capture stopped, with device_ unchanged.
  stream_.close(lock);
  std::set<std::string> available;
  std::optional<std::string> defaultSource;
  // When the server cannot be asked, the set stays empty and there is no default. Any UID then
  // throws inputDeviceUnavailable, and no UID throws engineUnavailable.
  if (const auto sources = connection_->sources(lock)) {
    for (const auto& source : *sources) {
      if (!source.isMonitor) available.insert(source.name);
    }
    defaultSource = connection_->defaultSourceName(lock);
  }
  const std::string chosen = resolveDeviceID(uid, available, defaultSource);
  // Without a UID nothing is stored, so each start() looks up the server's default again;
  // resolving still fails early when there is no default.
  device_ = uid ? std::optional<std::string>(chosen) : std::nullopt;
}

std::string PulseAudioEngineDriver::resolveDeviceID(
    const std::optional<std::string>& uid, const std::set<std::string>& availableUIDs,
    const std::optional<std::string>& defaultDeviceID) {
  if (uid) {
    if (availableUIDs.contains(*uid)) return *uid;
    throw RecorderError::inputDeviceUnavailable(*uid);
  }
  // An empty default name counts as none.
  if (defaultDeviceID && !defaultDeviceID->empty()) return *defaultDeviceID;
  throw RecorderError::engineUnavailable("no default input");
}

void PulseAudioEngineDriver::sortByName(std::vector<RecorderInputDevice>& devices) {
  // The C locale reads as en_US_POSIX, whose collation is code point order (capitals first);
  // the root collation is what a user of no particular language expects.
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    // If even the root collator cannot be made, the list stays in the server's order.
    if (U_FAILURE(status) || !collator) return;
  }
  collator->setStrength(icu::Collator::SECONDARY);  // letter case does not count
  // stable_sort keeps the server's order among names that compare equal at secondary strength,
  // such as "USB Mic" and "usb mic".
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const RecorderInputDevice& a, const RecorderInputDevice& b) {
                     UErrorCode compareStatus = U_ZERO_ERROR;
                     return collator->compare(icu::UnicodeString::fromUTF8(a.name),
                                              icu::UnicodeString::fromUTF8(b.name),
                                              compareStatus) == UCOL_LESS;
                   });
}

}  // namespace quorvane
