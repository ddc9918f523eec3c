/*
 * Tests a status menu model that builds the tray menu's rows and titles. The tests cover how long
 * or multi-line transcripts and status texts are flattened to one line and cut, how a hidden
 * transcript is titled while it stays copyable, how recording lengths are rounded, and where
 * optional rows go in the fixed row order. Each test sets the model's public title fields or calls
 * its show and set methods, then reads items(), which yields rows with titles in display order.
 */
#include "app/dictation/StatusMenuModel.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using Row = StatusMenuModel::Row;

// Reduces the model's items to their row kinds, so a whole layout can be compared as one vector.
std::vector<Row> rows(const StatusMenuModel& model) {
  std::vector<Row> shown;
  for (const auto& item : model.items()) shown.push_back(item.row);
  return shown;
}

// Concatenates count copies of piece; a count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(StatusMenuModel, LastTranscriptTitleShowsAtMostSixtyCharactersOnOneLine) {
  // Each case pairs a transcript with the text expected between the quotes. The limit counts
  // perceived characters, not bytes or code points: 60 two-code-point flags are kept whole, and a
  // 61st flag becomes the ellipsis.
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string flag = "\U0001F1F5\U0001F1ED";  // one character of two code points
  // A line break counts toward the 60. With 59 letters and a break, the break becomes the 60th
  // character, shown as a space, and the b would be the 61st, so it is replaced by the ellipsis.
  // Two line feeds give two spaces, so runs of breaks are not merged in this title.
  const std::vector<Case> cases = {
      {repeated("a", 60), repeated("a", 60)},
      {repeated("a", 61), repeated("a", 60) + "…"},
      {"two\nlines", "two lines"},
      // Every kind of line break is one space; CR LF is one character, so one space.
      {"a\r\nb\rc\vd\fe\u0085f\u2028g\u2029h", "a b c d e f g h"},
      {"blank\n\nline", "blank  line"},
      {repeated("a", 59) + "\nb", repeated("a", 59) + " …"},
      {repeated(flag, 60), repeated(flag, 60)},
      {repeated(flag, 61), repeated(flag, 60) + "…"},
      {"", ""},
  };
  // The empty transcript still gets the prefix and a pair of empty quotes. The input is streamed
  // on failure so the failing case is named.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusMenuModel::lastTranscriptMenuTitle(c.text),
              "Copy last transcript: \"" + c.shown + "\"")
        << c.text;
  }
}

TEST(StatusMenuModel, StatusRowsShowOnOneLineAndAHiddenTranscriptNever) {
  StatusMenuModel model;
  // Unlike the transcript title, a run of breaks here (CR LF and then LF) shows as a single space.
  model.outputTitle = "Transcription unavailable: The model\r\n\nis missing.";
  model.statusTitle = "Recording failed:\u2028The recording could not be saved.";
  model.showLastTranscript("my password");
  // Hiding changes only the title; the text stays available through lastTranscript().
  model.setLastTranscriptHidden(true);
  std::map<Row, std::string> shown;
  for (const auto& item : model.items()) shown[item.row] = item.title;
  EXPECT_EQ(shown[Row::output], "Transcription unavailable: The model is missing.");
  EXPECT_EQ(shown[Row::status], "Recording failed: The recording could not be saved.");
  EXPECT_EQ(shown[Row::lastTranscript], "Copy last transcript (hidden)");
  EXPECT_EQ(model.lastTranscript(), "my password") << "choosing the row still copies it";
  // The tool tip joins the flattened status title and the transcriber title with a line feed; the
  // output title set above does not appear in it.
  model.transcriberTitle = "Transcription: ready";
  EXPECT_EQ(model.toolTip(),
            "Recording failed: The recording could not be saved.\nTranscription: ready");
  EXPECT_EQ(StatusMenuModel::iconThemeName(StatusMenuModel::Icon::idle),
            "audio-input-microphone-symbolic");
}

TEST(StatusMenuModel, LastRecordingTitleRoundsAsPrintfDoes) {
  EXPECT_EQ(StatusMenuModel::lastRecordingMenuTitle(12.34),
            "Last recording: 12.3s — Reveal in File Manager");
  EXPECT_EQ(StatusMenuModel::lastRecordingMenuTitle(0.96),
            "Last recording: 1.0s — Reveal in File Manager");
}

TEST(StatusMenuModel, InsertedRowsKeepTheirPlacesAndAreNeverDoubled) {
  StatusMenuModel model;
  // A fresh model has twelve rows, three of them separators, and no row for a last transcript, a
  // last recording or a microphone prompt.
  EXPECT_EQ(rows(model), (std::vector<Row>{Row::status, Row::separator, Row::transcriber,
                                           Row::output, Row::separator, Row::handsFree,
                                           Row::cancelDictation, Row::handsFreeStatus,
                                           Row::separator, Row::history, Row::settings, Row::quit}))
      << "Retry Model Load starts hidden";

  // Showing a recording or a transcript a second time retitles the existing row instead of adding
  // another.
  model.showLastRecording(1.5, "/tmp/a.wav");
  model.showLastTranscript("first");
  model.showLastRecording(2.5, "/tmp/b.wav");
  model.showLastTranscript("second");
  // The microphone row goes directly below the status row, ahead of the transcript and recording
  // rows.
  model.setMicrophoneRow("Allow Microphone…");
  const auto shown = model.items();
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(shown[0].row, Row::status);
  EXPECT_EQ(shown[1].title, "Allow Microphone…");
  EXPECT_EQ(shown[2].title, "Copy last transcript: \"second\"");
  EXPECT_EQ(shown[3].title, "Last recording: 2.5s — Reveal in File Manager");
  EXPECT_EQ(*model.lastRecordingFile(), "/tmp/b.wav");
  // Twelve fixed rows plus the microphone, transcript and recording rows make 15.
  EXPECT_EQ(shown.size(), 15u);

  // Passing nullopt removes the microphone row, so the transcript row moves up to index 1.
  model.setMicrophoneRow(std::nullopt);
  EXPECT_EQ(model.items()[1].row, Row::lastTranscript);
}

TEST(StatusMenuModel, ATranscriptBeforeAnyRecordingGoesAboveTheLastTwoRows) {
  StatusMenuModel model;
  model.showLastTranscript("early");
  const auto shown = rows(model);
  ASSERT_GE(shown.size(), 3u);
  // With no recording shown, the transcript row sits above the final two rows instead of near the
  // top as in the previous test.
  EXPECT_EQ(shown[shown.size() - 3], Row::lastTranscript);
}

}  // namespace
}  // namespace quorvane
