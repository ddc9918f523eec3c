// The application as a user meets it: the real quorvane binary with a scripted speech model that
// says "hello world", a dictionary entry that capitalises "hello", and a Qt window whose line
// edit (or password field) has the focus. The push-to-talk key (Right Control, the Fn trigger on
// keyboards without XF86Fn) is held through XTest for two seconds and released.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/qt/LinuxLifecycleEvents.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "modules/history/HistoryStore.h"
#include "modules/history/testing/TaskRunner.h"
#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/output/linux/testing/ForeignApplication.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "modules/output/linux/testing/PrivateSessionBus.h"
#include "modules/output/linux/testing/TextFieldWindow.h"
#include "tools/fixture-hub/FixtureHub.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace quorvane {
namespace testing {
bool setRightControlHeld(bool held);
bool claimSystemTray();
}  // namespace testing
namespace {

bool desktopReady = false;
constexpr auto kDelivery = 90s;  // a sanitized build loads and runs the model slowly

std::optional<QByteArray> clipboardData(const QString& format) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasFormat(format)) return std::nullopt;
  return data->data(format);
}

// Whether process `pid` has a capture stream open on the PulseAudio server (other tests may
// record on the same server); absent when pactl does not answer.
std::optional<bool> isCapturing(qint64 pid) {
  QProcess pactl;
  pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
  if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0) return std::nullopt;
  const QByteArray owner = QStringLiteral("application.process.id = \"%1\"").arg(pid).toUtf8();
  return pactl.readAllStandardOutput().contains(owner);
}

std::size_t filesIn(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// A message bus of the test's own standing in for the system bus, where the test owns logind's
// name and so may send its signals.
class PrivateSystemBus {
 public:
  ~PrivateSystemBus() {
    if (connected_) QDBusConnection::disconnectFromBus(QStringLiteral("quorvane-test-system"));
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  bool start() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!testing::runEventsUntil(
            [&] {
              daemon_.waitForReadyRead(50);
              return daemon_.canReadLine();
            },
            10s)) {
      return false;
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    auto bus = QDBusConnection::connectToBus(address_, QStringLiteral("quorvane-test-system"));
    connected_ = true;
    return bus.isConnected() && bus.registerService(QStringLiteral("org.freedesktop.login1")) &&
           bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
  }
  const QString& address() const { return address_; }
  bool prepareForSleep(bool sleeping) {
    return emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                {sleeping});
  }
  // Sends a signal as the owner of logind's and the screen saver's names, or as a stranger.
  bool emit(const char* path, const char* interface, const char* name, QVariantList arguments,
            bool asOwner = true) {
    auto signal = QDBusMessage::createSignal(
        QString::fromLatin1(path), QString::fromLatin1(interface), QString::fromLatin1(name));
    signal.setArguments(arguments);
    if (asOwner) return QDBusConnection(QStringLiteral("quorvane-test-system")).send(signal);
    auto stranger =
        QDBusConnection::connectToBus(address_, QStringLiteral("quorvane-test-stranger"));
    const bool sent = stranger.send(signal);
    QDBusConnection::disconnectFromBus(QStringLiteral("quorvane-test-stranger"));
    return sent;
  }

 private:
  QProcess daemon_;
  QString address_;
  bool connected_ = false;
};

class DictationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktopReady) GTEST_SKIP() << "no private X server";
    if (!std::getenv("PULSE_SERVER") || !isCapturing(0)) GTEST_SKIP() << "no PulseAudio";
    os = std::make_shared<LinuxOutputOperatingSystem>();
    os->waitForAccessibility(10s);
    if (!os->isAccessibilityTrusted()) GTEST_SKIP() << "no enabled accessibility bus";
    ASSERT_TRUE(home.isValid());
    data = fs::path(home.path().toStdString()) / "data" / "Quorvane";
    config = fs::path(home.path().toStdString()) / "config" / "Quorvane";
    fs::create_directories(data);
    fs::create_directories(config);
    writeModel();
    std::ofstream(data / "dictionary.json")
        << R"({"version":1,"items":[{"id":"5B1C6A39-3C53-4E0E-9A3B-2D1A7C2E8F10",)"
        << R"("preferred":"Hello","aliases":["hello"],"isEnabled":true}]})";
    ASSERT_TRUE(window.start(20s));
    window.send(QStringLiteral("copy previous"));
    ASSERT_TRUE(window.waitForLine(QStringLiteral("copied"), 10s));
  }

  void TearDown() override {
    if (app.state() == QProcess::NotRunning) return;
    app.terminate();  // SIGTERM: the application ends what is in flight and quits
    EXPECT_TRUE(app.waitForFinished(30000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    if (HasFailure()) std::fprintf(stderr, "%s\n", app.readAll().constData());
  }

  // The default model as a complete local copy with the listing remembered from the hub, which
  // the test makes unreachable: the model loads offline.
  void writeModel() {
    const fs::path models = data / "models";
    dazivizi::testing::writeScriptedHubRepository(models);
    const fs::path repository = models / dazivizi::testing::kScriptedVariantRepo;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& entry : fs::recursive_directory_iterator(repository)) {
      if (!entry.is_regular_file()) continue;
      files.push_back({{"path", fs::relative(entry.path(), repository).generic_string()},
                       {"size", entry.file_size()}});
    }
    const fs::path listing =
        models / ".listings" / dazivizi::testing::kScriptedVariantRepo / "main.json";
    fs::create_directories(listing.parent_path());
    std::ofstream(listing) << nlohmann::json{{"files", files}}.dump();
  }

  // With `hubEndpoint`, the model hub is that local one (and no other can be reached); with
  // `inputSource`, the application records from that PulseAudio source.
  void startApplication(const std::string& retention, const QString& systemBus,
                        const std::optional<std::string>& hubEndpoint = std::nullopt,
                        const std::optional<std::string>& inputSource = std::nullopt) {
    nlohmann::json defaults{{"shortcut", "fn"}, {"retention", retention}};
    if (inputSource) defaults["inputDeviceUID"] = *inputSource;
    std::ofstream(config / "defaults.json") << defaults.dump();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The model hub cannot be reached.
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
      environment.insert(QString::fromLatin1(proxy), QStringLiteral("http://127.0.0.1:9"));
    environment.remove(QStringLiteral("no_proxy"));
    environment.remove(QStringLiteral("NO_PROXY"));
    environment.remove(QStringLiteral("HF_ENDPOINT"));
    if (hubEndpoint) {
      environment.insert(QStringLiteral("HF_ENDPOINT"), QString::fromStdString(*hubEndpoint));
      environment.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1"));
    }
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
    // Other tests start the application on the same session bus.
    environment.insert(
        QStringLiteral("QUORVANE_BUS_NAME"),
        QStringLiteral("com.quorvane.EndToEnd.p%1").arg(QCoreApplication::applicationPid()));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(QV_QUORVANE_BINARY), {});
    ASSERT_TRUE(app.waitForStarted(10000));
  }

  // Presses the push-to-talk key until the application records (it registers the key shortly
  // after it starts).
  void pressUntilRecording() {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < giveUp) {
      ASSERT_NE(app.state(), QProcess::NotRunning) << app.readAll().constData();
      ASSERT_TRUE(testing::setRightControlHeld(true));
      if (testing::runEventsUntil([&] { return isCapturing(app.processId()) == true; }, 2s)) return;
      ASSERT_TRUE(testing::setRightControlHeld(false));
    }
    FAIL() << "the application never started recording";
  }

  // Holds the key for two seconds of speech, then lets go.
  void dictate() {
    pressUntilRecording();
    testing::runEventsUntil([] { return false; }, 2s);
    ASSERT_TRUE(testing::setRightControlHeld(false));
  }

  std::vector<HistoryStore::Entry> history() {
    if (!fs::exists(data / "history.sqlite3")) return {};
    HistoryStore reader(data / "history.sqlite3");
    testing::TaskRunner runner;
    return runner.run(reader.search()).entries;
  }

  void waitUntilFocusIsFound(bool secure) {
    ASSERT_TRUE(testing::runEventsUntil(
        [&] {
          auto target = os->captureTarget();
          return target && target->processIdentifier() == window.processIdentifier() &&
                 os->isSecure(*target) == std::optional<bool>(secure);
        },
        10s));
  }

  QTemporaryDir home;
  fs::path data;
  fs::path config;
  std::shared_ptr<LinuxOutputOperatingSystem> os;
  testing::TextFieldWindow window;
  QProcess app;
  const QString noSystemBus = QStringLiteral("unix:path=/nonexistent/quorvane-no-system-bus");
};

TEST_F(DictationEndToEndTest, DictatesIntoTheFocusedLineEditAndKeepsTheRecording) {
  waitUntilFocusIsFound(false);
  startApplication("keep", noSystemBus);
  const auto from = window.mark();
  dictate();
  ASSERT_TRUE(window.waitForLine(QStringLiteral("text plain Hello world"), kDelivery, from));
  EXPECT_TRUE(testing::runEventsUntil(
      [] { return clipboardData(QStringLiteral("text/plain")) == QByteArray("previous"); }, 10s))
      << "the user's clipboard is given back";
  EXPECT_TRUE(testing::runEventsUntil([&] { return history().size() == 1; }, 10s));
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].finalText(), "Hello world");
  EXPECT_EQ(entries[0].rawText(), "hello world");
  EXPECT_EQ(filesIn(data / "recordings"), 1u);
  EXPECT_EQ(window.fields(10s), std::optional<QString>(QStringLiteral("Hello world|")));
}

// Right Control + C over a selected text is the user's copy: the line edit copies, and the
// application records nothing, pastes nothing and leaves the clipboard alone. The next hold,
// without another key, dictates over the same selection.
TEST_F(DictationEndToEndTest, RightControlWithAnotherKeyIsTheUsersShortcutNotADictation) {
  window.send(QStringLiteral("set hello world"));
  window.send(QStringLiteral("select 6 5"));
  const auto selected = [&] {
    auto target = os->captureTarget();
    return target && target->processIdentifier() == window.processIdentifier() &&
           target->selectedRange() == SelectedTextRange{6, 5};
  };
  ASSERT_TRUE(testing::runEventsUntil(selected, 10s));
  startApplication("keep", noSystemBus);
  pressUntilRecording();
  ASSERT_TRUE(testing::typeKey("c"));
  EXPECT_TRUE(testing::runEventsUntil([&] { return isCapturing(app.processId()) == false; }, 10s))
      << "the recording ends with the chord";
  ASSERT_TRUE(testing::setRightControlHeld(false));
  EXPECT_TRUE(testing::runEventsUntil(
      [] { return clipboardData(QStringLiteral("text/plain")) == QByteArray("world"); }, 10s))
      << "the line edit's own copy";
  EXPECT_TRUE(selected());

  const auto from = window.mark();
  dictate();
  ASSERT_TRUE(window.waitForLine(QStringLiteral("text plain hello Hello world"), kDelivery, from));
  EXPECT_TRUE(testing::runEventsUntil([&] { return history().size() == 1; }, 10s));
  EXPECT_TRUE(testing::runEventsUntil(
      [] { return clipboardData(QStringLiteral("text/plain")) == QByteArray("world"); }, 10s));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(filesIn(data / "recordings"), 1u) << "the chord's recording was never written";
  EXPECT_EQ(window.fields(10s), std::optional<QString>(QStringLiteral("hello Hello world|")));
}

TEST_F(DictationEndToEndTest, APasswordFieldGetsTheClipboardAndNoHistory) {
  window.send(QStringLiteral("focus password"));
  ASSERT_TRUE(window.waitForLine(QStringLiteral("focus password"), 10s));
  waitUntilFocusIsFound(true);
  startApplication("deleteAfterTranscription", noSystemBus);
  dictate();
  // Copied for the secure-field reason: the clipboard item tells clipboard managers to forget it.
  ASSERT_TRUE(testing::runEventsUntil(
      [] {
        return clipboardData(QStringLiteral("text/plain")) == QByteArray("Hello world") &&
               clipboardData(QStringLiteral("x-kde-passwordManagerHint")) == QByteArray("secret");
      },
      kDelivery));
  // Transcribed, so the retention policy deletes the recording; that is the run's last step.
  EXPECT_TRUE(testing::runEventsUntil([&] { return filesIn(data / "recordings") == 0; }, 10s));
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(window.fields(10s), std::optional<QString>(QStringLiteral("|")));
}

TEST_F(DictationEndToEndTest, SleepDuringRecordingDiscardsItAndWakingRegistersAgain) {
  PrivateSystemBus systemBus;
  ASSERT_TRUE(systemBus.start());
  waitUntilFocusIsFound(false);
  startApplication("keep", systemBus.address());
  pressUntilRecording();
  ASSERT_TRUE(systemBus.prepareForSleep(true));
  EXPECT_TRUE(testing::runEventsUntil([&] { return isCapturing(app.processId()) == false; }, 10s))
      << "the recording stops at once";
  ASSERT_TRUE(testing::setRightControlHeld(false));
  ASSERT_TRUE(systemBus.prepareForSleep(false));

  // Awake: the shortcut is back, and the interrupted dictation left nothing behind.
  const auto from = window.mark();
  dictate();
  ASSERT_TRUE(window.waitForLine(QStringLiteral("text plain Hello world"), kDelivery, from));
  EXPECT_TRUE(testing::runEventsUntil([&] { return history().size() == 1; }, 10s));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(filesIn(data / "recordings"), 1u) << "the interrupted recording was discarded";
  EXPECT_EQ(window.fields(10s), std::optional<QString>(QStringLiteral("Hello world|")));
}

// With a GTK 3 application (zenity) on the accessibility bus, before the application starts and
// all along: dictations still reach the line edit while the bus is enabled and the clipboard
// while it is disabled, and SIGTERM ends the application at once either way. The test has a
// session bus of its own, so switching the accessibility bus off touches no other test.
class DictationWithGtkOnTheBusTest : public DictationEndToEndTest {
 protected:
  void SetUp() override {
    if (!desktopReady) GTEST_SKIP() << "no private X server";
    ASSERT_TRUE(sessionBus.start());
    DictationEndToEndTest::SetUp();
  }

  // Waits until the application has announced the outcome `outcome` ("Copied", "Inserted")
  // `count` times: the dictation is over.
  bool announced(const char* outcome, int count = 1) {
    const QByteArray line = QByteArray("Accessibility announcement: ") + outcome;
    return testing::runEventsUntil(
        [&] { return app.peek(std::numeric_limits<int>::max()).count(line) >= count; }, kDelivery);
  }

  void quitsOnSigterm() {
    app.terminate();
    EXPECT_TRUE(app.waitForFinished(10000)) << "SIGTERM did not end the application";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    if (HasFailure()) std::fprintf(stderr, "%s\n", app.readAll().constData());
  }

  testing::PrivateSessionBus sessionBus;
};

TEST_F(DictationWithGtkOnTheBusTest, DictatesAndQuitsOnSigtermWithTheBusEnabledAndDisabled) {
  testing::ForeignApplication zenity(QStringLiteral("zenity"),
                                     {QStringLiteral("--entry"), QStringLiteral("--text=Name")});
  ASSERT_TRUE(zenity.start(20s)) << "zenity is needed (scripts/install-deps)";
  ASSERT_TRUE(testing::requestActivation(testing::clientWindowOf(window.processIdentifier())));
  waitUntilFocusIsFound(false);
  startApplication("keep", noSystemBus);
  auto from = window.mark();
  dictate();
  ASSERT_TRUE(window.waitForLine(QStringLiteral("text plain Hello world"), kDelivery, from));

  // Into the GTK entry; Return confirms the dialog, which prints what its entry holds.
  ASSERT_TRUE(zenity.activate(10s));
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        auto target = os->captureTarget();
        return target && target->processIdentifier() == zenity.processIdentifier() &&
               target->focusToken();
      },
      10s));
  dictate();
  // The entry's caret after the pasted "Hello world" tells that the text is in.
  EXPECT_TRUE(testing::runEventsUntil(
      [&] {
        auto target = os->captureTarget();
        return target && target->selectedRange() == SelectedTextRange{11, 0};
      },
      kDelivery));
  ASSERT_TRUE(testing::typeKey("Return"));
  ASSERT_TRUE(zenity.waitForExit(10s));
  EXPECT_EQ(zenity.standardOutput(), QByteArray("Hello world\n"));

  // Switched off: no automatic insertion, the transcript is left on the clipboard.
  ASSERT_TRUE(sessionBus.setAccessibilityEnabled(false));
  ASSERT_TRUE(testing::runEventsUntil(
      [] { return clipboardData(QStringLiteral("text/plain")) == QByteArray("previous"); }, 10s));
  dictate();
  EXPECT_TRUE(announced("Copied"));
  EXPECT_EQ(clipboardData(QStringLiteral("text/plain")), QByteArray("Hello world"));
  EXPECT_EQ(window.fields(10s), std::optional<QString>(QStringLiteral("Hello world|")));
  quitsOnSigterm();
}

TEST_F(DictationWithGtkOnTheBusTest, StartsWithTheBusDisabledAndQuitsOnSigterm) {
  ASSERT_TRUE(sessionBus.setAccessibilityEnabled(false));
  testing::ForeignApplication zenity(QStringLiteral("zenity"),
                                     {QStringLiteral("--entry"), QStringLiteral("--text=Name")});
  ASSERT_TRUE(zenity.start(20s)) << "zenity is needed (scripts/install-deps)";
  ASSERT_TRUE(zenity.activate(10s));
  startApplication("keep", noSystemBus);
  dictate();
  EXPECT_TRUE(announced("Copied"));
  EXPECT_EQ(clipboardData(QStringLiteral("text/plain")), QByteArray("Hello world"));
  quitsOnSigterm();
}

// A PulseAudio source of the test's own fed through a FIFO: silence, except while a WAV file's
// samples are played. Silence is written only while the FIFO is empty, so nothing stale waits in
// it when speech starts.
class PipeSource {
 public:
  explicit PipeSource(const fs::path& folder)
      : fifo_(folder / "microphone.fifo"),
        name_("quorvane_e2e_" + std::to_string(QCoreApplication::applicationPid())) {}
  ~PipeSource() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!module_.isEmpty()) {
      QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), module_});
    }
  }

  // The source makes the FIFO itself.
  bool start() {
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                 QString::fromStdString("source_name=" + name_),
                 QString::fromStdString("file=" + fifo_.string()), QStringLiteral("format=s16le"),
                 QStringLiteral("rate=16000"), QStringLiteral("channels=1")});
    if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0) return false;
    module_ = QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    // The source holds the FIFO open for reading, so this does not block.
    descriptor_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0) return false;
    writer_ = std::thread([this] { feed(); });
    return true;
  }

  const std::string& name() const { return name_; }

  // Plays the samples (16 kHz mono) at their own pace; returns once all are written.
  void play(std::vector<std::int16_t> samples) {
    {
      std::lock_guard lock(mutex_);
      queued_.insert(queued_.end(), samples.begin(), samples.end());
    }
    while (true) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(mutex_);
      if (queued_.empty()) return;
    }
  }

 private:
  void feed() {
    constexpr std::size_t kChunk = 320;  // 20 ms
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<std::int16_t> chunk;
      {
        std::lock_guard lock(mutex_);
        const std::size_t count = std::min(kChunk, queued_.size());
        chunk.assign(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
      }
      int pending = 0;
      if (chunk.empty() && ::ioctl(descriptor_, FIONREAD, &pending) == 0 && pending == 0) {
        chunk.assign(kChunk, 0);
      }
      const char* bytes = reinterpret_cast<const char*>(chunk.data());
      std::size_t left = chunk.size() * sizeof(std::int16_t);
      while (left > 0 && !stop_) {
        const ssize_t written = ::write(descriptor_, bytes, left);
        if (written > 0) {
          bytes += written;
          left -= static_cast<std::size_t>(written);
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  fs::path fifo_;
  std::string name_;
  QString module_;
  int descriptor_ = -1;
  std::thread writer_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::deque<std::int16_t> queued_;
};

// The 16-bit samples of a 16 kHz mono PCM WAV file.
std::vector<std::int16_t> wavSamples(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return {};
  std::vector<std::int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return samples;
}

// The speech model as a new user meets it: the public checkpoint (the speech model trained for
// the tests) served as openai/whisper-base by a local hub, downloaded and converted by the first
// start, which then dictates a held-out recording played into a PulseAudio pipe source; the second
// start loads it without the hub.
class SpeechModelEndToEndTest : public DictationEndToEndTest {
 protected:
  void SetUp() override {
    DictationEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::remove_all(data / "models");  // no model planted: the hub serves it
    served = fs::path(home.path().toStdString()) / "hub";
    const fs::path checkpoint = served / "openai" / "whisper-base";
    fs::create_directories(checkpoint);
    fs::copy(fs::path(QV_SPEECH_FIXTURE) / "checkpoint", checkpoint, fs::copy_options::recursive);
    hub = std::make_unique<quorvane::tools::FixtureHub>(served);
    hub->start();
  }

  // Reads the application's output until it holds `text`.
  bool waitForOutput(const QString& text, std::chrono::milliseconds limit) {
    return testing::runEventsUntil(
        [&] {
          output += app.readAll();
          return output.contains(text.toUtf8());
        },
        limit);
  }
  void restartWithoutTheHub() {
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(30000));
    output.clear();
    hub->stop();
  }

  fs::path served;
  std::unique_ptr<quorvane::tools::FixtureHub> hub;
  QByteArray output;
};

TEST_F(SpeechModelEndToEndTest, FirstStartDownloadsAndConvertsTheModelAndTheSecondNeedsNoHub) {
  PipeSource microphone(fs::path(home.path().toStdString()));
  ASSERT_TRUE(microphone.start()) << "no pipe source";
  waitUntilFocusIsFound(false);
  QElapsedTimer sinceStart;
  sinceStart.start();
  startApplication("keep", noSystemBus, hub->endpoint(), microphone.name());
  ASSERT_TRUE(waitForOutput(QStringLiteral("[app] transcriber ready"), 180s)) << output.constData();
  std::printf("[ model     ] first start to ready through the fixture hub: %.1f s\n",
              static_cast<double>(sinceStart.elapsed()) / 1000.0);
  EXPECT_TRUE(output.contains("[app] Downloading speech model: 0 of ")) << output.constData();
  EXPECT_TRUE(output.contains("[app] Converting speech model…")) << output.constData();
  const fs::path variant = data / "models/openai/whisper-base/openai_whisper-base";
  EXPECT_TRUE(fs::exists(variant / "TextDecoder.mlmodelc/weights.safetensors"));
  bool fetchedPickle = false;
  for (const auto& request : hub->requests()) {
    fetchedPickle = fetchedPickle || request.path.ends_with(".bin");
  }
  EXPECT_FALSE(fetchedPickle);

  {
    const auto heldOut = nlohmann::json::parse(
        std::ifstream(fs::path(QV_SPEECH_FIXTURE) / "heldout.json"))["utterances"][0];
    const auto phrase = heldOut["text"].get<std::string>();
    const auto samples =
        wavSamples(fs::path(QV_SPEECH_FIXTURE) / "heldout" / heldOut["file"].get<std::string>());
    ASSERT_FALSE(samples.empty());
    const auto from = window.mark();
    pressUntilRecording();
    microphone.play(samples);
    microphone.play(std::vector<std::int16_t>(8000, 0));
    ASSERT_TRUE(testing::setRightControlHeld(false));
    EXPECT_TRUE(window.waitForLine(QStringLiteral("text plain ") + QString::fromStdString(phrase),
                                   kDelivery, from));
    EXPECT_TRUE(testing::runEventsUntil([&] { return history().size() == 1; }, 10s));
    if (HasFailure()) {
      output += app.readAll();
      std::fprintf(stderr, "fields: %s\n%s\n",
                   window.fields(10s).value_or(QString()).toStdString().c_str(),
                   output.constData());
    }
  }

  restartWithoutTheHub();
  startApplication("keep", noSystemBus, hub->endpoint(), microphone.name());
  ASSERT_TRUE(waitForOutput(QStringLiteral("[app] transcriber ready"), 120s)) << output.constData();
  EXPECT_FALSE(output.contains("Downloading speech model")) << output.constData();
  EXPECT_FALSE(output.contains("Converting speech model")) << output.constData();
}

// The lifecycle source alone, on a private bus standing in for both the system and the session
// bus: each signal maps to its event, and only the owners of the well-known names are heard.
TEST(LinuxLifecycleEvents, MapsLogindAndScreenSaverSignalsFromTheirOwnersOnly) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.start());
  qputenv("XDG_SESSION_ID", "c1");
  auto connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("lifecycle"));
  LinuxLifecycleEvents source(connection, connection);
  std::vector<LifecycleEvent> events;
  source.start([&](LifecycleEvent event) { events.push_back(event); });

  const char* session = "/org/freedesktop/login1/session/c1";
  ASSERT_TRUE(bus.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", {true}, false));
  ASSERT_TRUE(bus.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", {true}, false));
  ASSERT_TRUE(bus.prepareForSleep(true));
  ASSERT_TRUE(bus.prepareForSleep(false));
  ASSERT_TRUE(bus.emit(session, "org.freedesktop.login1.Session", "Lock", {}));
  ASSERT_TRUE(bus.emit(session, "org.freedesktop.login1.Session", "Unlock", {}));
  ASSERT_TRUE(bus.emit(session, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                       {QStringLiteral("org.freedesktop.login1.Session"),
                        QVariantMap{{QStringLiteral("Active"), false}}, QStringList{}}));
  ASSERT_TRUE(bus.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", {true}));
  const std::vector<LifecycleEvent> expected = {LifecycleEvent::willSleep,
                                                LifecycleEvent::didWake,
                                                LifecycleEvent::screenLocked,
                                                LifecycleEvent::screenUnlocked,
                                                LifecycleEvent::sessionDidResignActive,
                                                LifecycleEvent::screenLocked};
  EXPECT_TRUE(testing::runEventsUntil([&] { return events.size() >= expected.size(); }, 10s));
  EXPECT_EQ(events, expected) << "the strangers' signals come first and are not heard";
  QDBusConnection::disconnectFromBus(QStringLiteral("lifecycle"));
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A server of its own, so the focus and the active window are never shared with tests running
  // at the same time.
  quorvane::testing::PrivateDesktop desktop;
  quorvane::desktopReady = desktop.startWhereADisplayIs();
  // With a tray the application opens no Settings window over the test's text field.
  if (quorvane::desktopReady) quorvane::testing::claimSystemTray();
  setenv("QT_QPA_PLATFORM", quorvane::desktopReady ? "xcb" : "offscreen", 1);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
