#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "modules/output/linux/AtspiFocusTable.h"

namespace quorvane::atspi {
namespace {

std::shared_ptr<const AtspiElement> field(const std::string& busName, const std::string& path,
                                          std::int32_t process) {
  return std::make_shared<const AtspiElement>(busName, path, process, RoleReading::otherRole, true);
}

// A process may speak through several connections: its focused element is the one that took
// the focus last on any of them, and a focus event unread on any of them makes it uncertain.
TEST(AtspiFocusTable, AProcessesFocusIsTheLatestOfItsConnections) {
  FocusTable table;
  EXPECT_FALSE(table.latestFocusOf(7));

  table.setFocus(":1.2", field(":1.2", "/a", 7), SelectedTextRange{1, 0});
  table.setFocus(":1.3", field(":1.3", "/b", 7), std::nullopt);
  table.setFocus(":1.4", field(":1.4", "/c", 8), std::nullopt);
  auto reading = table.latestFocusOf(7);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->element->path(), "/b");
  EXPECT_FALSE(reading->focusUnread);

  table.setFocusUnread(":1.2", true);
  reading = table.latestFocusOf(7);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->element->path(), "/b");
  EXPECT_TRUE(reading->focusUnread);
  EXPECT_FALSE(table.latestFocusOf(8)->focusUnread);

  // Read at last: the earlier connection's element is the focused one again.
  table.setFocus(":1.2", field(":1.2", "/d", 7), std::nullopt);
  reading = table.latestFocusOf(7);
  EXPECT_EQ(reading->element->path(), "/d");
  EXPECT_FALSE(reading->focusUnread);

  // A selection is kept only for the element that still has the focus.
  table.setSelection(":1.2", "/a", SelectedTextRange{5, 2});
  EXPECT_EQ(table.focusOf(":1.2")->selection, std::nullopt);
  table.setSelection(":1.2", "/d", SelectedTextRange{5, 2});
  EXPECT_EQ(table.focusOf(":1.2")->selection, (SelectedTextRange{5, 2}));

  table.forgetFocus(":1.2", false);
  EXPECT_EQ(table.latestFocusOf(7)->element->path(), "/b");
  table.erase(":1.3");
  EXPECT_FALSE(table.latestFocusOf(7));
  EXPECT_EQ(table.processOf(":1.2"), 7);
  table.clear();
  EXPECT_FALSE(table.processOf(":1.2"));
}

}  // namespace
}  // namespace quorvane::atspi
