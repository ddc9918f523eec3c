/*
 * Wraps one PulseAudio recording stream on a shared connection. open() builds a float32 stream
 * with the source's rate, channel count and map, connects it, and blocks on the connection's wait
 * until the server reports the stream ready or failed. After that, the server's read callback runs
 * deliver() on the loop thread. deliver() peeks each fragment, hands it to the stored handler as
 * an AudioBuffer, then drops it. close() unhooks both callbacks before it disconnects and releases
 * the stream, and every entry point expects the caller to hold the loop lock.
 */
#include "platform/audio/linux/PulseAudioRecordStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/foundation/ErrorDescription.h"
#include "platform/foundation/Logger.h"

namespace platform {

PulseAudioRecordStream::PulseAudioRecordStream(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {
  // Every other method dereferences connection_, the destructor included, so a null connection is
  // refused here rather than later.
  if (!connection_) throw std::invalid_argument("a record stream needs a connection");
}

PulseAudioRecordStream::~PulseAudioRecordStream() {
  // The destructor takes the loop lock itself so that close() cannot run while the loop thread is
  // inside deliver() with this object as its user data.
  PulseAudioConnection::Lock lock(*connection_);
  close(lock);
}

void PulseAudioRecordStream::open(PulseAudioConnection::Lock& lock,
                                  const PulseAudioConnection::Source& source, bool pinned,
                                  std::uint32_t fragmentFrames, const std::string& streamName,
                                  Handler handler) {
  // Closing first means a reopen never leaves an earlier stream's callbacks pointing at this
  // object, and it drops the old handler before the new one is stored.
  close(lock);
  pa_context* context = connection_->context(lock);
  if (context == nullptr) throw std::runtime_error("cannot reach the PulseAudio server");
  // The negated comparison also rejects a NaN rate. Both bounds are checked before the casts
  // below, which would otherwise truncate: for example, 300 channels cast to uint8_t would become
  // 44.
  if (!(source.sampleRate > 0) || source.sampleRate > PA_RATE_MAX || source.channelCount == 0 ||
      source.channelCount > PA_CHANNELS_MAX) {
    throw std::runtime_error("the source " + source.name + " has no usable format");
  }
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE,
                                    static_cast<std::uint32_t>(source.sampleRate),
                                    static_cast<std::uint8_t>(source.channelCount)};
  // The source's own channel positions: any other map would make the server remix, which turns
  // positions it cannot match (aux channels) into silence, and the default map stops at six.
  pa_channel_map map = source.channelMap;
  // When the source's map does not fit the spec, a default map of the right channel count replaces
  // it. The validity test comes first so the replacement is only built for a valid channel count.
  if (pa_sample_spec_valid(&sampleFormat) && !pa_channel_map_compatible(&map, &sampleFormat)) {
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  // Checked again after the fallback, so an invalid spec, or a map that is still incompatible,
  // fails before any stream exists.
  if (!pa_sample_spec_valid(&sampleFormat) || !pa_channel_map_compatible(&map, &sampleFormat)) {
    throw std::runtime_error("the source " + source.name + " has no usable format");
  }
  stream_ = pa_stream_new(context, streamName.c_str(), &sampleFormat, &map);
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("cannot make a recording stream: ") +
                             pa_strerror(pa_context_errno(context)));
  }
  // Stored only once the stream exists, so a failed pa_stream_new leaves no handler. rate_ and
  // channels_ are what deliver() uses to size frames.
  handler_ = std::move(handler);
  rate_ = sampleFormat.rate;
  channels_ = sampleFormat.channels;
  // State changes only wake whoever waits on the connection, which is how waitUntil below sees
  // READY or a failure. The user data here is the connection, not this object.
  pa_stream_set_state_callback(
      stream_,
      [](pa_stream*, void* connection) {
        static_cast<PulseAudioConnection*>(connection)->signal();
      },
      connection_.get());
  // The read callback carries this, so the object must stay at its address while a stream is open.
  // close() clears the callback before the stream is released.
  pa_stream_set_read_callback(
      stream_,
      [](pa_stream* stream, std::size_t, void* self) {
        static_cast<PulseAudioRecordStream*>(self)->deliver(stream);
      },
      this);

  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  // Every other attribute is left to the server by the all-ones value. fragsize asks for fragments
  // of the requested frames: 1600 frames of 2 channels at 4 bytes each is 12800 bytes. Zero frames
  // count as one, and the product is capped at 16 MiB.
  attributes.fragsize = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{std::max<std::uint32_t>(fragmentFrames, 1)} * pa_frame_size(&sampleFormat),
      1u << 24));
  // ADJUST_LATENCY lets the server size its buffering from fragsize. DONT_MOVE, set only when
  // pinned, keeps the stream on its source. An unpinned stream is connected with no device name,
  // so it takes the default source.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (pinned ? PA_STREAM_DONT_MOVE : 0));
  // The steps short-circuit: a failed connect skips the wait, and a false wait also counts as
  // failure. The wait ends on READY or on any state that is no longer good, so the last check
  // tells success from failure.
  const bool connected =
      pa_stream_connect_record(stream_, pinned ? source.name.c_str() : nullptr, &attributes,
                               flags) == 0 &&
      connection_->waitUntil(lock,
                             [this] {
                               const auto state = pa_stream_get_state(stream_);
                               return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                             }) &&
      pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!connected) {
    // The reason is read before close() so the message reports the failed connect rather than
    // anything the teardown does.
    const std::string reason = pa_strerror(pa_context_errno(context));
    close(lock);
    throw std::runtime_error("cannot record from " + source.name + ": " + reason);
  }
}

void PulseAudioRecordStream::close(PulseAudioConnection::Lock&) {
  // Cleared even when there is no stream, so once close() returns nothing can call the handler.
  handler_ = nullptr;
  if (stream_ == nullptr) return;
  // Both callbacks are unhooked before disconnecting, so no read or state event reaches this
  // object or the connection during or after the teardown.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  // Only a stream still in a good state is disconnected; a failed or terminated one is just
  // unreferenced.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// A stream in a failed or terminated state counts as not recording, even though it stays allocated
// until close().
bool PulseAudioRecordStream::isRecording(PulseAudioConnection::Lock&) const {
  return stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
}

bool PulseAudioRecordStream::cork(PulseAudioConnection::Lock& lock, bool paused) {
  // Returns false without asking the server when no live stream exists. Otherwise the connection's
  // complete() waits on the cork operation and reports its outcome.
  if (!isRecording(lock)) return false;
  return connection_->complete(lock, pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr));
}

// Drains everything readable in one callback: each fragment is peeked, handed on and dropped
// before the next is read.
void PulseAudioRecordStream::deliver(pa_stream* stream) {
  // On PulseAudio's thread, with the loop lock held.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // A peek error or an empty result ends this callback's loop without a drop.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    const std::size_t frameBytes = sizeof(float) * channels_;
    // Trailing bytes short of a whole frame are not delivered, yet the whole fragment is still
    // dropped. For example, 100 bytes of 3-channel frames (12 bytes each) give 8 frames.
    const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
    // A hole in the stream (no data) is skipped, as is a buffer that cannot be copied.
    if (data != nullptr && handler_ && frames > 0) {
      // The handler may close this stream: it runs from a copy, and nothing of the stream is
      // touched once it has gone.
      const Handler handler = handler_;
      try {
        const std::size_t count = static_cast<std::size_t>(frames) * channels_;
        std::vector<float> realigned;
        const float* samples = static_cast<const float*>(data);
        // The server's buffer need not be float-aligned, and reading floats through a misaligned
        // pointer is undefined, so such a fragment is copied into a vector first.
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
          realigned.resize(count);
          std::memcpy(realigned.data(), data, count * sizeof(float));
          samples = realigned.data();
        }
        handler(AudioBuffer::fromInterleaved(rate_, channels_,
                                             std::span<const float>(samples, count), frames));
      } catch (...) {
        // Only this buffer is lost: the stream goes on, and the failure is not hidden.
        Logger("com.quorvane.app", "audio")
            .error("The capture handler failed on a buffer: " +
                   errorDescription(std::current_exception()));
      }
      // If the handler closed or reopened this stream, the pa_stream passed in may already be
      // released, so the loop stops without dropping from it or reading it again.
      if (stream_ != stream) return;
    }
    // Also reached for holes and for fragments with no handler, so those are skipped rather than
    // read again.
    pa_stream_drop(stream);
  }
}

}  // namespace platform
