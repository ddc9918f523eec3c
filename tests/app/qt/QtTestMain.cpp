#include "tests/app/qt/ViewTesting.h"

// Registered before gtest_main runs the tests.
namespace {
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new quorvane::testing::QtEnvironment);
}  // namespace
