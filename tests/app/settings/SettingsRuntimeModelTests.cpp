/*
 * Checks the runtime model's starting texts, that every property assignment announces a change
 * even when the value is the same, how statuses compare and summarize, and the section titles,
 * their lookup and a default actions record.
 */
#include "app/settings/SettingsRuntimeModel.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;
using LaunchAtLoginStatus = SettingsRuntimeModel::LaunchAtLoginStatus;

TEST(SettingsRuntimeModelTest, AFreshModelShowsItsCheckingTexts) {
  SettingsRuntimeModel model;
  EXPECT_EQ(model.inputMonitoringStatus.get().summary(), "Checking Input Monitoring access…");
  EXPECT_EQ(model.microphoneStatus.get().summary(), "Checking microphone access…");
  EXPECT_EQ(model.accessibilityStatus.get().summary(), "Checking Accessibility access…");
  EXPECT_EQ(model.modelStatus.get(), ServiceStatus::working("Loading local model…"));
  EXPECT_EQ(model.cleanupStatus.get().summary(), "No cleanup running");
  EXPECT_EQ(model.launchAtLogin.get().summary(), "Off");
  EXPECT_EQ(model.handsFreeStatus.get(), "Hands-free shortcut: off");
  EXPECT_TRUE(model.audioDevices.get().empty());
}

// Both assignments reuse the current value and still count, so the tally is 2. Two statuses with
// the same text but different cases are unequal yet give the same summary.
TEST(SettingsRuntimeModelTest, EveryAssignmentAnnouncesAndStatusesCompareByCaseAndText) {
  SettingsRuntimeModel model;
  int announcements = 0;
  auto watch = model.objectWillChange().connect([&] { ++announcements; });
  model.outputStatus.set(model.outputStatus.get());
  model.isBusy.set(false);
  EXPECT_EQ(announcements, 2);
  EXPECT_NE(ServiceStatus::error("Granted"), ServiceStatus::ready("Granted"));
  EXPECT_EQ(ServiceStatus::error("Granted").summary(), ServiceStatus::ready("Granted").summary());
  EXPECT_EQ(LaunchAtLoginStatus::error("").summary(), "Unavailable: ");
}

TEST(SettingsWindowSectionTest, TitlesAreExactAndInSidebarOrder) {
  EXPECT_EQ(rawValue(allSettingsWindowSections.front()), "General");
  EXPECT_EQ(rawValue(allSettingsWindowSections.back()), "Privacy");
  EXPECT_EQ(settingsWindowSection("Snippets"), SettingsWindowSection::snippets);
  // The lookup matches titles exactly, so a lower-case name finds no section.
  EXPECT_EQ(settingsWindowSection("snippets"), std::nullopt);
  // The actions record is left default, so these calls pass only if each default member can be
  // called without being set.
  SettingsWindowActions nothing;
  nothing.setLaunchAtLogin(true);
  nothing.sectionChanged(SettingsWindowSection::audio);
  nothing.close();
}

}  // namespace
}  // namespace quorvane
