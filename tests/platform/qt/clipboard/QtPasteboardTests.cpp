/*
 * Checks QtPasteboard against Qt's own clipboard: with no QGuiApplication a write is refused, and
 * with one each write replaces the whole clipboard contents, so earlier HTML disappears and the
 * hint that writeSecretText adds does not survive the next plain write.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <memory>
#include <string>

#include "platform/qt/QtPasteboard.h"

namespace {

int argc = 1;
char name[] = "qt-clipboard-tests";
char* argv[] = {name, nullptr};

// Needs to run while no QGuiApplication exists, that is, before the next test builds one.
TEST(QtPasteboard, RefusesWithoutAGuiApplication) {
  EXPECT_FALSE(platform::QtPasteboard().writeText("nothing to hold it"));
}

TEST(QtPasteboard, ReplacesTheClipboardWithTheTextAsPlainText) {
  // In-process clipboard: no test here touches the shared X server's selection.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Qt picks the platform plugin when the application is constructed, so the variable has to be
  // set before this line.
  auto application = std::make_unique<QGuiApplication>(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* earlier = new QMimeData;
  earlier->setHtml("<b>earlier</b>");
  earlier->setText("earlier");
  clipboard->setMimeData(earlier);

  // Non-ASCII letters, a newline and a trailing space show that the text crosses the UTF-8
  // conversion unchanged and untrimmed.
  const std::string text = "Grüße, 世界\nsecond line ";
  EXPECT_TRUE(platform::QtPasteboard().writeText(text));

  EXPECT_EQ(clipboard->text().toStdString(), text);
  EXPECT_FALSE(clipboard->mimeData()->hasHtml());
  EXPECT_FALSE(clipboard->mimeData()->hasFormat("x-kde-passwordManagerHint"));

  // A secret carries the clipboard managers' hint; the next plain text does not keep it.
  EXPECT_TRUE(platform::QtPasteboard().writeSecretText("hunter2"));
  EXPECT_EQ(clipboard->text().toStdString(), "hunter2");
  EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_TRUE(platform::QtPasteboard().writeText(text));
  EXPECT_FALSE(clipboard->mimeData()->hasFormat("x-kde-passwordManagerHint"));
}

}  // namespace
