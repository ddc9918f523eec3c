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

// The provider over a connection to the private server, and what it answered each time its
// observer was told, as the application reads the permission then.
class PulseAudioReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivatePulseServer::available()) GTEST_SKIP() << "no pulseaudio";
  }

  void connect() {
    PulseAudioConnection::Options options;
    options.server = server.address();
    connection = std::make_shared<PulseAudioConnection>(options);
    permission = std::make_unique<PulseAudioPermissionProvider>(connection, main);
  }
  void observe() {
    permission->observeChanges([this] {
      EXPECT_TRUE(main->isMainThread());
      heard.push_back(permission->currentStatus());
    });
  }
  bool hears(MicrophonePermissionStatus status, std::chrono::milliseconds limit) {
    return main->run([&] { return !heard.empty() && heard.back() == status; }, limit);
  }

  PrivatePulseServer server;
  std::shared_ptr<LoopExecutor> main = std::make_shared<LoopExecutor>();
  std::shared_ptr<PulseAudioConnection> connection;
  std::unique_ptr<PulseAudioPermissionProvider> permission;
  std::vector<MicrophonePermissionStatus> heard;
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
// (the socket stays and refuses until the new server takes it over).
TEST_F(PulseAudioReconnectTest, TheObserverHearsTheInputComeBackAfterTheServerRestarts) {
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::granted);
  observe();
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "terminated" : "killed");
    server.stop(signal);
    ASSERT_TRUE(hears(MicrophonePermissionStatus::denied, 5s)) << "the loss is news";
    heard.clear();
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_TRUE(hears(MicrophonePermissionStatus::granted, 5s)) << "so is the input coming back";
  }
}

TEST_F(PulseAudioReconnectTest, TheObserverHearsAServerThatStartsAfterTheConnection) {
  connect();
  ASSERT_EQ(permission->currentStatus(), MicrophonePermissionStatus::denied);
  observe();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  EXPECT_TRUE(hears(MicrophonePermissionStatus::granted, 5s));
}

}  // namespace
