/*
 * Tests the Linux history helpers: playback of WAV recordings through PulseAudio and revealing a
 * recording in the file manager over the D-Bus session bus. A global environment creates the
 * QCoreApplication that Qt's event loop and D-Bus need, and waitUntil pumps that loop while a test
 * waits. writeTone builds the WAV files byte by byte. Tests that need a PulseAudio server or a
 * session bus skip when none is there, and the reveal tests register a fake file manager under a
 * per-process service name.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QStringList>
#include <QUrl>

#include "app/history/linux/FileManagerHistoryRecordingRevealer.h"
#include "app/history/linux/PulseAudioRecordingPlayer.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class CoreApplication final : public ::testing::Environment {
 public:
  // Qt requires argc and argv to stay valid for as long as the QCoreApplication exists, so they
  // live in members of the environment.
  void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  // 23 characters of name plus the terminating null fill the 24 bytes.
  char name_[24] = "app_history_linux_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};
// gtest takes ownership of the environment and runs SetUp before the first test and TearDown after
// the last.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CoreApplication);

bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > deadline.count()) return false;
    // Events are processed for up to 20 ms per round, so D-Bus replies and player updates arrive
    // while the loop waits.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Little-endian, low byte first, as WAV requires: 0x1234 is written as 0x34 then 0x12.
void put16(std::string& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<char>(value & 0xff));
  bytes.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& bytes, std::uint32_t value) {
  put16(bytes, static_cast<std::uint16_t>(value & 0xffff));
  put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

// A 16 kHz mono 16-bit WAV file holding a quiet 440 Hz tone, as the recorder writes them.
void writeTone(const fs::path& file, double seconds) {
  // Each frame is one 16-bit sample, so 0.1 s gives 1600 frames and 3200 data bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * 16000);
  std::string bytes = "RIFF";
  // The RIFF size counts everything after this field: the 36 header bytes that follow plus the
  // sample data.
  put32(bytes, 36 + frames * 2);
  bytes += "WAVEfmt ";
  // A 16-byte PCM fmt chunk: format 1 (PCM), 1 channel, 16000 Hz, 32000 bytes per second (16000 ×
  // 2), 2-byte frames, 16 bits per sample.
  put32(bytes, 16);
  put16(bytes, 1);
  put16(bytes, 1);
  put32(bytes, 16000);
  put32(bytes, 32000);
  put16(bytes, 2);
  put16(bytes, 16);
  bytes += "data";
  put32(bytes, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // An amplitude of 0.1 keeps the tone quiet, at about 3277 at its peak.
    const double sample = 0.1 * std::sin(2 * std::numbers::pi * 440 * i / 16000);
    // Going through int16_t keeps the two's-complement bits of negative samples when they are
    // stored as uint16_t.
    put16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(sample * 32767)));
  }
  platform::testing::writeFile(file, bytes);
}

bool hasPulseAudio() {
  // Only a set, non-empty PULSE_SERVER counts as a server; without one the playback tests skip.
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server;
}

TEST(PulseAudioRecordingPlayer, OnlyAudioFilesOpen) {
  platform::testing::TemporaryFolder folder;
  platform::testing::writeFile(folder.path() / "text.wav", "not a recording");
  // A file whose contents are not audio, and a file that is not there, both give no player.
  EXPECT_EQ(PulseAudioRecordingPlayer::open(folder.path() / "text.wav"), nullptr);
  EXPECT_EQ(PulseAudioRecordingPlayer::open(folder.path() / "missing.wav"), nullptr);
  writeTone(folder.path() / "tone.wav", 0.1);
  EXPECT_NE(PulseAudioRecordingPlayer::open(folder.path() / "tone.wav"), nullptr);
}

TEST(PulseAudioRecordingPlayer, PlaysARecordingToItsEnd) {
  if (!hasPulseAudio()) GTEST_SKIP() << "no PulseAudio server";
  platform::testing::TemporaryFolder folder;
  writeTone(folder.path() / "tone.wav", 0.3);
  auto player = PulseAudioRecordingPlayer::open(folder.path() / "tone.wav");
  ASSERT_NE(player, nullptr);
  ASSERT_TRUE(player->play());
  EXPECT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
}

TEST(PulseAudioRecordingPlayer, StopSilencesALongRecordingAndPlayRestartsIt) {
  if (!hasPulseAudio()) GTEST_SKIP() << "no PulseAudio server";
  platform::testing::TemporaryFolder folder;
  // A 30-second tone is still playing when stop() is called, so stopping is what ends it.
  writeTone(folder.path() / "tone.wav", 30);
  auto player = PulseAudioRecordingPlayer::open(folder.path() / "tone.wav");
  ASSERT_NE(player, nullptr);
  ASSERT_TRUE(player->play());
  EXPECT_TRUE(player->isPlaying());
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  ASSERT_TRUE(player->play());
  EXPECT_TRUE(player->isPlaying());
  player.reset();  // releasing the player stops it
}

// A file manager on the session bus that keeps the ShowItems calls it gets.
class FakeFileManager final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Any member other than ShowItems is left unhandled.
    if (message.member() != "ShowItems") return false;
    calls.push_back(message.arguments());
    // Replying lets the revealer see that the call succeeded, so it takes no fallback.
    connection.send(message.createReply());
    return true;
  }
  std::vector<QList<QVariant>> calls;
};

std::string uniqueService(const char* role) {
  // The process ID makes the name unique per run, so tests running at the same time do not share a
  // service.
  return std::string("org.quorvane.test.") + role + std::to_string(::getpid());
}

TEST(FileManagerHistoryRecordingRevealer, ShowsTheRecordingSelectedInTheFileManager) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  const std::string service = uniqueService("FileManager");
  // A separate named connection owns the fake, so its service and object are not on the revealer's
  // connection.
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "manager");
  FakeFileManager manager;
  ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
  ASSERT_TRUE(bus.registerService(QString::fromStdString(service)));

  std::optional<QUrl> opened;
  FileManagerHistoryRecordingRevealer revealer(service, [&opened](const QUrl& folder) {
    opened = folder;
    return true;
  });
  bool unavailable = false;
  revealer.reveal("/data/Quorvane/recordings/a b.wav", [&unavailable] { unavailable = true; });
  ASSERT_TRUE(waitUntil([&] { return !manager.calls.empty(); }));
  ASSERT_EQ(manager.calls[0].size(), 2);
  EXPECT_EQ(manager.calls[0][0].toStringList(),
            QStringList{"file:///data/Quorvane/recordings/a%20b.wav"});
  EXPECT_EQ(manager.calls[0][1].toString(), "");
  // The answer arrives and nothing else is opened.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(unavailable);

  bus.unregisterService(QString::fromStdString(service));
  bus.unregisterObject("/org/freedesktop/FileManager1");
  QDBusConnection::disconnectFromBus("manager");
}

TEST(FileManagerHistoryRecordingRevealer, WithoutAFileManagerTheFolderIsOpenedOrTheCallerTold) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  for (const bool desktopOpens : {true, false}) {
    std::optional<QUrl> opened;
    bool unavailable = false;
    // No one owns this service, so the ShowItems call fails and the revealer falls back to the
    // opener it was given.
    FileManagerHistoryRecordingRevealer revealer(uniqueService("Nobody"),
                                                 [&opened, desktopOpens](const QUrl& folder) {
                                                   opened = folder;
                                                   return desktopOpens;
                                                 });
    revealer.reveal("/data/Quorvane/recordings/take.wav", [&unavailable] { unavailable = true; });
    ASSERT_TRUE(waitUntil([&] { return opened.has_value(); }));
    // The fallback opens the recording's folder, not the file.
    EXPECT_EQ(opened->toLocalFile(), "/data/Quorvane/recordings");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The caller is told only when the opener reports that the folder could not be opened.
    EXPECT_EQ(unavailable, !desktopOpens) << "the desktop opens the folder: " << desktopOpens;
  }
}

}  // namespace
}  // namespace quorvane
