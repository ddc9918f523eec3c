#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "modules/hotkey/HotkeyRegistrationError.h"

using quorvane::HotkeyRegistrationError;

namespace {

struct TextCase {
  HotkeyRegistrationError error;
  std::string text;
};

class RegistrationErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RegistrationErrorText, WritesTheStatusInSignedDecimal) {
  EXPECT_EQ(GetParam().error.errorDescription(), GetParam().text);
  EXPECT_STREQ(GetParam().error.what(), GetParam().text.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationErrorText,
    ::testing::Values(
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(-9878),
                 "Shortcut unavailable (macOS error -9878). Choose another shortcut or release it "
                 "in the other app."},
        TextCase{HotkeyRegistrationError::keyCombinationUnavailable(0),
                 "Shortcut unavailable (macOS error 0). Choose another shortcut or release it in "
                 "the other app."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(-50),
                 "Shortcut event handler unavailable (macOS error -50). Restart Quorvane."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(
                     std::numeric_limits<std::int32_t>::min()),
                 "Shortcut event handler unavailable (macOS error -2147483648). Restart Quorvane."},
        TextCase{HotkeyRegistrationError::eventHandlerUnavailable(7),
                 "Shortcut event handler unavailable (macOS error 7). Restart Quorvane."},
        TextCase{HotkeyRegistrationError::modifierMonitorUnavailable(),
                 "Fn monitoring could not start. Check Input Monitoring permission and restart "
                 "Quorvane."}));

TEST(RegistrationError, EqualWhenCaseAndStatusAgree) {
  using E = HotkeyRegistrationError;
  EXPECT_EQ(E::keyCombinationUnavailable(-9878), E::keyCombinationUnavailable(-9878));
  EXPECT_NE(E::keyCombinationUnavailable(-9878), E::keyCombinationUnavailable(-9879));
  EXPECT_NE(E::keyCombinationUnavailable(-9878), E::eventHandlerUnavailable(-9878));
  EXPECT_EQ(E::modifierMonitorUnavailable(), E::modifierMonitorUnavailable());
  EXPECT_EQ(E::modifierMonitorUnavailable().status(), std::nullopt);
}

}  // namespace
