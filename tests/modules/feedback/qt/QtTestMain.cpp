#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace {
// Registered before gtest_main runs the tests.
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvane::testing::QtTestEnvironment);
}  // namespace
