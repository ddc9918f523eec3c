/*
 * Builds the gallery views of the tray menu and the tray icons. Each state function starts from
 * idle() and changes only the fields that differ. menu() wraps the model in a view whose paint
 * callback builds a real QMenu from the model's items, sizes it and renders it offscreen into the
 * gallery's painter. Canvas sizes are fixed per view and chosen to hold the menu. The last view
 * draws the icons from trayDrawnIcon in three states on two panel colours.
 */
#include "tools/gallery/AppGalleryViews.h"

#include <string>
#include <utility>

#include <QMenu>

#include "app/dictation/StatusMenuModel.h"
#include "app/qt/TrayMenu.h"

namespace quorvane::gallery {

namespace {

using Row = StatusMenuModel::Row;

// Menus are drawn at their natural size at the top left of a canvas chosen to hold them.
GalleryView menu(std::string name, std::string description, StatusMenuModel model, QSize canvas) {
  // The model is moved into the callback, and each paint builds a fresh QMenu. Painting the same
  // view twice therefore shares no widget state.
  return GalleryView{std::move(name), std::move(description), canvas,
                     [model = std::move(model)](QPainter& painter) {
                       QMenu widget;
                       // The row handler does nothing because the gallery only draws the menu.
                       fillTrayMenu(widget, model.items(), [](Row) {});
                       // The attribute lets show() polish and lay out the menu without a window
                       // appearing on screen.
                       widget.setAttribute(Qt::WA_DontShowOnScreen);
                       // The menu takes its natural size from its items. The canvas passed to
                       // menu() must be at least that large, or the menu is clipped.
                       widget.adjustSize();
                       widget.show();
                       // The menu is drawn at the canvas origin with its window background, so the
                       // image shows the menu's own colour under the items.
                       widget.render(&painter, QPoint(), QRegion(),
                                     QWidget::DrawWindowBackground | QWidget::DrawChildren);
                       widget.hide();
                     }};
}

// The baseline that every other state copies and then changes.
StatusMenuModel idle() {
  StatusMenuModel model;
  model.transcriberTitle = StatusMenuModel::transcriberReadyTitle;
  model.handsFreeEnabled = true;
  model.handsFreeStatusTitle = "Hands-free shortcut: off (menu available)";
  return model;
}

// Builds on idle(), so the ready transcriber title is replaced here and handsFreeEnabled stays
// true.
StatusMenuModel listening() {
  StatusMenuModel model = idle();
  model.icon = StatusMenuModel::Icon::listening;
  model.statusTitle = StatusMenuModel::listeningTitle;
  model.transcriberTitle = "Transcription: listening…";
  model.outputTitle = "Waiting for dictation…";
  model.handsFreeTitle = StatusMenuModel::stopHandsFreeTitle;
  model.cancelEnabled = true;
  model.handsFreeStatusTitle = "Hands-free shortcut: Control + Alt + Space";
  return model;
}

StatusMenuModel delivered() {
  StatusMenuModel model = idle();
  model.showLastRecording(12.34, "/recordings/last.wav");
  model.showLastTranscript(
      "Meet me at the station at half past five,\nand bring the tickets & the map we booked.");
  model.outputTitle = "Paste sent; use Copy last transcript if needed";
  return model;
}

StatusMenuModel modelUnavailable() {
  StatusMenuModel model = idle();
  model.transcriberTitle = StatusMenuModel::transcriberFailedTitle;
  model.retryVisible = true;
  model.retryEnabled = true;
  model.outputTitle = "Transcription unavailable: The speech model could not be loaded.";
  model.handsFreeStatusTitle = "Hands-free shortcut: waiting for permissions or idle";
  return model;
}

StatusMenuModel recordingFailed() {
  StatusMenuModel model = idle();
  model.statusTitle = "Recording failed: The microphone could not be started.";
  model.transcriberTitle = "Recording failed — see the log (standard error or journalctl --user)";
  model.outputTitle = "Recording failed: The microphone could not be started.";
  return model;
}

// Texts longer than any menu should be, with line breaks of every kind in them.
StatusMenuModel longErrors() {
  StatusMenuModel model = idle();
  model.statusTitle = "Recording failed: The recording could not be saved.";
  model.transcriberTitle =
      "Dictionary unavailable: The dictionary file could not be read.\r\nIt was left as it "
      "is; fix or remove ~/.local/share/Quorvane/dictionary.json and dictate again.";
  model.outputTitle =
      "Copied to clipboard. The focused app or text field changed during transcription.\n\nThe "
      "transcript stays on the clipboard until you copy something else.";
  model.showLastTranscript(
      "First line\r\nsecond line\u2028third line of a long dictation "
      "that goes on well past sixty characters");
  return model;
}

// A transcript is stored and then hidden, so this view shows what the menu displays in its place.
StatusMenuModel hiddenTranscript() {
  StatusMenuModel model = idle();
  model.showLastRecording(1.8, "/recordings/last.wav");
  model.showLastTranscript("correct horse battery staple");
  model.setLastTranscriptHidden(true);
  model.outputTitle =
      "Copied to clipboard. Automatic insertion is unavailable for secure text fields.";
  return model;
}

// Starts from idle(), where hands-free is enabled, and turns it off here.
StatusMenuModel needsMicrophone() {
  StatusMenuModel model = idle();
  model.icon = StatusMenuModel::Icon::warning;
  model.statusTitle = StatusMenuModel::microphoneNeededTitle;
  model.setMicrophoneRow("Allow Microphone…");
  model.handsFreeEnabled = false;
  model.handsFreeStatusTitle = "Hands-free shortcut: waiting for permissions or idle";
  return model;
}

StatusMenuModel interrupted() {
  StatusMenuModel model = idle();
  model.showLastRecording(3.2, "/recordings/last.wav");
  model.transcriberTitle = "Transcription: interrupted";
  model.outputTitle = "Dictation interrupted";
  return model;
}

}  // namespace

// The order of this list is the order in which these views follow the others in the catalog.
std::vector<GalleryView> appGalleryViews() {
  return {
      menu("tray-menu-idle", "Tray menu after launch, the model loaded", idle(), QSize(360, 210)),
      menu("tray-menu-listening", "Tray menu while a hands-free dictation records", listening(),
           QSize(390, 210)),
      menu("tray-menu-delivered", "Tray menu after a dictation: last transcript and recording",
           delivered(), QSize(500, 254)),
      menu("tray-menu-model-unavailable", "Tray menu with the model unavailable, retry offered",
           modelUnavailable(), QSize(506, 232)),
      menu("tray-menu-recording-failed", "Tray menu during the failure flash", recordingFailed(),
           QSize(540, 210)),
      menu("tray-menu-long-errors",
           "Tray menu with long, multi-line statuses: one line each, cut to the menu's width",
           longErrors(), QSize(660, 254)),
      menu("tray-menu-hidden-transcript",
           "Tray menu after a dictation into a password field: the transcript is not shown",
           hiddenTranscript(), QSize(560, 254)),
      menu("tray-menu-needs-microphone", "Tray menu before the microphone was asked for",
           needsMicrophone(), QSize(390, 232)),
      menu("tray-menu-interrupted", "Tray menu after sleep cut a dictation off", interrupted(),
           QSize(390, 232)),
      GalleryView{
          "tray-icons",
          "Tray icons drawn when the theme has none (idle, listening, warning), on a "
          "light panel and on a dark one, in each panel's text colour",
          QSize(124, 84),
          [](QPainter& painter) {
            struct Panel {
              QColor background;
              QColor text;
            };
            // Each panel is 40 pixels high with a 2-pixel gap. y runs 2–42 for the first panel and
            // 44–84 for the second, filling the 84-pixel canvas.
            int y = 2;
            for (const Panel& panel : {Panel{QColor(0xf6, 0xf5, 0xf4), QColor(0x24, 0x1f, 0x31)},
                                       Panel{QColor(0x24, 0x24, 0x24), QColor(0xee, 0xee, 0xec)}}) {
              painter.fillRect(QRect(0, y, 124, 40), panel.background);
              // The icons sit at x 6, 46 and 86, each 24 wide, so the last ends at 110 inside the
              // 124-pixel width.
              int x = 6;
              for (auto icon : {StatusMenuModel::Icon::idle, StatusMenuModel::Icon::listening,
                                StatusMenuModel::Icon::warning}) {
                // y + 8 centres the 24-pixel icon in the 40-pixel panel (8 + 24 + 8). Each icon is
                // drawn in the panel's text colour.
                painter.drawPixmap(x, y + 8, trayDrawnIcon(icon, 24, panel.text));
                x += 40;
              }
              y += 42;
            }
          }},
  };
}

}  // namespace quorvane::gallery
