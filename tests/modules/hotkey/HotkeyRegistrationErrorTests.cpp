/*
 * Pins down the user-facing text and the equality of hotkey registration errors. A parameterized
 * suite pairs each factory call, with its status, against the exact message expected from both
 * errorDescription() and what(). It also requires that no message mention another system. A second
 * test covers equality, which depends on both the failure case and the status.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "modules/hotkey/HotkeyRegistrationError.h"

using quorvane::HotkeyRegistrationError;

namespace {

// One row of the suite: an error built by a factory and the full text it must produce.
struct TextCase {
  HotkeyRegistrationError error;
  std::string text;
};

class RegistrationErrorText : public ::testing::TestWithParam<TextCase> {};

// What the X server answered, in words of a Linux desktop, never another system's status.
TEST_P(RegistrationErrorText, SaysWhatTheXServerAnswered) {
  EXPECT_EQ(GetParam().error.errorDescription(), GetParam().text);
  // what() must carry the same text, so the error reads the same when caught as a std::exception.
  EXPECT_STREQ(GetParam().error.what(), GetParam().text.c_str());
  EXPECT_EQ(GetParam().text.find("macOS"), std::string::npos);
}

// Statuses without their own text fall back to a generic message that quotes the number. The 0 and
// INT32_MIN rows check that this also holds at zero and at the most negative value, which is
// printed in full as -2147483648. The same status, -9868, reads differently under the two
// factories.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationErrorText,
    ::testing::Values(
        // The combination is grabbed by another client (BadAccess).
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(-9878),
                 "Shortcut unavailable: another application already uses this key combination. "
                 "Choose another shortcut, or free it in that application or in your desktop's "
                 "keyboard shortcut settings."},
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(-9879),
                 "Shortcut unavailable: the X server cannot grab this key combination on your "
                 "keyboard. Choose another shortcut."},
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(-9868),
                 "Shortcut unavailable: there is no connection to the X server. Restart Quorvane "
                 "in an X11 session."},
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(0),
                 "Shortcut unavailable (error 0). Choose another shortcut or release it in the "
                 "other application."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(-9868),
                 "Shortcut event handler unavailable: there is no connection to the X server. "
                 "Restart Quorvane in an X11 session."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(
                     std::numeric_limits<std::int32_t>::min()),
                 "Shortcut event handler unavailable (error -2147483648). Restart Quorvane."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(7),
                 "Shortcut event handler unavailable (error 7). Restart Quorvane."},
        TextCase{HotkeyRegistrationError::modifierMonitorUnavailable(),
                 "Fn monitoring could not start. Check Input Monitoring permission and restart "
                 "Quorvane."}));

// Equality needs both the same factory and the same status: the same status under two factories
// differs. The monitor error carries no status (nullopt), so any two of them are equal.
TEST(RegistrationError, EqualWhenCaseAndStatusAgree) {
  using E = HotkeyRegistrationError;
  EXPECT_EQ(E::keyCombinationUnavailable(-9878), E::keyCombinationUnavailable(-9878));
  EXPECT_NE(E::keyCombinationUnavailable(-9878), E::keyCombinationUnavailable(-9879));
  EXPECT_NE(E::keyCombinationUnavailable(-9878), E::eventHandlerUnavailable(-9878));
  EXPECT_EQ(E::modifierMonitorUnavailable(), E::modifierMonitorUnavailable());
  EXPECT_EQ(E::modifierMonitorUnavailable().status(), std::nullopt);
}

}  // namespace
