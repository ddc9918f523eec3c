#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/linux/PulseAudioConnection.h"

struct pa_stream;

namespace platform {

// One recording stream from a PulseAudio source: 32-bit float samples at the source's own rate,
// channel count and channel map, in fragments of about the requested number of frames. Each
// fragment is copied (deinterleaved) and handed to the handler on the connection's loop thread,
// with the loop lock held, in capture order; holes in the stream are skipped. A handler that
// throws loses that buffer only, with an error line.
//
// Every operation takes the loop lock (Lock); once close() returns, the handler is never called
// again.
class PulseAudioRecordStream {
 public:
  using Handler = std::function<void(AudioBuffer)>;

  explicit PulseAudioRecordStream(std::shared_ptr<PulseAudioConnection> connection);
  ~PulseAudioRecordStream();
  PulseAudioRecordStream(const PulseAudioRecordStream&) = delete;
  PulseAudioRecordStream& operator=(const PulseAudioRecordStream&) = delete;

  // Connects a stream named `streamName` in the format of `source` and waits until it records.
  // With `pinned` it records from that source and stays there (it fails rather than moves);
  // otherwise it records from the server's default source and may follow it. Closes any stream it
  // had first. Throws std::runtime_error with the server's reason when the source has no usable
  // format or the stream cannot connect.
  void open(PulseAudioConnection::Lock& lock, const PulseAudioConnection::Source& source,
            bool pinned, std::uint32_t fragmentFrames, const std::string& streamName,
            Handler handler);
  // Disconnects and releases the stream; nothing happens without one.
  void close(PulseAudioConnection::Lock& lock);
  // Whether a stream is open and has not failed.
  bool isRecording(PulseAudioConnection::Lock& lock) const;
  // Pauses (true) or resumes (false) the delivery of samples; waits for the server's answer.
  // Returns whether the server did it.
  bool cork(PulseAudioConnection::Lock& lock, bool paused);

  const std::shared_ptr<PulseAudioConnection>& connection() const { return connection_; }

 private:
  void deliver(pa_stream* stream);

  std::shared_ptr<PulseAudioConnection> connection_;
  // Guarded by the loop lock.
  Handler handler_;
  pa_stream* stream_ = nullptr;
  std::uint32_t channels_ = 0;
  double rate_ = 0;
};

}  // namespace platform
