/*
 * Fills a QMenu from the status menu model's rows and checks titles, enabled states, shortcuts and
 * which row reaches the callback when triggered. It also checks that each tray icon state has a
 * picture.
 */
#include "app/qt/TrayMenu.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using Row = StatusMenuModel::Row;

// Skips separators so indices match the menu's rows.
std::vector<QAction*> rows(QMenu& menu) {
  std::vector<QAction*> shown;
  for (QAction* action : menu.actions())
    if (!action->isSeparator()) shown.push_back(action);
  return shown;
}

TEST(TrayMenu, RowsFollowTheModelAndChosenRowsReachTheCore) {
  StatusMenuModel model;
  model.handsFreeEnabled = true;
  model.showLastRecording(1.5, "/recordings/a.wav");
  model.showLastTranscript("Fish & chips");
  model.outputTitle = "Transcription failed: " + std::string(400, 'x');
  QMenu menu;
  std::vector<Row> chosen;
  fillTrayMenu(menu, model.items(), [&](Row row) { chosen.push_back(row); });

  const auto actions = rows(menu);
  // With these model settings the menu has eleven rows.
  ASSERT_EQ(actions.size(), 11u);
  EXPECT_EQ(menu.actions().size(), 14);  // three separators
  EXPECT_FALSE(actions[0]->isEnabled()) << "the status row only informs";
  // The ampersand is doubled so Qt shows it instead of taking it as a mnemonic.
  EXPECT_EQ(actions[1]->text(), "Copy last transcript: \"Fish && chips\"")
      << "an ampersand is shown, not taken as a mnemonic";
  const QAction* output = actions[4];
  // A long output title is cut short with an ellipsis in the menu, while the tooltip keeps it
  // whole.
  EXPECT_TRUE(output->text().endsWith(QStringLiteral("…")));
  EXPECT_EQ(output->toolTip().toStdString(), model.outputTitle);
  EXPECT_FALSE(actions[6]->isEnabled()) << "Cancel Dictation";
  EXPECT_EQ(actions[9]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(actions[10]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  actions[1]->trigger();
  actions[5]->trigger();
  actions[0]->trigger();  // disabled: nothing
  EXPECT_EQ(chosen, (std::vector<Row>{Row::lastTranscript, Row::handsFree}));
}

TEST(TrayMenu, EachIconHasAPicture) {
  for (auto icon : {StatusMenuModel::Icon::idle, StatusMenuModel::Icon::listening,
                    StatusMenuModel::Icon::warning}) {
    // Each icon must render at the 22-pixel tray size.
    EXPECT_FALSE(trayIcon(icon).pixmap(22, 22).isNull());
  }
}

}  // namespace
}  // namespace quorvane
