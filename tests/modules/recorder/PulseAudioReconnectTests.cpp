// The microphone coming back by itself: a PulseAudio server of each test's own that restarts, or
// starts after the connection was made, and the permission observer that brings push-to-talk back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/recorder/linux/PulseAudioPermissionProvider.h"
#include "modules/recorder/linux/testing/PrivatePulseServer.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "tests/modules/recorder/LoopExecutor.h"

namespace {

using namespace std::chrono_literals;
using platform::PulseAudioConnection;
using quorvane::MicrophonePermissionStatus;
using quorvane::PulseAudioPermissionProvider;
using quorvane::testing::LoopExecutor;
using quorvane::testing::PrivatePulseServer;

// The provider over a connection to the private server, with an observer that only counts the
// times it was told: it asks nothing, so no question of its own can bring the connection back.
// Short reconnect delays keep the next attempt far inside every deadline below.
class PulseAudioReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivatePulseServer::available()) GTEST_FAIL() << "the pulseaudio program is missing";
  }

  void connect() {
    PulseAudioConnection::Options options;
    options.server = server.address();
    options.reconnect = {.first = 20ms, .longest = 200ms};
    connection = std::make_shared<PulseAudioConnection>(options);
    permission = std::make_unique<PulseAudioPermissionProvider>(connection, main);
  }
  void observe() {
    permission->observeChanges([this] {
      EXPECT_TRUE(main->isMainThread());
      ++told;
    });
  }
  // Runs the main loop until the observer was told more than `times` times.
  bool toldMoreThan(int times) {
    return main->run([&] { return told > times; }, 10s);
  }

  PrivatePulseServer server;
  std::shared_ptr<LoopExecutor> main = std::make_shared<LoopExecutor>();
  std::shared_ptr<PulseAudioConnection> connection;
  std::unique_ptr<PulseAudioPermissionProvider> permission;
  int told = 0;
};

TEST(PulseAudioReconnectDelays, DoubleFromTheFirstUpToTheLongest) {
  const PulseAudioConnection::ReconnectDelays delays{100ms, 2000ms};
  const std::vector<std::pair<unsigned, std::chrono::milliseconds>> cases = {
      {0, 100ms}, {1, 200ms}, {4, 1600ms}, {5, 2000ms}, {64, 2000ms}, {4000000000u, 2000ms}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(delays.after(failures), delay) << failures << " failures";
  }
}

// A restart as the server's own shutdown does it (its socket goes away) and as a crash leaves it
// (the socket stays and refuses until the new server takes it over). Nobody asks anything between
// the loss and the server's return: the connection tries again from the loss itself.
TEST_F(PulseAudioReconnectTest, TheObserverHearsTheInputComeBackAfterTheServerRestarts) {
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::granted);
  observe();
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "terminated" : "killed");
    const int before = told;
    server.stop(signal);
    ASSERT_TRUE(toldMoreThan(before)) << "the loss is news";
    const int lost = told;
    ASSERT_TRUE(server.start(error)) << error;
    ASSERT_TRUE(toldMoreThan(lost)) << "so is the input coming back";
    EXPECT_EQ(permission->currentStatus(), MicrophonePermissionStatus::granted);
  }
}

TEST_F(PulseAudioReconnectTest, TheObserverHearsAServerThatStartsAfterTheConnection) {
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::denied);
  observe();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  ASSERT_TRUE(toldMoreThan(0));
  EXPECT_EQ(permission->currentStatus(), MicrophonePermissionStatus::granted);
}

}  // namespace
