// The accessibility thread's replacement of a selection, against a text field of our own on a
// private bus: the test sees every edit the thread asks for, and decides when the field answers.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "modules/output/linux/AtspiAccessibility.h"
#include "tests/modules/output/linux/SavedEnvironment.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

constexpr const char* kFieldPath = "/org/a11y/atspi/accessible/7";

// One editable text field of an application on the bus, answering from its own thread: its
// toolkit's name, its text (offsets count bytes: the texts whose content matters are ASCII), a
// selection, and every DeleteText and InsertText it is asked for, recorded and applied.
class FakeTextField {
 public:
  explicit FakeTextField(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ && !dbus_bus_register(connection_, &error)) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
    dbus_error_free(&error);
    if (!connection_) return;
    busName_ = dbus_bus_get_unique_name(connection_);
    dbus_connection_add_filter(connection_, &FakeTextField::handle, this, nullptr);
    thread_ = std::thread([this] {
      // The short turns only let the loop see that it is to stop.
      while (!stop_.load()) dbus_connection_read_write_dispatch(connection_, 20);
    });
  }

  ~FakeTextField() {
    stop_.store(true);
    release();
    if (thread_.joinable()) thread_.join();
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }

  bool connected() const { return connection_ != nullptr; }
  AtspiElement element() const {
    return AtspiElement(busName_, kFieldPath, std::nullopt, RoleReading::otherRole, true);
  }

  void setToolkitName(std::optional<std::string> name) {
    const std::lock_guard lock(mutex_);
    toolkitName_ = std::move(name);
  }
  void setSelection(std::int32_t start, std::int32_t end) {
    const std::lock_guard lock(mutex_);
    selection_ = {start, end};
  }
  void setText(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // Each insertion is made at once and answered `delay` later.
  void answerInsertionsAfter(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    insertionDelay_ = delay;
  }
  // The next insertion is refused: answered false, the text left alone.
  void refuseNextInsertion() {
    const std::lock_guard lock(mutex_);
    refuseInsertion_ = true;
  }
  // The next reading of the selection is answered only after release().
  void holdNextSelectionRead() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  std::vector<std::string> edits() {
    const std::lock_guard lock(mutex_);
    return edits_;
  }

 private:
  static DBusHandlerResult handle(DBusConnection* connection, DBusMessage* message, void* data) {
    auto* self = static_cast<FakeTextField*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const std::string_view interface(
        dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "");
    const std::string_view member(dbus_message_get_member(message));
    DBusMessage* reply = self->answer(message, interface, member);
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  DBusMessage* answer(DBusMessage* message, std::string_view interface, std::string_view member) {
    std::unique_lock lock(mutex_);
    if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
      const char* owner = nullptr;
      const char* property = nullptr;
      if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_STRING,
                                 &property, DBUS_TYPE_INVALID) ||
          std::string_view(owner) != "org.a11y.atspi.Application" ||
          std::string_view(property) != "ToolkitName" || !toolkitName_) {
        return dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      }
      DBusMessage* reply = dbus_message_new_method_return(message);
      DBusMessageIter arguments;
      DBusMessageIter variant;
      dbus_message_iter_init_append(reply, &arguments);
      dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, "s", &variant);
      const char* name = toolkitName_->c_str();
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &name);
      dbus_message_iter_close_container(&arguments, &variant);
      return reply;
    }
    if (interface == "org.a11y.atspi.Text" && member == "GetNSelections") {
      released_.wait(lock, [this] { return !holding_; });
      const dbus_int32_t count = 1;
      DBusMessage* reply = dbus_message_new_method_return(message);
      dbus_message_append_args(reply, DBUS_TYPE_INT32, &count, DBUS_TYPE_INVALID);
      return reply;
    }
    if (interface == "org.a11y.atspi.Text" && member == "GetText") {
      dbus_int32_t start = 0;
      dbus_int32_t end = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                            DBUS_TYPE_INVALID);
      const std::string part =
          text_.substr(std::min<std::size_t>(start, text_.size()), std::max(end - start, 0));
      const char* value = part.c_str();
      DBusMessage* reply = dbus_message_new_method_return(message);
      dbus_message_append_args(reply, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
      return reply;
    }
    if (interface == "org.a11y.atspi.Text" && member == "GetSelection") {
      DBusMessage* reply = dbus_message_new_method_return(message);
      dbus_message_append_args(reply, DBUS_TYPE_INT32, &selection_.first, DBUS_TYPE_INT32,
                               &selection_.second, DBUS_TYPE_INVALID);
      return reply;
    }
    if (interface == "org.a11y.atspi.EditableText" && member == "DeleteText") {
      dbus_int32_t start = 0;
      dbus_int32_t end = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                            DBUS_TYPE_INVALID);
      edits_.push_back("DeleteText " + std::to_string(start) + " " + std::to_string(end));
      if (start >= 0 && start <= end && static_cast<std::size_t>(start) <= text_.size()) {
        text_.erase(start, end - start);
      }
      return done(message, true);
    }
    if (interface == "org.a11y.atspi.EditableText" && member == "InsertText") {
      dbus_int32_t position = 0;
      const char* text = nullptr;
      dbus_int32_t length = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &position, DBUS_TYPE_STRING, &text,
                            DBUS_TYPE_INT32, &length, DBUS_TYPE_INVALID);
      edits_.push_back("InsertText " + std::to_string(position) + " " + (text ? text : "") + " " +
                       std::to_string(length));
      if (std::exchange(refuseInsertion_, false)) return done(message, false);
      if (position >= 0 && static_cast<std::size_t>(position) <= text_.size()) {
        text_.insert(position, text ? text : "");
      }
      // A field that is slow to answer, not one that does not answer: the edit is made.
      released_.wait_for(lock, insertionDelay_, [this] { return stop_.load(); });
      return done(message, true);
    }
    return nullptr;
  }

  static DBusMessage* done(DBusMessage* message, bool succeeded) {
    DBusMessage* reply = dbus_message_new_method_return(message);
    const dbus_bool_t answer = succeeded ? TRUE : FALSE;
    dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &answer, DBUS_TYPE_INVALID);
    return reply;
  }

  DBusConnection* connection_ = nullptr;
  std::string busName_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::string> toolkitName_;
  std::pair<dbus_int32_t, dbus_int32_t> selection_{0, 0};
  std::string text_ = "0123456789";
  std::chrono::milliseconds insertionDelay_{0};
  bool refuseInsertion_ = false;
  bool holding_ = false;
  std::vector<std::string> edits_;
};

// A bus daemon of the test's own as the accessibility bus, the accessibility thread on it, and
// the field.
struct AtspiReplaceSelectionTest : ::testing::Test {
  // Put back after everything below has ended.
  testing::SavedEnvironment environment{"AT_SPI_BUS_ADDRESS"};
  QProcess daemon;
  std::unique_ptr<AtspiAccessibility> accessibility;
  std::unique_ptr<FakeTextField> field;

  void SetUp() override {
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(10000)) << "dbus-daemon is needed";
    while (!daemon.canReadLine() && daemon.waitForReadyRead(10000)) {
    }
    const std::string address = daemon.readLine().trimmed().toStdString();
    ASSERT_FALSE(address.empty());
    setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
    accessibility = std::make_unique<AtspiAccessibility>();
    ASSERT_TRUE(accessibility->waitUntilSettled(10s));
    field = std::make_unique<FakeTextField>(address);
    ASSERT_TRUE(field->connected());
  }

  void TearDown() override {
    field.reset();
    accessibility.reset();
    if (daemon.state() != QProcess::NotRunning) {
      daemon.kill();
      daemon.waitForFinished(10000);
    }
  }
};

TEST_F(AtspiReplaceSelectionTest, TheInsertedTextIsCountedAsTheFieldsToolkitCounts) {
  struct Case {
    std::optional<std::string> toolkit;
    int length;
  };
  // "wörld 😀!": eight characters, nine UTF-16 units, twelve bytes.
  const Case cases[] = {{"Qt", 9}, {"gtk", 12}, {"Gecko", 8}, {std::nullopt, 8}};
  for (const auto& c : cases) {
    field->setToolkitName(c.toolkit);
    const auto before = field->edits().size();
    field->setSelection(3, 8);
    EXPECT_TRUE(accessibility->replaceSelection(field->element(), "wörld 😀!", 10s));
    const auto edits = field->edits();
    ASSERT_EQ(edits.size(), before + 2) << c.toolkit.value_or("none");
    EXPECT_EQ(edits[before], "DeleteText 3 8");
    EXPECT_EQ(edits[before + 1], "InsertText 3 wörld 😀! " + std::to_string(c.length))
        << c.toolkit.value_or("none");
  }

  // The bus carries text up to a NUL: the length never reaches past what arrives.
  EXPECT_TRUE(accessibility->replaceSelection(field->element(), std::string("ab\0cd", 5), 10s));
  EXPECT_EQ(field->edits().back(), "InsertText 3 ab 2");
}

TEST_F(AtspiReplaceSelectionTest, AReplacementGivenUpOnNeverEditsTheTextLater) {
  field->setToolkitName("gtk");
  field->setSelection(0, 4);
  // The field answers only after the caller has given up, if the thread gets to it that soon.
  field->holdNextSelectionRead();
  EXPECT_FALSE(accessibility->replaceSelection(field->element(), "late", 0ms));
  field->release();

  // The thread takes its work in order: once this one is done, the one given up on is behind it.
  EXPECT_TRUE(accessibility->replaceSelection(field->element(), "in time", 10s));
  EXPECT_EQ(field->edits(), (std::vector<std::string>{"DeleteText 0 4", "InsertText 0 in time 7"}));
}

// Once the selection is deleted, the replacement is seen through: a field that answers the
// insertion late has it counted as done, and one that refuses it gets the selection back. Either
// way the answer tells the truth about the text.
TEST_F(AtspiReplaceSelectionTest, AReplacementReportedAsFailedLeftTheTextAsItWas) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answerAfter;
    bool refused;
    bool replaced;
    std::vector<std::string> edits;
  };
  // Late: more than twice the 250 ms that other calls get, well within the 2 s an edit gets.
  const Case cases[] = {
      {"answered late", 600ms, false, true, {"DeleteText 6 11", "InsertText 6 there 5"}},
      {"refused",
       0ms,
       true,
       false,
       {"DeleteText 6 11", "InsertText 6 there 5", "InsertText 6 world 5"}},
  };
  field->setToolkitName("gtk");
  for (const auto& c : cases) {
    const auto before = field->edits().size();
    field->setText("Hello world");
    field->setSelection(6, 11);
    field->answerInsertionsAfter(c.answerAfter);
    if (c.refused) field->refuseNextInsertion();

    EXPECT_EQ(accessibility->replaceSelection(field->element(), "there", 10s), c.replaced)
        << c.name;
    EXPECT_EQ(field->text(), c.replaced ? "Hello there" : "Hello world") << c.name;
    const auto edits = field->edits();
    EXPECT_EQ(
        std::vector<std::string>(edits.begin() + static_cast<std::ptrdiff_t>(before), edits.end()),
        c.edits)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvane
