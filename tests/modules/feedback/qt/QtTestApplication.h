#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>

namespace quorvane::testing {

// One application for the test program, on the offscreen platform so that no display is needed,
// with desktop settings kept in memory so that no test reads or writes the user's own. It is made
// before the first test and destroyed after the last, while Qt's own globals are still alive.
class QtTestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { application(); }
  void TearDown() override { instance().reset(); }

  static QApplication& application() {
    if (!instance()) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      static int argc = 1;
      static char name[] = "qt_tests";
      static char* argv[] = {name, nullptr};
      instance() = std::make_unique<QApplication>(argc, argv);
    }
    return *instance();
  }

 private:
  static std::unique_ptr<QApplication>& instance() {
    static std::unique_ptr<QApplication> app;
    return app;
  }
};

inline QApplication& qtTestApplication() {
  return QtTestEnvironment::application();
}

}  // namespace quorvane::testing
