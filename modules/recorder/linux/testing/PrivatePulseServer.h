#pragma once

#include <sys/types.h>

#include <string>

#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane::testing {

// A PulseAudio server of the test's own, on a socket in its own folder, with one capture source
// named "microphone". Its runtime, configuration and home folders are there too, and it sees no
// session bus or display, so tests running at the same time never meet it. Stopped when it goes.
class PrivatePulseServer {
 public:
  PrivatePulseServer();
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // Whether the pulseaudio program is installed.
  static bool available();

  // The address for PULSE_SERVER or the client library.
  std::string address() const;

  // Starts the server and waits until it accepts connections; false, with its log in `error`,
  // when it does not within the deadline. The same socket each time.
  bool start(std::string& error);

  // SIGTERM: the server removes its socket on the way out. SIGKILL: the socket stays, and
  // refuses connections until the next server takes it over. Waits until the process is gone.
  void stop(int signal);

 private:
  bool accepts() const;

  platform::testing::TemporaryFolder folder_;
  pid_t pid_ = -1;
};

}  // namespace quorvane::testing
